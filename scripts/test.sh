#!/usr/bin/env bash
# The test command: sets up (or refreshes) the project environment, runs the
# whole suite on NumPy 2, its fast part on a sanitizer build, then the fast
# part again on NumPy 1.26.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python -m pytest -q "$@"
# The fast part again on an ASan + UBSan build (malformed-argument sweep
# included): any sanitizer report fails the run.
bash scripts/sanitize.sh -m "not slow" "$@"
NUMPY=1.26.4 VENV=.venv-np1 BUILD=0 bash scripts/setup.sh
.venv-np1/bin/python -m pytest -q -m "not slow" "$@"
