"""Malformed arguments for every published entry: each call returns a result
of the valid call's kind or raises a Python exception, never crashes, never
writes outside its in-place output and never changes it when it refuses.

The table of each entry is derived from its valid base call in
tests/sweep_base/<family>.py and runs in a child process (malformed_sweep_runner),
so that a crash is one failed test naming the case, not a dead test session.
A crashed child is restarted after the fatal case to sweep the rest.

Two more passes run from the same base calls. The non-finite pass puts NaN,
+inf and -inf into every float input (each array wholly and element by
element, each scalar): a case is refused with a ValueError naming the input or
leaves a non-finite value in the result, never a finite answer or a True
convergence flag over a non-finite value, unless the runner's
NONFINITE_EXCEPTIONS lists it with its reason (a physical limit, an input the
call does not read); it also holds the finite edges whose answers the rules
fix (a zero-length source, a wavenumber that must be positive, lengths and
wavenumbers at the ends of the double range, a model far from the origin). The overlap
pass gives every in-place output as a view whose elements overlap, which must
be refused before anything is written.

More cases on demand: ACCEL_SWEEP_EXTRA=<n> adds n random pairs of changes
(default 24 per entry), ACCEL_SWEEP_SEED=<s> picks another fixed table of them.
ACCEL_SWEEP_REPORT=<file> appends one line per pass and entry with its counts,
and one per failure.
"""
import glob
import os
import subprocess
import sys

import pytest

import _accelerators as acc

HERE = os.path.dirname(os.path.abspath(__file__))
RUNNER = os.path.join(HERE, "malformed_sweep_runner.py")
sys.path.insert(0, HERE)
from malformed_sweep_runner import OUTPUT_NAMES, load_base_calls  # noqa: E402

SEED = int(os.environ.get("ACCEL_SWEEP_SEED", "0"))
EXTRA = int(os.environ.get("ACCEL_SWEEP_EXTRA", "24"))
FAMILIES = sorted(glob.glob(os.path.join(HERE, "sweep_base", "*.py")))
BASE = {entry: path for path in FAMILIES for entry in load_base_calls(path)}


def published():
    return sorted(n for n in dir(acc) if not n.startswith("_") and callable(getattr(acc, n))
                  and not isinstance(getattr(acc, n), type))


def test_every_published_entry_has_a_base_call():
    # Each family lands its entries together with its base calls, so this holds
    # on every branch: a new entry without one is an entry the sweep (and with
    # it the sanitizer job) would silently miss.
    missing = [n for n in published() if n not in BASE]
    assert not missing, "entries without a base call in tests/sweep_base: " + ", ".join(missing)


def test_every_base_call_names_a_published_entry():
    stray = sorted(set(BASE) - set(published()))
    assert not stray, "base calls for names the module does not publish: " + ", ".join(stray)


def sweep(entry, path, timeout=600, which="malformed", **env_extra):
    """Runs the entry's table of the pass `which` in child processes; returns
    (cases, outcomes, failures)."""
    env = dict(os.environ, OMP_NUM_THREADS=os.environ.get("ACCEL_SWEEP_THREADS", "1"), **env_extra)
    first, total, failures, outcomes, restarts = 0, None, [], {}, 0
    while True:
        proc = subprocess.run([sys.executable, RUNNER, path, entry, str(SEED), str(EXTRA), str(first), which],
                              capture_output=True, text=True, env=env, timeout=timeout)
        started = None
        ended = False
        for line in proc.stdout.splitlines():
            tag, _, rest = line.partition(" ")
            if tag == "COUNT":
                total = int(rest)
            elif tag == "START":
                started = rest
            elif tag == "DONE":
                started = None
                outcome = rest.split(" ", 1)[1]
                outcomes[outcome] = outcomes.get(outcome, 0) + 1
            elif tag == "FAIL":
                failures.append(rest)
            elif tag == "END":
                ended = True
        if ended or (proc.returncode == 0 and started is None):
            break
        if started is None:
            failures.append(f"child died before its first case (exit {proc.returncode}): {proc.stderr[-3000:]}")
            break
        failures.append(f"CRASH (exit {proc.returncode}) at case {started}: {proc.stderr[-3000:]}")
        outcomes["crash"] = outcomes.get("crash", 0) + 1
        restarts += 1
        if restarts > 20:
            failures.append("too many crashes; sweep stopped")
            break
        first = int(started.split(" ", 1)[0]) + 1
    return total or 0, outcomes, failures


def check_pass(entry, which):
    if not hasattr(acc, entry):
        pytest.skip(f"{entry} is not published by this build")
    total, outcomes, failures = sweep(entry, BASE[entry], which=which)
    report = os.environ.get("ACCEL_SWEEP_REPORT")
    if report:
        with open(report, "a") as f:
            f.write(f"{which}\t{entry}\t{total}\t" + " ".join(f"{k}={v}" for k, v in sorted(outcomes.items()))
                    + "\n" + "".join(f"{which}\t{entry}\tFAIL\t{x}\n" for x in failures))
    # the failures first: a case the table itself could not build is one of
    # them, and it also leaves the count short
    assert not failures, f"{entry}: {len(failures)} failures\n" + "\n".join(failures[:40])
    assert total > 0 and sum(outcomes.values()) == total, f"{entry}: swept {sum(outcomes.values())} of {total}"


@pytest.mark.parametrize("entry", sorted(BASE))
def test_malformed_arguments(entry):
    check_pass(entry, "malformed")


@pytest.mark.parametrize("entry", sorted(BASE))
def test_nonfinite_inputs(entry):
    # NaN and infinities in every float input: refused with a ValueError that
    # names the input, or visible in the result (and under no success flag);
    # the few exceptions stand with their reasons in the runner's
    # NONFINITE_EXCEPTIONS.
    check_pass(entry, "nonfinite")


WITH_OUTPUTS = sorted(e for e, path in BASE.items()
                      if any(k in OUTPUT_NAMES for k in load_base_calls(path)[e]()))


@pytest.mark.parametrize("entry", WITH_OUTPUTS)
def test_self_overlapping_outputs(entry):
    # An output whose elements overlap would be written by several threads at
    # once: refused, naming it, before any write.
    check_pass(entry, "overlap")


FAKE_MODULE = """
import os
import numpy as np


def stray(x, Z):
    # one byte in front of Z, when Z sits in a larger buffer
    if isinstance(Z, np.ndarray) and isinstance(Z.base, np.ndarray) and Z.base.flags.writeable:
        Z.base[0] ^= 1


def dirty(x, Z):
    Z[...] += 1
    if np.asarray(x).ndim != 1:
        raise ValueError("x must be 1-D")


def crash(x):
    if np.isnan(np.asarray(x, float)).any():
        os.abort()
"""

FAKE_BASES = """
import numpy as np
BASE_CALLS = {"stray": lambda: dict(x=np.ones(3), Z=np.zeros((2, 2), complex)),
              "dirty": lambda: dict(x=np.ones(3), Z=np.zeros((2, 2), complex)),
              "crash": lambda: dict(x=np.ones(3))}
"""


def test_the_sweep_sees_stray_writes_dirty_refusals_and_crashes(tmp_path):
    (tmp_path / "fake_accel.py").write_text(FAKE_MODULE)
    (tmp_path / "fake.py").write_text(FAKE_BASES)
    env = dict(ACCEL_SWEEP_MODULE="fake_accel", PYTHONPATH=f"{tmp_path}{os.pathsep}{os.environ.get('PYTHONPATH', '')}")
    bases = str(tmp_path / "fake.py")
    _, _, failures = sweep("stray", bases, **env)
    assert failures and all("bytes written outside Z" in f for f in failures)
    _, _, failures = sweep("dirty", bases, **env)
    assert any("x: rank + 1" in f and "refused (ValueError: x must be 1-D) but Z changed" in f for f in failures)
    total, outcomes, failures = sweep("crash", bases, **env)
    assert outcomes.get("crash", 0) >= 2 and sum(outcomes.values()) == total
    assert any(f.startswith("CRASH") and "x: all NaN" in f for f in failures)


FAKE_VALUES_MODULE = """
import numpy as np


def steer(x, t, Z):
    # a threshold picks the branch: NaN and +inf silently take the other one
    Z[...] += np.asarray(x).sum() if t < 1.0 else 0.0


def contour_engine_synth6(rho):
    return np.full(6, rho * 1j), 3, 4, True, False


def named(x, k):
    if not np.isfinite(k):
        raise ValueError("k must be a finite number")
    if not np.isfinite(np.asarray(x)).all():
        raise ValueError("a coordinate is not finite")
    return np.asarray(x) * k
"""

FAKE_VALUES_BASES = """
import numpy as np
BASE_CALLS = {"steer": lambda: dict(x=np.ones(3), t=0.5, Z=np.zeros((2, 3), complex)),
              "contour_engine_synth6": lambda: dict(rho=1.0),
              "named": lambda: dict(x=np.ones(3), k=2.0)}
"""


def test_the_value_passes_see_finite_answers_false_flags_and_overlaps(tmp_path):
    (tmp_path / "fake_values.py").write_text(FAKE_VALUES_MODULE)
    (tmp_path / "fake.py").write_text(FAKE_VALUES_BASES)
    env = dict(ACCEL_SWEEP_MODULE="fake_values",
               PYTHONPATH=f"{tmp_path}{os.pathsep}{os.environ.get('PYTHONPATH', '')}")
    bases = str(tmp_path / "fake.py")
    _, outcomes, failures = sweep("steer", bases, which="nonfinite", **env)
    cases = sorted(f.split("\t")[0].split(" ", 1)[1] for f in failures)
    assert cases == ["t: +inf", "t: -inf", "t: NaN"] and outcomes["not finite"] >= 9
    assert all("a finite answer from a non-finite input" in f for f in failures)
    _, _, failures = sweep("contour_engine_synth6", bases, which="nonfinite", **env)
    assert any(f.startswith("1 rho: NaN") and "converged True over 1 non-finite" in f for f in failures)
    _, outcomes, failures = sweep("named", bases, which="nonfinite", **env)
    assert outcomes["refused"] == 3 and failures and all("a ValueError naming x is the refusal" in f for f in failures)
    total, outcomes, failures = sweep("steer", bases, which="overlap", **env)
    assert total == 4 and outcomes == {"accepted": 4}
    assert all("a self-overlapping Z was accepted and written" in f for f in failures)
