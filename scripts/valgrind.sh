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
        "$PY" scripts/valgrind_calls.py "$n"
done
read -r lost1 errs1 < <(summary build/valgrind/run1.log)
read -r lost4 errs4 < <(summary build/valgrind/run4.log)
echo "valgrind: 1 repeat: $errs1 errors, $lost1 bytes lost; 4 repeats: $errs4 errors, $lost4 bytes lost"
status=0
if [ "$errs1" != 0 ] || [ "$errs4" != 0 ]; then echo "invalid accesses: see build/valgrind/run*.log" >&2; status=1; fi
if [ "$lost4" -gt "$lost1" ]; then echo "lost bytes grow with the number of calls" >&2; status=1; fi
exit $status
