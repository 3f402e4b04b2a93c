#!/usr/bin/env bash
# Set up, configure, build, and run every C++ and JavaScript test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${ZELKOR_JOBS:-$(nproc)}

bash scripts/setup.sh
cmake -S . -B build/main -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/main --parallel "$jobs"
ctest --test-dir build/main --parallel "$jobs" --output-on-failure --timeout 300

shopt -s nullglob
js_tests=(test/js/*.test.js test/js/*.test.mjs)
if [ ${#js_tests[@]} -gt 0 ]; then
    ZELKOR_ADDON_PATH="$root/build/main/zelkor.node" node --test "${js_tests[@]}"
fi
