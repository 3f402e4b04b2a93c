#!/usr/bin/env bash
# The C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer (clang), and every libFuzzer
# target run from its seed corpus within one shared time budget. The same build serves both.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${ZELKOR_JOBS:-$(nproc)}
fuzz_budget=${ZELKOR_FUZZ_SECONDS:-40}
. scripts/timing.sh

phase_begin "sanitizer: set-up"
bash scripts/setup.sh
phase_end

phase_begin "sanitizer: build"
CC=clang CXX=clang++ cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DZELKOR_SANITIZE=ON -DZELKOR_FUZZ=ON -DZELKOR_ADDON=OFF -DZELKOR_BENCH=OFF >/dev/null
cmake --build build/asan --parallel "$jobs"
phase_end

phase_begin "sanitizer: tests"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build/asan --parallel "$jobs" --output-on-failure --timeout 600
phase_end

# Fuzzing: the targets run as many at once as there are jobs, in as few rounds as that allows,
# and each gets the budget divided by the number of rounds, so that the whole stays within the
# budget however many targets there are.
shopt -s nullglob
targets=()
for exe in build/asan/fuzz_*; do
    [ -f "$exe" ] && [ -x "$exe" ] && targets+=("$exe")
done
[ ${#targets[@]} -gt 0 ] || exit 0
phase_begin "sanitizer: fuzzing"
rounds=$(( (${#targets[@]} + jobs - 1) / jobs ))
seconds=$(( fuzz_budget / rounds ))
[ "$seconds" -ge 1 ] || seconds=1
echo "fuzzing ${#targets[@]} targets, up to $jobs at once, ${seconds}s each"
mkdir -p build/asan/fuzz-logs
fuzz_one() {
    local exe=$1 name=${1##*/fuzz_}
    local seeds="fuzz/corpus/$name" work="build/asan/corpus/$name" log="build/asan/fuzz-logs/$name.log"
    mkdir -p "$work"
    local args=("$work")
    [ -d "$seeds" ] && args+=("$seeds")
    if ! "$exe" -max_total_time="$seconds" -print_final_stats=0 "${args[@]}" >"$log" 2>&1; then
        cat "$log"
        echo "fuzz target $name failed"
        return 1
    fi
}
export -f fuzz_one
export seconds
fuzz_status=0
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I {} bash -c 'fuzz_one "$1"' _ {} || fuzz_status=$?
phase_end
[ "$fuzz_status" -eq 0 ]
