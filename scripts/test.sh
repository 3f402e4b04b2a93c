#!/usr/bin/env bash
# Set up, configure, build, and run every C++ and JavaScript test. The build (the preset "main")
# carries no debug information (it is only built to be tested); the sanitizer build keeps it for
# its reports.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${ZELKOR_JOBS:-$(nproc)}
# The JavaScript test files mostly wait on devices and timers, so at least four run at once even
# on a small machine.
cores=$(nproc)
js_concurrency=$(( cores > 5 ? cores - 1 : 4 ))
. scripts/timing.sh
# Most C++ tests wait on simulated devices and their timers far more than they compute (a restart
# test takes seconds of waiting for a tenth of that in CPU), so twice as many run at once as there
# are cores; the suite is meant to pass on a busy machine. ZELKOR_TEST_JOBS sets another number
# (CI runs this job beside another one and gives each half).
test_jobs=${ZELKOR_TEST_JOBS:-$(( jobs * 2 > 4 ? jobs * 2 : 4 ))}

phase_begin "npm test: set-up"
bash scripts/setup.sh
phase_end

phase_begin "npm test: build"
# The options live in CMakePresets.json, which npm start configures from too, so that either
# command reuses what the other built.
cmake --preset main >/dev/null
cmake --build build/main --parallel "$jobs"
phase_end

phase_begin "npm test: C++ tests"
ctest --test-dir build/main --parallel "$test_jobs" --output-on-failure --timeout 300
phase_end

shopt -s nullglob
js_tests=(test/js/*.test.js test/js/*.test.mjs)
if [ ${#js_tests[@]} -gt 0 ]; then
    phase_begin "npm test: JavaScript tests"
    ZELKOR_ADDON_PATH="$root/build/main/zelkor.node" node --test --test-concurrency="$js_concurrency" "${js_tests[@]}"
    phase_end
fi
