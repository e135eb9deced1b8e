"""Driver of scripts/valgrind.sh: every entry's base call and a sample of its
malformed calls (the refusals unwind through allocated arrays), repeated
REPEATS times, so that a leak per call shows as growth between two runs."""
import glob
import os
import sys
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(os.path.dirname(HERE), "tests")
sys.path.insert(0, TESTS)

import _accelerators as acc  # noqa: E402
from malformed_sweep_runner import cases, load_base_calls, run_case, takes_cancel_flag  # noqa: E402

repeats = int(sys.argv[1])
step = int(os.environ.get("VALGRIND_CASE_STEP", "7"))
warnings.simplefilter("ignore")
calls = 0
for path in sorted(glob.glob(os.path.join(TESTS, "sweep_base", "*.py"))):
    for entry, make in load_base_calls(path).items():
        if not hasattr(acc, entry):
            continue
        fn = getattr(acc, entry)
        table = cases(make(), takes_cancel_flag(fn))[::step]
        for _ in range(repeats):
            for desc, mutate in table:
                outcome, problems = run_case(fn, make(), desc, mutate, None)
                calls += 1
                if problems:
                    print(f"{entry}: {desc}: {problems}")
print(f"valgrind driver: {calls} calls")
