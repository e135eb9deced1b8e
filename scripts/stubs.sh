#!/usr/bin/env bash
# Regenerates the type stub src/korvane/_accelerators.pyi from a built module
# with pybind11-stubgen (pinned in requirements.txt), so that an editor sees
# every entry's keywords, types, defaults and docstring. Run it after changing
# a binding table and commit the result; tests/test_stubs.py compares the two.
# Needs NumPy 2 in VENV: the signatures name numpy.bool, which NumPy 1.x lacks.
#   scripts/stubs.sh                      the module in build/dev
#   BUILD_DIR=build/cmake scripts/stubs.sh
#   VENV=.venv-stubs scripts/stubs.sh     another environment with the generator
set -euo pipefail
cd "$(dirname "$0")/.."
VENV=${VENV:-.venv}
BUILD_DIR=${BUILD_DIR:-build/dev}
PY="$VENV/bin/python"
[ -x "$PY" ] || { echo "scripts/stubs.sh: no $PY (run scripts/setup.sh)" >&2; exit 1; }
ls "$BUILD_DIR"/_accelerators*.so >/dev/null 2>&1 \
    || { echo "scripts/stubs.sh: no built module in $BUILD_DIR" >&2; exit 1; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# The module in BUILD_DIR, never an installed copy of an older build.
PYTHONPATH="$PWD/$BUILD_DIR" "$PY" -c "
import _accelerators, os, sys
assert os.path.realpath(_accelerators.__file__).startswith(os.path.realpath('$BUILD_DIR')), _accelerators.__file__"
PYTHONPATH="$PWD/$BUILD_DIR" "$PY" -m pybind11_stubgen --exit-code -o "$out" _accelerators
cp "$out/_accelerators.pyi" src/korvane/_accelerators.pyi
echo "== wrote src/korvane/_accelerators.pyi"
