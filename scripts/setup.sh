#!/usr/bin/env bash
# Sets up the project on a fresh machine: a .venv on CPython 3.10 (pyenv's),
# the pinned requirements, the compiled module built with all cores and
# installed into the .venv, and (as root, where apt-get exists) the Debian
# packages the examples and tests use. Re-running it rebuilds the module.
#   NUMPY=1.26.4 VENV=.venv-np1 BUILD=0 scripts/setup.sh
#       -> a second environment with NumPy 1.x that installs the wheel already
#          built (the module binds NumPy at run time, so one build serves both)
#   PHASES=env scripts/setup.sh; PHASES=build scripts/setup.sh
#       -> the environment (venv, pins, Debian packages), then the module, as
#          two steps (scripts/test.sh starts the sanitizer build in between)
set -euo pipefail
cd "$(dirname "$0")/.."
VENV=${VENV:-.venv}
NUMPY=${NUMPY:-}
BUILD=${BUILD:-1}
PHASES=${PHASES:-env build}
say() { echo "== $*"; }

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

setup_env() {
    if [ ! -x "$VENV/bin/python" ]; then
        PY=$(find_python)
        say "creating $VENV from $PY"
        "$PY" -m venv "$VENV"
    fi
    say "installing the pinned requirements into $VENV${NUMPY:+ with NumPy $NUMPY} (requirements.txt)"
    "$VENV/bin/python" -m pip install -q --disable-pip-version-check --upgrade pip
    if [ -n "$NUMPY" ]; then
        # The same pins with another NumPy, in one resolution.
        "$VENV/bin/python" -m pip install -q --disable-pip-version-check \
            -r <(grep -v '^numpy==' requirements.txt) "numpy==$NUMPY"
    else
        "$VENV/bin/python" -m pip install -q --disable-pip-version-check -r requirements.txt
    fi

    # Debian packages, which PyPI does not have: only as root and where apt-get
    # exists; without them the comparisons and the emulated-CPU tests are skipped.
    declare -A WHY=(
        [nec2c]="the NEC-2 program, the comparison peer of the examples and benchmarks"
        [qemu-user]="qemu-x86_64, which runs the import on emulated older CPUs (tests/test_cpu_check.py)"
    )
    declare -A CMD=([nec2c]=nec2c [qemu-user]=qemu-x86_64)
    missing=()
    for pkg in nec2c qemu-user; do
        command -v "${CMD[$pkg]}" >/dev/null 2>&1 || missing+=("$pkg")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
            say "installing Debian packages as root with apt-get (about half a minute):"
            for pkg in "${missing[@]}"; do echo "     $pkg: ${WHY[$pkg]}"; done
            (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}") \
                >/dev/null 2>&1 || echo "scripts/setup.sh: apt-get could not install ${missing[*]}; the tests that need them are skipped" >&2
        else
            echo "scripts/setup.sh: not installing ${missing[*]} (needs root and apt-get); the tests that need them are skipped" >&2
        fi
    fi
}

build_module() {
    JOBS=$(nproc 2>/dev/null || echo 2)
    if [ "$BUILD" = 1 ] || ! ls build/wheels/*.whl >/dev/null 2>&1; then
        # About 80 s of CPU time, most of it one source: half a minute on 8 idle
        # cores, a minute on 2.
        say "building _accelerators with $JOBS jobs (half a minute on 8 idle cores, a minute on 2)"
        start=$SECONDS
        rm -rf build/wheels
        CMAKE_BUILD_PARALLEL_LEVEL=$JOBS "$VENV/bin/python" -m pip wheel -q --disable-pip-version-check \
            --no-build-isolation --no-deps -w build/wheels -Cbuild-dir=build/cmake .
        say "built in $((SECONDS - start)) s"
    fi
    "$VENV/bin/python" -m pip install -q --disable-pip-version-check --force-reinstall --no-deps build/wheels/*.whl
    "$VENV/bin/python" -c "import _accelerators, numpy, sys; print('== _accelerators ready in', sys.prefix, 'with NumPy', numpy.__version__)"
}

for phase in $PHASES; do
    case $phase in
        env) setup_env ;;
        build) build_module ;;
        *) echo "scripts/setup.sh: unknown phase $phase (env, build)" >&2; exit 2 ;;
    esac
done
