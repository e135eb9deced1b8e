"""Builds the test-only extensions (never installed): _accel_testhooks*.so at
the top of the build directory and the failing-exec build of the frame in
failing/. conftest builds them when a test first needs them; scripts/test.sh
builds them beforehand, beside the module's own build, so that no test worker
waits for the compiler:
    python tests/testmods.py [--sanitize]
The directory is named after the interpreter's ABI, not its environment: the
extensions bind NumPy at run time, so the NumPy 1.26 environment uses the same
build as the main one. Under scripts/sanitize.sh they carry the sanitizers
too, in a directory of their own."""
import fcntl
import os
import shutil
import subprocess
import sys
import sysconfig

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class MissingTool(RuntimeError):
    pass


def tool(name):
    here = os.path.join(os.path.dirname(sys.executable), name)
    if os.path.exists(here):
        return here
    found = shutil.which(name)
    if found is None:
        raise MissingTool(f"{name} is needed to build the test-only extensions")
    return found


def build_dir(sanitize):
    return os.path.join(ROOT, "build", "testmods-" + sysconfig.get_config_var("SOABI") + ("-asan" if sanitize else ""))


def configured_python(build):
    """The interpreter the build directory was configured with, or None."""
    try:
        with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as f:
            for line in f:
                if line.startswith("Python_EXECUTABLE:"):
                    return line.split("=", 1)[1].strip()
    except FileNotFoundError:
        return None
    return None


def build(sanitize):
    """Builds (or finds up to date) the test-only extensions; returns their
    directory."""
    build = build_dir(sanitize)
    cfg = [tool("cmake"), "-S", ROOT, "-B", build, "-DACCEL_TEST_MODULES=ON",
           f"-DPython_EXECUTABLE={sys.executable}", "-DCMAKE_BUILD_TYPE=Release",
           f"-DACCEL_SANITIZE={'ON' if sanitize else 'OFF'}"]
    if os.path.exists(os.path.join(os.path.dirname(sys.executable), "ninja")):
        cfg += ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={tool('ninja')}"]
    # Under pytest-xdist every worker asks for them: the first one builds,
    # the others wait on the lock and find the build up to date.
    os.makedirs(os.path.dirname(build), exist_ok=True)
    with open(build + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        # Configured from an environment that is gone: configured again from this one.
        python = configured_python(build)
        if python is not None and not os.path.exists(python):
            shutil.rmtree(build)
        if not os.path.exists(os.path.join(build, "CMakeCache.txt")):
            subprocess.run(cfg, check=True, capture_output=True)
        proc = subprocess.run([tool("cmake"), "--build", build, "-j", str(len(os.sched_getaffinity(0))),
                               "--target", "_accel_testhooks", "_accelerators_failing"],
                              capture_output=True, text=True)
    if proc.returncode != 0:
        raise RuntimeError("building the test-only extensions failed:\n" + proc.stdout + proc.stderr)
    return build


if __name__ == "__main__":
    print("== the test-only extensions in", build("--sanitize" in sys.argv[1:]))
