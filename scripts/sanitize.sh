#!/usr/bin/env bash
# The test suite on an AddressSanitizer + UndefinedBehaviorSanitizer build of
# the module in build/asan. The interpreter is not instrumented: libasan is
# preloaded (with libstdc++, so that ASan's exception interceptor finds
# __cxa_throw), leak detection is off since CPython keeps its own arenas to the
# end, huge allocations fail as MemoryError instead of aborting, and any
# undefined behaviour halts the process. The test-only extensions are built
# with the sanitizer too (tests/testmods.py, built here; conftest reads
# ACCEL_SANITIZE). Arguments go to pytest:
#   scripts/sanitize.sh                  the whole suite
#   scripts/sanitize.sh -m "not slow"    its fast part
#   scripts/sanitize.sh -n 8 -m "not serial"; scripts/sanitize.sh -m serial
#                                        the whole suite as scripts/test.sh runs it
#   scripts/sanitize.sh --build-only     only the build
set -euo pipefail
cd "$(dirname "$0")/.."
VENV=${VENV:-.venv}
case "$VENV" in /*) ;; *) VENV="$PWD/$VENV" ;; esac
PY="$VENV/bin/python"
[ -x "$PY" ] || bash scripts/setup.sh
CXX=${CXX:-g++}
CMAKE="$VENV/bin/cmake"; [ -x "$CMAKE" ] || CMAKE=cmake
GEN=(); [ -x "$VENV/bin/ninja" ] && GEN=(-G Ninja -DCMAKE_MAKE_PROGRAM="$VENV/bin/ninja")

"$CMAKE" -S . -B build/asan "${GEN[@]}" -DPython_EXECUTABLE="$PY" -DACCEL_SANITIZE=ON >/dev/null
# About 200 s of CPU time, half of it in one source; nothing when up to date.
echo "== the sanitizer module in build/asan (a full build: two minutes on 8 idle cores, three on 2)"
"$CMAKE" --build build/asan -j "$(nproc 2>/dev/null || echo 2)"
# The test-only extensions with the sanitizers (tests/testmods.py): about a
# minute of CPU time, nothing when up to date.
"$PY" tests/testmods.py --sanitize
[ "${1:-}" = --build-only ] && exit 0

export LD_PRELOAD="$("$CXX" -print-file-name=libasan.so) $("$CXX" -print-file-name=libstdc++.so)"
export ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:halt_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export ACCEL_SANITIZE=1
export PYTHONPATH="$PWD/build/asan${PYTHONPATH:+:$PYTHONPATH}"
"$PY" -c "import _accelerators as m; assert m.__file__.startswith('$PWD/build/asan/'), m.__file__; print('== sanitizer build', m.__file__)"

set +e
"$PY" -m pytest -q -p no:cacheprovider "$@" 2>&1 | tee build/asan/pytest.log
rc=${PIPESTATUS[0]}
set -e
# A report inside a child process fails its test already; this also catches
# one that a test tolerated.
if grep -nE "ERROR: (Address|Leak)Sanitizer|runtime error:" build/asan/pytest.log; then
    echo "scripts/sanitize.sh: sanitizer reports in the log above" >&2
    exit 1
fi
exit "$rc"
