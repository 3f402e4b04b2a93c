#!/usr/bin/env bash
# The C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer (clang), and every libFuzzer
# target run for a bounded time from its seed corpus. The same build serves both.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${ZELKOR_JOBS:-$(nproc)}
fuzz_seconds=${ZELKOR_FUZZ_SECONDS:-20}

bash scripts/setup.sh
CC=clang CXX=clang++ cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DZELKOR_SANITIZE=ON -DZELKOR_FUZZ=ON -DZELKOR_ADDON=OFF -DZELKOR_BENCH=OFF >/dev/null
cmake --build build/asan --parallel "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build/asan --parallel "$jobs" --output-on-failure --timeout 600

shopt -s nullglob
mkdir -p build/asan/fuzz-logs
for exe in build/asan/fuzz_*; do
    [ -f "$exe" ] && [ -x "$exe" ] || continue
    name=${exe##*/fuzz_}
    seeds="fuzz/corpus/$name"
    work="build/asan/corpus/$name"
    mkdir -p "$work"
    echo "fuzzing $name for ${fuzz_seconds}s"
    args=("$work")
    [ -d "$seeds" ] && args+=("$seeds")
    "$exe" -max_total_time="$fuzz_seconds" -print_final_stats=0 "${args[@]}" >"build/asan/fuzz-logs/$name.log" 2>&1 || {
        cat "build/asan/fuzz-logs/$name.log"; echo "fuzz target $name failed"; exit 1; }
done
