#!/usr/bin/env bash
# valgrind memcheck on a representative subset of calls (every entry's base
# call and every 7th case of its malformed-argument table), run with 1 and with
# 4 repeats: invalid accesses fail it, and so does any leak that grows with the
# number of calls. Not part of CI (a few minutes). Uses the module found on
# PYTHONPATH (default build/dev) or the one installed in the venv.
#   scripts/valgrind.sh
set -euo pipefail
cd "$(dirname "$0")/.."
VENV=${VENV:-.venv}
PY="$VENV/bin/python"
command -v valgrind >/dev/null || { echo "scripts/valgrind.sh: valgrind is not installed (apt-get install valgrind)" >&2; exit 2; }
[ -d build/dev ] && export PYTHONPATH="$PWD/build/dev${PYTHONPATH:+:$PYTHONPATH}"
export PYTHONMALLOC=malloc OMP_NUM_THREADS=${OMP_NUM_THREADS:-2}
mkdir -p build/valgrind
summary() {  # definitely + indirectly lost bytes, and the error count without leaks
    local log=$1
    local lost; lost=$(grep -E "(definitely|indirectly) lost:" "$log" | sed -E 's/.*lost: ([0-9,]+) bytes.*/\1/' | tr -d , \
        | awk '{s += $1} END {print s + 0}')
    local errs; errs=$(grep "ERROR SUMMARY" "$log" | tail -1 | sed -E 's/.*ERROR SUMMARY: ([0-9,]+) errors.*/\1/' | tr -d ,)
    echo "${lost:-0} ${errs:-0}"
}
for n in 1 4; do
    valgrind --tool=memcheck --leak-check=full --errors-for-leak-kinds=none --num-callers=30 \
        --suppressions=scripts/valgrind.supp --log-file=build/valgrind/run$n.log \
        "$PY" scripts/valgrind_calls.py "$n" | tee build/valgrind/run$n.out
done
read -r lost1 errs1 < <(summary build/valgrind/run1.log)
read -r lost4 errs4 < <(summary build/valgrind/run4.log)
calls1=$(sed -nE 's/.*: ([0-9]+) calls/\1/p' build/valgrind/run1.out)
calls4=$(sed -nE 's/.*: ([0-9]+) calls/\1/p' build/valgrind/run4.out)
echo "valgrind: $calls1 calls: $errs1 errors, $lost1 bytes lost; $calls4 calls: $errs4 errors, $lost4 bytes lost"
status=0
if [ "$errs1" != 0 ] || [ "$errs4" != 0 ]; then echo "invalid accesses: see build/valgrind/run*.log" >&2; status=1; fi
# What CPython itself leaves at exit moves by a few dozen bytes between runs,
# and the import leaves the module's function objects and pybind11's state
# alive; a leak per call grows with the three extra repeats instead.
module_lost() {  # bytes of the lost or possibly lost blocks with a module frame
    awk '/are (definitely|possibly) lost/ {rec = 1; hit = 0; b = $2; gsub(",", "", b); next}
         rec && /^==[0-9]+== *$/ {if (hit) n += b; rec = 0; next}
         rec && /_accelerators|korvane|_accel_|_bspline_/ {hit = 1}
         END {print n + 0}' "$1"
}
mine1=$(module_lost build/valgrind/run1.log)
mine4=$(module_lost build/valgrind/run4.log)
echo "valgrind: lost blocks with a module frame: $mine1 bytes after $calls1 calls, $mine4 bytes after $calls4 calls"
if [ $((lost4 - lost1)) -gt 256 ] || [ "$mine4" -gt "$mine1" ]; then
    echo "lost bytes grow with the number of calls" >&2; status=1
fi
exit $status
