#!/usr/bin/env bash
# Runs every test of every C++ test executable of a build, round after round, many tests at once,
# beside busy loops on the same few cores: the tests of a busy machine, for anyone to run before a
# commit. Not part of `npm test` nor of CI. Each round is one ctest run over the whole build (each
# test in a process of its own, in a random order); the output of every test that failed is kept.
#
#   bash scripts/stress.sh [--build DIR] [--rounds N] [--jobs N] [--busy N] [--cores LIST]
#                          [--filter REGEX] [--timeout S] [--logs DIR] [--stop-on-failure]
#
#   --build DIR      the build whose tests run (build/main; build/asan runs the sanitizer build's)
#   --rounds N       rounds over every test (20)
#   --jobs N         tests run at once (8)
#   --busy N         busy loops beside them (4)
#   --cores LIST     the CPUs that the tests and the busy loops share, as taskset takes them
#                    ("6,7"; "all" leaves the affinity alone)
#   --filter REGEX   only the tests whose ctest name matches (all of them)
#   --timeout S      a test's time limit (300)
#   --logs DIR       where the failures' output is kept (DIR/stress-logs under the build)
#   --stop-on-failure  ends after the first round with a failure
#
# It ends with status 0 when no test failed in any round, with 1 otherwise, and prints each
# failure (round, test, where its output is) and a line per round with its time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

build=build/main
rounds=20
jobs=8
busy=4
cores=6,7
filter=
timeout=300
logs=
stop_on_failure=0
usage() { sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//'; }
while [ $# -gt 0 ]; do
    case "$1" in
        --build) build=$2; shift 2 ;;
        --rounds) rounds=$2; shift 2 ;;
        --jobs) jobs=$2; shift 2 ;;
        --busy) busy=$2; shift 2 ;;
        --cores) cores=$2; shift 2 ;;
        --filter) filter=$2; shift 2 ;;
        --timeout) timeout=$2; shift 2 ;;
        --logs) logs=$2; shift 2 ;;
        --stop-on-failure) stop_on_failure=1; shift ;;
        -h|--help) usage; exit 0 ;;
        *) echo "stress: unknown option $1" >&2; usage >&2; exit 2 ;;
    esac
done
for n in "$rounds" "$jobs" "$busy" "$timeout"; do
    case "$n" in ''|*[!0-9]*) echo "stress: not a number: $n" >&2; exit 2 ;; esac
done
[ -f "$build/CTestTestfile.cmake" ] || {
    echo "stress: $build is not a configured build (e.g. cmake --preset main && cmake --build build/main)" >&2
    exit 2
}
build=$(cd "$build" && pwd)
logs=${logs:-$build/stress-logs}
mkdir -p "$logs"

pin=()
if [ "$cores" != all ]; then
    command -v taskset >/dev/null || { echo "stress: taskset is missing (util-linux)" >&2; exit 2; }
    taskset -c "$cores" true || { echo "stress: cannot pin to CPUs $cores" >&2; exit 2; }
    pin=(taskset -c "$cores")
fi

# The busy loops: each a shell spinning on the same CPUs, ended with this script.
busy_pids=()
stop_busy() {
    local pid
    for pid in "${busy_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${busy_pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    busy_pids=()
}
trap stop_busy EXIT
trap 'stop_busy; exit 130' INT TERM
for ((i = 0; i < busy; i++)); do
    "${pin[@]}" bash -c 'while :; do :; done' &
    busy_pids+=("$!")
done

selection=()
[ -n "$filter" ] && selection=(-R "$filter")
total=$(ctest --test-dir "$build" -N "${selection[@]}" | sed -n 's/^Total Tests: //p')
echo "stress: $rounds round(s) of $total test(s) of $build, $jobs at once beside $busy busy loop(s)" \
     "on CPUs $cores; failures kept in $logs"

started=$SECONDS
failures=0
failed_rounds=0
for ((round = 1; round <= rounds; round++)); do
    round_started=$SECONDS
    log="$logs/round-$round.log"
    status=0
    "${pin[@]}" ctest --test-dir "$build" --parallel "$jobs" --schedule-random \
        --timeout "$timeout" --output-on-failure "${selection[@]}" >"$log" 2>&1 || status=$?
    failed=()
    if [ "$status" -ne 0 ]; then
        # ctest's list of the round's failures ("index:name"); a run that ended before any test
        # (a discovery failure, say) counts as one failure of its own.
        list="$build/Testing/Temporary/LastTestsFailed.log"
        if [ -s "$list" ]; then
            mapfile -t failed < <(sed 's/^[0-9]*://' "$list")
        else
            failed=("(ctest ended with status $status)")
        fi
    fi
    printf 'round %d/%d: %d s, %d failed\n' "$round" "$rounds" $((SECONDS - round_started)) "${#failed[@]}"
    if [ "${#failed[@]}" -gt 0 ]; then
        failures=$((failures + ${#failed[@]}))
        failed_rounds=$((failed_rounds + 1))
        for name in "${failed[@]}"; do
            echo "  FAILED round $round: $name (output in $log)"
        done
        [ "$stop_on_failure" -eq 1 ] && { rounds=$round; break; }
    else
        rm -f "$log"
    fi
done
printf 'stress: %d round(s) of %d test(s), %d failure(s) in %d round(s), %d s\n' \
    "$rounds" "$total" "$failures" "$failed_rounds" $((SECONDS - started))
[ "$failures" -eq 0 ]
