#!/usr/bin/env bash
# The test command: sets up (or refreshes) the project environment, then runs
#   1. the whole suite on NumPy 2: numbers, errors, threads, and the latency
#      of a stop (counted in CPU time, which other work cannot multiply),
#   2. the whole suite again on an ASan + UBSan build of the module, for
#      memory errors and undefined behaviour, but for the tests marked
#      `reference` (they check a test reference alone and never call the
#      module); there each long call is stopped once, its latency unchecked,
#   3. the fast part of the suite on NumPy 1.26,
# each spread over all cores by pytest-xdist, except the tests marked `serial`
# (they read the machine as a whole, its idle cores or a step's pace in wall
# time, so they need it to themselves): those run one at a time at the end,
# when nothing else of ours runs. The sanitizer build and the test-only
# extensions are built in the background from the moment the environment
# exists, the NumPy 1.26 environment (at low priority) while the first pass
# runs. Extra arguments go to every pytest run. The last line totals the runs.
# About 13 minutes on 2 cores with some other work beside it and 5 on 8
# (about 1,500 s of CPU time, a fifth of it the sanitizer build's; the times
# step by step in docs/testing.md); longer on a busy day.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
TICK=$(getconf CLK_TCK)
start=$SECONDS
say() {  # wall time and the CPU time of the finished steps so far
    local cpu; cpu=$(awk -v t="$TICK" '{ printf "%d", ($16 + $17) / t }' /proc/$$/stat)
    echo "== [$(((SECONDS - start) / 60))m$(((SECONDS - start) % 60))s, CPU ${cpu} s] $*"
}
waitfor() {  # pid log: the background step's status, its log shown if it failed
    if ! wait "$1"; then
        cat "$2" >&2
        echo "scripts/test.sh: $2 failed" >&2
        exit 1
    fi
}
trap 'kill $(jobs -p) 2>/dev/null || true' EXIT
mkdir -p build/logs

PHASES=env bash scripts/setup.sh
# The sanitizer build is the longest step: it starts as soon as the
# environment's CMake and pybind11 exist, beside the plain build, and so do
# the test-only extensions (tests/testmods.py), which the first pass's workers
# would otherwise wait for.
say "in the background: the sanitizer build (build/logs/asan-build.log)"
bash scripts/sanitize.sh --build-only > build/logs/asan-build.log 2>&1 &
asan_build=$!
say "in the background: the test-only extensions (build/logs/testmods.log)"
.venv/bin/python tests/testmods.py > build/logs/testmods.log 2>&1 &
testmods=$!
PHASES=build bash scripts/setup.sh
say "in the background: the NumPy 1.26 environment (build/logs/np1-setup.log)"
NUMPY=1.26.4 VENV=.venv-np1 BUILD=0 nice -n 10 bash scripts/setup.sh > build/logs/np1-setup.log 2>&1 &
np1_setup=$!

# pytest's closing line of each run, for the total at the end.
totals=()
run() {  # label, then the command; exit status 5 (no test selected) is a failure too
    local label=$1; shift
    say "$label"
    local log=build/logs/last-pytest.log
    set +e
    "$@" 2>&1 | tee "$log"
    local rc=${PIPESTATUS[0]}
    set -e
    [ "$rc" = 0 ] || { echo "scripts/test.sh: $label failed (pytest exit status $rc)" >&2; exit "$rc"; }
    totals+=("$(grep -E '^=*\s*[0-9]+ (passed|failed|skipped|deselected)' "$log" | tail -1)")
}
XDIST=(-n "$JOBS" --dist worksteal)

# A test that needs the test-only extensions before they are built waits on
# their build's lock (tests/testmods.py).
run "whole suite, NumPy 2, $JOBS workers" .venv/bin/python -m pytest -q "${XDIST[@]}" -m "not serial" "$@"
waitfor $testmods build/logs/testmods.log
waitfor $asan_build build/logs/asan-build.log
waitfor $np1_setup build/logs/np1-setup.log
run "whole suite, sanitizer build, $JOBS workers" bash scripts/sanitize.sh "${XDIST[@]}" -m "not serial and not reference" "$@"
run "fast part, NumPy 1.26, $JOBS workers" .venv-np1/bin/python -m pytest -q "${XDIST[@]}" -m "not slow and not serial" "$@"
run "serial tests, NumPy 2" .venv/bin/python -m pytest -q -p no:xdist -m serial "$@"
run "serial tests, sanitizer build" bash scripts/sanitize.sh -p no:xdist -m serial "$@"
run "serial fast tests, NumPy 1.26" .venv-np1/bin/python -m pytest -q -p no:xdist -m "serial and not slow" "$@"

say "done"
printf '%s\n' "${totals[@]}" | awk '
    { for (i = 1; i < NF; i++) { w = $(i + 1); sub(/,$/, "", w); if ($i ~ /^[0-9]+$/) n[w] += $i } }
    END { printf "total: %d passed, %d failed, %d skipped\n", n["passed"], n["failed"], n["skipped"] }'
