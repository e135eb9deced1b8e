#!/usr/bin/env bash
# The test command: sets up (or refreshes) the project environment, runs the
# whole suite on NumPy 2, the whole suite again on a sanitizer build, then
# the fast part on NumPy 1.26.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python -m pytest -q "$@"
# The whole suite again on an ASan + UBSan build (malformed-argument sweep
# included): any sanitizer report fails the run.
bash scripts/sanitize.sh "$@"
NUMPY=1.26.4 VENV=.venv-np1 BUILD=0 bash scripts/setup.sh
.venv-np1/bin/python -m pytest -q -m "not slow" "$@"
