#!/usr/bin/env bash
# Sets up the project on a fresh machine: a .venv on CPython 3.10 (pyenv's),
# the pinned requirements, the compiled module built with all cores and
# installed into the .venv. Re-running it rebuilds the module.
#   NUMPY=1.26.4 VENV=.venv-np1 BUILD=0 scripts/setup.sh
#       -> a second environment with NumPy 1.x that installs the wheel already
#          built (the module binds NumPy at run time, so one build serves both)
set -euo pipefail
cd "$(dirname "$0")/.."
VENV=${VENV:-.venv}
NUMPY=${NUMPY:-}
BUILD=${BUILD:-1}

find_python() {
    local cand
    # pyenv's CPython 3.10 first; never the python3 that happens to be first on PATH.
    for cand in "$(pyenv root 2>/dev/null)/versions/"3.10.*/bin/python3.10 \
                /root/.pyenv/versions/3.10.*/bin/python3.10 \
                /usr/bin/python3.10 /usr/local/bin/python3.10; do
        [ -x "$cand" ] && { echo "$cand"; return; }
    done
    echo "scripts/setup.sh: no CPython 3.10 found; using the newest CPython 3 available" >&2
    for cand in $(ls -d "$(pyenv root 2>/dev/null)"/versions/3.* /root/.pyenv/versions/3.* 2>/dev/null | sort -t. -k2,2n -r); do
        local exe; exe=$(ls "$cand"/bin/python3.* 2>/dev/null | grep -E 'python3\.[0-9]+$' | head -1)
        [ -n "$exe" ] && [ -x "$exe" ] && { echo "$exe"; return; }
    done
    for cand in /usr/bin/python3.1[0-9] /usr/bin/python3; do
        [ -x "$cand" ] && { echo "$cand"; return; }
    done
    echo "scripts/setup.sh: no CPython 3 found" >&2; exit 1
}

if [ ! -x "$VENV/bin/python" ]; then
    PY=$(find_python)
    echo "== creating $VENV from $PY"
    "$PY" -m venv "$VENV"
fi
"$VENV/bin/python" -m pip install -q --upgrade pip
"$VENV/bin/python" -m pip install -q -r requirements.txt
if [ -n "$NUMPY" ]; then
    "$VENV/bin/python" -m pip install -q "numpy==$NUMPY"
fi

# The NEC-2 program is only a comparison peer for the example and benchmarks.
if ! command -v nec2c >/dev/null 2>&1 && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    (apt-get update -qq && apt-get install -y -qq nec2c) >/dev/null 2>&1 \
        || echo "scripts/setup.sh: nec2c could not be installed; the NEC-2 comparison is skipped" >&2
fi

JOBS=$(nproc 2>/dev/null || echo 2)
if [ "$BUILD" = 1 ] || ! ls build/wheels/*.whl >/dev/null 2>&1; then
    echo "== building _accelerators with $JOBS jobs"
    rm -rf build/wheels
    CMAKE_BUILD_PARALLEL_LEVEL=$JOBS "$VENV/bin/python" -m pip wheel -q --no-build-isolation --no-deps \
        -w build/wheels -Cbuild-dir=build/cmake .
fi
"$VENV/bin/python" -m pip install -q --force-reinstall --no-deps build/wheels/*.whl
"$VENV/bin/python" -c "import _accelerators, numpy, sys; print('_accelerators ready in', sys.prefix, 'with NumPy', numpy.__version__)"
