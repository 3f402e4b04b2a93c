#!/usr/bin/env bash
# The C++ tests and the JavaScript tests under AddressSanitizer and UndefinedBehaviorSanitizer
# (clang), and every libFuzzer target run from its seed corpus within one shared time budget. The
# same build (the preset "asan") serves all three: its addon and programs link the shared sanitizer
# runtime, which the JavaScript tests preload into node.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${ZELKOR_JOBS:-$(nproc)}
fuzz_budget=${ZELKOR_FUZZ_SECONDS:-40}
# As in test.sh: the JavaScript test files mostly wait, so at least four run at once.
cores=$(nproc)
js_concurrency=$(( cores > 5 ? cores - 1 : 4 ))
. scripts/timing.sh
# Most C++ tests wait on simulated devices and their timers far more than they compute (a restart
# test takes seconds of waiting for a tenth of that in CPU), so twice as many run at once as there
# are cores; the suite is meant to pass on a busy machine. ZELKOR_TEST_JOBS sets another number
# (CI runs this job beside another one and gives each half).
test_jobs=${ZELKOR_TEST_JOBS:-$(( jobs * 2 > 4 ? jobs * 2 : 4 ))}

phase_begin "sanitizer: set-up"
bash scripts/setup.sh
phase_end

phase_begin "sanitizer: build"
cmake --preset asan >/dev/null
cmake --build build/asan --parallel "$jobs"
phase_end

phase_begin "sanitizer: C++ tests"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build/asan --parallel "$test_jobs" --output-on-failure --timeout 600
phase_end

shopt -s nullglob
js_tests=(test/js/*.test.js test/js/*.test.mjs)
if [ ${#js_tests[@]} -gt 0 ]; then
    phase_begin "sanitizer: JavaScript tests"
    runtime=$(clang++ -print-file-name="libclang_rt.asan-$(uname -m).so")
    [ -f "$runtime" ] || { echo "sanitizer: no shared sanitizer runtime at $runtime" >&2; exit 1; }
    # node ends without collecting what is still reachable or awaiting finalisation (its own
    # objects and the addon's wrapped ones), so leak checking is left to the C++ tests.
    LD_PRELOAD="$runtime" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
        ZELKOR_ADDON_PATH="$root/build/asan/zelkor.node" \
        ZELKOR_MOCK_SERVER_PROGRAM="$root/build/asan/mock_server" \
        node --test --test-concurrency="$js_concurrency" "${js_tests[@]}"
    phase_end
fi

# Fuzzing: the targets run as many at once as there are jobs, in as few rounds as that allows,
# and each gets the budget divided by the number of rounds, so that the whole stays within the
# budget however many targets there are.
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
