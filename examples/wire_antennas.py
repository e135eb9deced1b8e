"""Free-space B-spline Galerkin solve of straight thin wires with _accelerators.

The script plays the host solver's part: it builds the segment tables and the
B-spline basis tables of straight wires, fills the moment tensor J (same-edge
blocks from the closed-form static moments plus the regular remainder, off-edge
blocks from the full-kernel moments), assembles Z with assemble_Z_bspline,
applies a delta-gap feed and solves for the input impedance.

Two cases: a centre-fed half-wave dipole and a driven dipole beside a parasitic
element. Adapt it by changing WAVELENGTH, RADIUS, the wires of each case or the
degrees and segment counts in main().

Run:  .venv/bin/python examples/wire_antennas.py
"""
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass

import numpy as np

import _accelerators as acc

C0 = 299_792_458.0
MU0 = 4e-7 * math.pi
EPS0 = 1.0 / (MU0 * C0 * C0)
WAVELENGTH = 1.0                # metres: 299.79 MHz
RADIUS = 1e-3 * WAVELENGTH      # wire radius
N_QP = 8                        # Gauss-Legendre points per segment (same-edge limit is 8)


@dataclass
class Wire:
    start: np.ndarray           # (3,) first end
    end: np.ndarray             # (3,) second end
    n_seg: int                  # uniform segments
    feed: bool = False          # delta-gap source at the wire's centre


# --- basis tables ------------------------------------------------------------

def bspline_pieces(degree):
    """Polynomial pieces of the cardinal B-spline of the given degree on its
    D+1 unit intervals: pieces[a, p] is the coefficient of t^p on interval a,
    t in [0, 1] (truncated-power form B(x) = sum_i (-1)^i C(D+1, i) (x-i)_+^D / D!)."""
    D = degree
    pieces = np.zeros((D + 1, D + 1))
    for a in range(D + 1):
        # x = a + t, so (x - i)^D = (t + (a - i))^D
        for i in range(a + 1):
            coef = (-1) ** i * math.comb(D + 1, i) / math.factorial(D)
            shift = a - i
            for p in range(D + 1):
                pieces[a, p] += coef * math.comb(D, p) * shift ** (D - p)
    return pieces


def basis_tables(wires, degree):
    """support_seg (n_basis, D+1) and polys (n_basis, D+1, D+1) for the interior
    cardinal B-splines of every wire (each vanishes at both wire ends), the
    coefficients in powers of the arc length u from each segment's first end."""
    pieces = bspline_pieces(degree)
    support, polys, first_seg = [], [], 0
    for w in wires:
        h = np.linalg.norm(w.end - w.start) / w.n_seg
        scale = h ** -np.arange(degree + 1)          # t = u / h
        for m in range(w.n_seg - degree):
            support.append(first_seg + m + np.arange(degree + 1))
            polys.append(pieces * scale)
        first_seg += w.n_seg
    return np.array(support, dtype=np.int64), np.array(polys)


def basis_values(wires, degree, support, polys, seg_l, seg_r):
    """Value of every basis function at the centre of each fed wire."""
    values = np.zeros(len(support))
    for w in wires:
        if not w.feed:
            continue
        centre = 0.5 * (w.start + w.end)
        for m, (segs, coeffs) in enumerate(zip(support, polys)):
            for s, c in zip(segs, coeffs):
                length = np.linalg.norm(seg_r[s] - seg_l[s])
                u = np.dot(centre - seg_l[s], (seg_r[s] - seg_l[s]) / length)
                if -1e-12 <= u <= length + 1e-12 and np.linalg.norm(
                        seg_l[s] + u * (seg_r[s] - seg_l[s]) / length - centre) < 1e-9:
                    values[m] = np.polyval(c[::-1], u)
                    break
    return values


# --- the fill ------------------------------------------------------------------

def segment_tables(wires):
    seg_l, seg_r, owner = [], [], []
    for iw, w in enumerate(wires):
        t = np.linspace(0.0, 1.0, w.n_seg + 1)[:, None]
        pts = w.start + t * (w.end - w.start)
        seg_l.append(pts[:-1])
        seg_r.append(pts[1:])
        owner += [iw] * w.n_seg
    return np.vstack(seg_l), np.vstack(seg_r), np.array(owner)


def fill_J(wires, degree, k, seg_l, seg_r, owner):
    """The moment tensor J (D+1, D+1, N, N), 1/(4 pi) folded in."""
    n_seg = len(seg_l)
    J = np.zeros((degree + 1, degree + 1, n_seg, n_seg), complex)
    x, w = np.polynomial.legendre.leggauss(N_QP)
    gl_t, gl_w = 0.5 * (x + 1.0), 0.5 * w            # the rule on [0, 1]
    first = np.cumsum([0] + [wi.n_seg for wi in wires])
    for a, wa in enumerate(wires):
        sa = slice(first[a], first[a + 1])
        h = np.linalg.norm(wa.end - wa.start) / wa.n_seg
        # Same edge: the closed-form static part plus the smooth remainder.
        static = acc.seg_seg_static_moments_bspline_uniform(h, RADIUS, wa.n_seg, degree)
        z = (np.arange(wa.n_seg)[:, None] + gl_t[None, :]) * h   # arc length of every node
        zf = z.ravel()
        R = np.sqrt((zf[:, None] - zf[None, :]) ** 2 + RADIUS ** 2)
        u = gl_t * h
        wu_pow = np.stack([np.broadcast_to((gl_w * h) * u ** p, z.shape) for p in range(degree + 1)])
        reg = acc.seg_seg_reg_moments_bspline_swept(R, np.ascontiguousarray(wu_pow), np.array([k]))[0]
        J[:, :, sa, sa] = static + reg
        # Other wires: the full-kernel moments of the reduced kernel.
        for b, _ in enumerate(wires):
            if b == a:
                continue
            sb = slice(first[b], first[b + 1])
            J[:, :, sa, sb] = acc.seg_seg_full_moments_bspline(
                seg_l[sa], seg_r[sa], seg_l[sb], seg_r[sb], RADIUS ** 2, k, degree, gl_t, gl_w)
    return J


def solve(wires, degree):
    omega = 2 * math.pi * C0 / WAVELENGTH
    k = 2 * math.pi / WAVELENGTH
    seg_l, seg_r, owner = segment_tables(wires)
    tangents = (seg_r - seg_l) / np.linalg.norm(seg_r - seg_l, axis=1)[:, None]
    support, polys = basis_tables(wires, degree)

    t0 = time.perf_counter()
    J = fill_J(wires, degree, k, seg_l, seg_r, owner)
    Z = acc.assemble_Z_bspline(J, support, polys, tangents @ tangents.T, omega, EPS0, MU0, degree)
    t1 = time.perf_counter()
    # Delta-gap feed of 1 V: the excitation of basis m is its value at the gap.
    f_feed = basis_values(wires, degree, support, polys, seg_l, seg_r)
    current = np.linalg.solve(Z, f_feed)
    z_in = 1.0 / (f_feed @ current)
    t2 = time.perf_counter()
    return z_in, t1 - t0, t2 - t1, Z


# --- the NEC-2 peer ------------------------------------------------------------------

def nec2c_input_impedance(wires):
    """Input impedance from the NEC-2 program nec2c, or None when it is absent."""
    exe = shutil.which("nec2c")
    if exe is None:
        return None
    lines = ["CM _accelerators example", "CE"]
    for tag, w in enumerate(wires, start=1):
        lines.append("GW %d %d %.9g %.9g %.9g %.9g %.9g %.9g %.9g" % (
            tag, w.n_seg, *w.start, *w.end, RADIUS))
    lines.append("GE 0")
    for tag, w in enumerate(wires, start=1):
        if w.feed:
            lines.append("EX 0 %d %d 0 1.0 0.0" % (tag, w.n_seg // 2 + 1))
    lines += ["FR 0 1 0 0 %.9g 0" % (C0 / WAVELENGTH / 1e6), "XQ", "EN"]
    with tempfile.TemporaryDirectory() as tmp:
        deck, out = os.path.join(tmp, "in.nec"), os.path.join(tmp, "out.txt")
        with open(deck, "w") as f:
            f.write("\n".join(lines) + "\n")
        subprocess.run([exe, "-i", deck, "-o", out], check=True, capture_output=True, timeout=120)
        text = open(out).read()
    block = text[text.index("ANTENNA INPUT PARAMETERS"):]
    row = re.search(r"^\s*\d+\s+\d+\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)", block, re.M)
    return complex(float(row.group(5)), float(row.group(6)))


# --- the two cases -----------------------------------------------------------------------

def dipole(n_seg, length=0.5 * WAVELENGTH):
    return [Wire(np.array([0.0, 0.0, -length / 2]), np.array([0.0, 0.0, length / 2]), n_seg, True)]


def dipole_with_parasite(n_seg, spacing=0.25 * WAVELENGTH):
    driven = 0.5 * WAVELENGTH
    parasite = 0.52 * WAVELENGTH
    return [Wire(np.array([0.0, 0.0, -driven / 2]), np.array([0.0, 0.0, driven / 2]), n_seg, True),
            Wire(np.array([spacing, 0.0, -parasite / 2]), np.array([spacing, 0.0, parasite / 2]), n_seg)]


def run_case(title, build, seg_counts, degrees=(1, 2, 3), nec_segments=None, out=sys.stdout):
    print(f"\n{title}  (wavelength {WAVELENGTH} m, radius {RADIUS} m)", file=out)
    print(f"  {'degree':>6} {'segments':>8} {'basis':>6} {'Z_in [ohm]':>22} {'fill [ms]':>10} {'solve [ms]':>10}",
          file=out)
    results = {}
    for degree in degrees:
        for n in seg_counts:
            wires = build(n)
            z_in, t_fill, t_solve, Z = solve(wires, degree)
            results[degree, n] = z_in
            print(f"  {degree:>6} {n:>8} {Z.shape[0]:>6} {z_in.real:>10.2f} {z_in.imag:>+10.2f}j"
                  f" {1e3 * t_fill:>10.1f} {1e3 * t_solve:>10.1f}", file=out)
    z_nec = nec2c_input_impedance(build(nec_segments or max(seg_counts)))
    if z_nec is None:
        print("  nec2c not installed: no NEC-2 comparison", file=out)
    else:
        print(f"  {'NEC-2':>6} {nec_segments or max(seg_counts):>8} {'':>6} {z_nec.real:>10.2f} "
              f"{z_nec.imag:>+10.2f}j   (nec2c, same geometry)", file=out)
    return results, z_nec


def main():
    run_case("Centre-fed half-wave dipole", dipole, seg_counts=(11, 21, 41, 81))
    run_case("Driven half-wave dipole with a parasitic element 0.25 wavelength away",
             dipole_with_parasite, seg_counts=(11, 21, 41, 81))


if __name__ == "__main__":
    main()
