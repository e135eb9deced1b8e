"""Junctions of many wires in the three-term example, beside nec2c.

    .venv/bin/python bench/junctions.py                  # radials 100 to 1300, grids 12 and 18
    .venv/bin/python bench/junctions.py --radials 300    # one ground screen
    .venv/bin/python bench/junctions.py --grids 18       # one wire grid

NEC-2's junction basis couples every wire that meets at a point, so a
junction of K wires is K^2 basis terms; the example combines them per
junction point (each end's column once, their sum, the sum less a basis's own
column), and its model check finds close ends with k-d trees. Two models show
what that costs:

  screen   a vertical of 5 segments, 0.25 wavelength, with K one-segment
           radials of 0.25 wavelength from its foot (free space, radius 1e-4
           wavelength), fed at its base: one junction of K + 1 wires
  grid     a square grid of S x S cells of 0.1 wavelength, 4 segments per
           wire (every wire end a junction of up to 4 wires), fed on one
           wire, beside an array of dipoles of the same N (no junction)

Each line gives the example's whole solve() split into the model check
(wire_model's check and join), the rest of the structure (connections and
bases), the fill and the LU solve, in CPU seconds on one thread; the whole
solve in wall seconds; nec2c's whole run of the same deck (wall, it is one
process and one thread) and its printed FILL (CPU); and the input impedances
beside each other. A second line puts the fill beside a NumPy/SciPy
formulation of the same matrix (the field tensors of every pair at once, on
16 Gauss nodes as the near pairs take, combined by SciPy sparse products with
the basis-to-segment matrices) and beside the floor of the work (those
tensors alone: the transcendental functions every entry needs, and the bytes
of three tables of Z's size), each in ns per Z entry. The script re-runs
itself with OMP_NUM_THREADS=1 and OPENBLAS_NUM_THREADS=1 unless they are
set, so that no pool spins beside the timed thread. The machine may be
shared: best of three, with the load average beside."""
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

if os.environ.get("OMP_NUM_THREADS") is None or os.environ.get("OPENBLAS_NUM_THREADS") is None:
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")
    sys.exit(subprocess.run([sys.executable] + sys.argv, env=env).returncode)

import numpy as np  # noqa: E402
import scipy.sparse  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples"))
import nec2_threeterm as tt  # noqa: E402
import wire_model  # noqa: E402

import _models  # noqa: E402

REPEATS = 3


def screen(k):
    return _models.screen(tt, k)


def grid(cells):
    return _models.wire_grid(tt, cells)


def dipoles(n):
    """Parallel half-wave dipoles of 20 segments, 0.6 wavelength apart, about n segments."""
    count = max(1, round(n / 20))
    side = math.isqrt(count - 1) + 1
    return tt.dipole_grid(1.0, side=side)[:count], [(1, 10)]


def cpu(fn):
    c = time.process_time()
    out = fn()
    return out, time.process_time() - c


def parts(wires, sources):
    """(CPU seconds of the model check, the rest of the structure, the fill,
    the solve; wall seconds of the whole solve(); Z_in, N), each the best of
    REPEATS. The whole solve() is timed on its own: Structure checks and joins
    the model itself, so its own part is its time less the check's."""
    best = [math.inf] * 5
    for _ in range(REPEATS):
        names = tt.tag_names(wires)
        checked, t_check = cpu(lambda: wire_model.check_wires([w.p1 for w in wires], [w.p2 for w in wires],
                                                              [w.n_seg for w in wires], [w.radius for w in wires],
                                                              names))
        _, t_join = cpu(lambda: wire_model.join(*checked, names, interior=True))
        st, t_st = cpu(lambda: tt.Structure(wires))
        Z, t_fill = cpu(lambda: tt.fill_blocked(st))
        z, t_solve = cpu(lambda: tt.input_impedances(st, Z, sources, overwrite_Z=True))
        w0 = time.perf_counter()
        tt.solve(wires, sources)
        wall = time.perf_counter() - w0
        row = (t_check + t_join, max(t_st - t_check - t_join, 0.0), t_fill, t_solve, wall)
        best = [min(a, b) for a, b in zip(best, row)]
    return tuple(best) + (z, st.n)


def nec2c(wires, sources):
    """(whole run wall seconds, FILL CPU seconds, Z_in) of nec2c, or None."""
    exe = shutil.which("nec2c")
    if exe is None:
        return None
    lines = ["CM junctions", "CE"] + [wire_model.nec2c_card("GW", (w.tag, w.n_seg), tuple(w.p1) + tuple(w.p2)
                                                           + (w.radius,)) for w in wires]
    lines += ["GE 0", "KH 0 0 0 0 1000."]
    lines += ["EX 0 %d %d 0 1 0" % (tag, num) for tag, num in sources]
    lines += ["FR 0 1 0 0 299.8 0", "XQ", "EN"]
    best = None
    with tempfile.TemporaryDirectory() as d:
        deck, out = os.path.join(d, "deck.nec"), os.path.join(d, "out.txt")
        with open(deck, "w") as f:
            f.write("\n".join(lines) + "\n")
        for _ in range(REPEATS):
            w0 = time.perf_counter()
            subprocess.run([exe, "-i", deck, "-o", out], check=True, capture_output=True, timeout=3600)
            wall = time.perf_counter() - w0
            with open(out) as f:
                text = f.read()
            fill = float(re.search(r"FILL:\s*([-\d.]+)\s*msec", text).group(1)) * 1e-3
            best = (wall, fill) if best is None or wall < best[0] else best
    z = tt.nec2c_sources(wires, sources)[0]
    return best + (z[0],)


def basis_matrices(st):
    """The sparse (segment, basis) matrices of the A, B and C of every basis:
    column j holds basis j's terms on the segments it spans."""
    cols = [[], [], []]
    eye = np.zeros(st.n)
    for j in range(st.n):
        eye[j] = 1.0
        abc = st.currents(eye)
        eye[j] = 0.0
        for c, row in zip(cols, abc):
            c.append(scipy.sparse.csc_matrix(row[:, None]))
    return [scipy.sparse.hstack(c).tocsr() for c in cols]


def formulations(wires):
    """(ns per Z entry of the example's fill, of the NumPy/SciPy formulation,
    of the tensors alone; the largest difference of the two matrices relative
    to Z's largest entry)."""
    st = tt.Structure(wires)
    mats = basis_matrices(st)
    best = [math.inf] * 3
    for _ in range(REPEATS):
        Z, t_fill = cpu(lambda: tt.fill_blocked(st))
        phis, t_tensors = cpu(lambda: tt.field_tensors(st, st.centre, st.tangent))
        # Phi @ M for a dense Phi and a sparse M: SciPy's (M.T @ Phi.T).T.
        Zs, t_sparse = cpu(lambda: sum((m.T @ p.T).T for p, m in zip(phis, mats)))
        best = [min(a, b) for a, b in zip(best, (t_fill, t_tensors + t_sparse, t_tensors))]
        del phis
    entries = st.n ** 2
    return [1e9 * t / entries for t in best] + [float(np.max(np.abs(Zs - Z)) / np.max(np.abs(Z)))]


def line(label, wires, sources):
    check, rest, fill, solve, wall, z, n = parts(wires, sources)
    nec = nec2c(wires, sources)
    text = (f"  {label:<24} N {n:5d}  check {check:6.3f}  structure {rest:6.3f}  fill {fill:6.3f}  solve "
            f"{solve:6.3f}  whole {wall:6.3f} s wall")
    if nec is not None:
        text += f"  | nec2c whole {nec[0]:7.3f} s (FILL {nec[1]:7.3f} s)  whole/nec2c {wall / nec[0]:5.2f}"
        text += f"  Z_in {z[0]:.5g} / {nec[2]:.5g}"
    else:
        text += f"  Z_in {z[0]:.5g}"
    print(text, flush=True)
    ns_fill, ns_numpy, ns_floor, diff = formulations(wires)
    text = (f"  {'':<24} ns per Z entry: fill {ns_fill:6.0f}, NumPy/SciPy formulation {ns_numpy:6.0f} "
            f"({ns_numpy / ns_fill:5.2f}x the fill), tensors alone (floor) {ns_floor:6.0f}")
    if nec is not None:
        text += f", nec2c FILL {1e9 * nec[1] / n ** 2:6.0f}"
    print(text + f"; the two matrices differ by {diff:.1e} of Z's largest entry", flush=True)
    return wall


def main(argv):
    radials = [100, 200, 300, 400, 800, 1300]
    grids = [12, 18]
    if argv[:1] == ["--radials"]:
        radials, grids = [int(a) for a in argv[1:]], []
    elif argv[:1] == ["--grids"]:
        radials, grids = [], [int(a) for a in argv[1:]]
    print(f"Three-term example, one thread (CPU s per part; best of {REPEATS}); load average "
          f"{os.getloadavg()[0]:.1f} at the start")
    for k in radials:
        line(f"screen, {k} radials", *screen(k))
    for s in grids:
        wires, sources = grid(s)
        n = sum(w.n_seg for w in wires)
        g = line(f"grid {s} x {s} cells", wires, sources)
        d = line(f"dipole array, N ~ {n}", *dipoles(n))
        print(f"    grid / dipole array, whole solve: {g / d:.2f}x")
    print(f"Load average {os.getloadavg()[0]:.1f} at the end: on a loaded machine the times are upper bounds.")


if __name__ == "__main__":
    main(sys.argv[1:])
