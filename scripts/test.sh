#!/usr/bin/env bash
# The test command: sets up (or refreshes) the project environment, runs the
# whole suite on NumPy 2, then the fast part again on NumPy 1.26.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python -m pytest -q "$@"
NUMPY=1.26.4 VENV=.venv-np1 BUILD=0 bash scripts/setup.sh
.venv-np1/bin/python -m pytest -q -m "not slow" "$@"
