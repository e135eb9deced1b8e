"""The CPU check at import: on a CPU without AVX2 or FMA the import raises
ImportError naming what is missing instead of killing the interpreter with
SIGILL, and on one with both the module loads and computes the same bytes.

Other CPUs are emulated with qemu-x86_64 (Debian's qemu-user, which the setup
script installs where apt is available); without it these tests are skipped.
That nothing runs before the check while the library loads (no dynamic
initialiser of an AVX2 source) is checked by the build itself
(cmake/check_load_time_code.cmake)."""
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
QEMU = shutil.which("qemu-x86_64")
needs_qemu = pytest.mark.skipif(QEMU is None, reason="qemu-x86_64 (Debian package qemu-user) is not installed")
SANITIZED = os.environ.get("ACCEL_SANITIZE") == "1"

PREFIX = "this build of _accelerators needs an x86-64 CPU with AVX2 and FMA; this one lacks "

# Every entry's valid base call of the malformed-argument sweep, with the bytes
# of its result and of every array argument afterwards (the in-place outputs),
# one digest per entry.
DIGESTS = textwrap.dedent(
    """
    import glob, hashlib, json, os, sys
    import numpy as np
    import _accelerators as acc
    sys.path.insert(0, {here!r})
    from malformed_sweep_runner import load_base_calls

    def feed(h, x):
        if isinstance(x, np.ndarray):
            h.update(str(x.dtype).encode() + str(x.shape).encode() + np.ascontiguousarray(x).tobytes())
        elif isinstance(x, (tuple, list)):
            for y in x:
                feed(h, y)
        elif isinstance(x, dict):
            for k in sorted(x):
                feed(h, k)
                feed(h, x[k])
        else:
            h.update(repr(x).encode())

    out = {{}}
    for path in sorted(glob.glob(os.path.join({here!r}, "sweep_base", "*.py"))):
        for entry, make in load_base_calls(path).items():
            kw = make()
            h = hashlib.sha256()
            feed(h, getattr(acc, entry)(**kw))
            feed(h, kw)
            out[entry] = h.hexdigest()
    print(json.dumps(out))
    """
).format(here=HERE)


def run_under(cpu, code, timeout=600):
    # One thread: the digests do not depend on it, and emulated threads only cost time.
    env = dict(os.environ, OMP_NUM_THREADS="1")
    cmd = ([QEMU, "-cpu", cpu] if cpu else []) + [sys.executable, "-c", code]
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=env)


@needs_qemu
@pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime is preloaded and not built for old CPUs")
@pytest.mark.parametrize("cpu, lacks", [
    ("Nehalem", "AVX2 and FMA"),        # SSE4.2 only
    ("SandyBridge", "AVX2 and FMA"),    # AVX without AVX2 and FMA
    ("Opteron_G5", "AVX2"),             # AVX and FMA without AVX2
    ("Haswell,-fma", "FMA"),
])
def test_import_on_a_cpu_without_avx2_or_fma_names_what_is_missing(cpu, lacks):
    proc = run_under(cpu, "import _accelerators", timeout=120)
    assert proc.returncode == 1, proc.stderr
    assert proc.stderr.rstrip().splitlines()[-1] == "ImportError: " + PREFIX + lacks


@needs_qemu
@pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime is preloaded and not built for old CPUs")
def test_emulated_haswell_imports_and_computes_the_same_bytes():
    native = run_under(None, DIGESTS)
    assert native.returncode == 0, native.stderr
    emulated = run_under("Haswell", DIGESTS)
    assert emulated.returncode == 0, emulated.stderr
    assert emulated.stdout == native.stdout

