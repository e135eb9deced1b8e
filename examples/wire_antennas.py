"""Free-space B-spline Galerkin solve of straight thin wires with _accelerators.

The script plays the host solver's part: it builds the segment tables and the
B-spline basis tables of straight wires, fills the moment tensor J (same-edge
blocks from the closed-form static moments plus the regular remainder, off-edge
blocks from the full-kernel moments), assembles Z with assemble_Z_bspline,
applies a 1 V source on the centre segment and solves for the input impedance.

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
    feed: bool = False          # 1 V source on the wire's centre segment


# --- basis tables ------------------------------------------------------------

def clamped_bspline_pieces(n_seg, degree):
    """Polynomial pieces of the B-splines of the given degree on n_seg unit
    intervals with a clamped knot vector (D+1-fold knots at both ends), by the
    Cox-de Boor recursion: pieces[i, j, p] is the coefficient of t^p of basis i
    on interval j, x = j + t with t in [0, 1]."""
    D = degree
    P = np.polynomial.polynomial
    K = np.r_[np.zeros(D), np.arange(n_seg + 1), np.full(D, n_seg)].astype(float)
    n_basis = len(K) - D - 1
    pieces = np.zeros((n_basis, n_seg, D + 1))
    for j in range(n_seg):
        B = [np.zeros(1) for _ in range(len(K) - 1)]
        B[j + D] = np.ones(1)                       # the interval [K[j+D], K[j+D+1]) = [j, j+1)
        for d in range(1, D + 1):
            nxt = []
            for i in range(len(K) - 1 - d):
                acc = np.zeros(1)
                if K[i + d] > K[i]:                 # (x - K_i) / (K_{i+d} - K_i) B_{i,d-1}
                    acc = P.polyadd(acc, P.polymul([j - K[i], 1.0], B[i]) / (K[i + d] - K[i]))
                if K[i + d + 1] > K[i + 1]:         # (K_{i+d+1} - x) / (K_{i+d+1} - K_{i+1}) B_{i+1,d-1}
                    acc = P.polyadd(acc, P.polymul([K[i + d + 1] - j, -1.0], B[i + 1])
                                    / (K[i + d + 1] - K[i + 1]))
                nxt.append(acc)
            B = nxt
        for i in range(n_basis):
            pieces[i, j, :len(B[i])] = B[i]
    return pieces


def basis_tables(wires, degree):
    """support_seg (n_basis, D+1) and polys (n_basis, D+1, D+1) of every wire's
    clamped B-splines less the first and last (the two that do not vanish at the
    wire ends), the coefficients in powers of the arc length u from each
    segment's first end. A basis next to a wire end spans fewer than D+1
    segments: its missing wings carry zero coefficients on a valid segment."""
    support, polys, first_seg = [], [], 0
    for w in wires:
        h = np.linalg.norm(w.end - w.start) / w.n_seg
        scale = h ** -np.arange(degree + 1)          # t = u / h
        pieces = clamped_bspline_pieces(w.n_seg, degree)
        for i in range(1, len(pieces) - 1):
            segs = np.arange(i - degree, i + 1)
            inside = (segs >= 0) & (segs < w.n_seg)
            coeffs = np.where(inside[:, None], pieces[i, np.clip(segs, 0, w.n_seg - 1)] * scale, 0.0)
            support.append(first_seg + np.clip(segs, 0, w.n_seg - 1))
            polys.append(coeffs)
        first_seg += w.n_seg
    return np.array(support, dtype=np.int64), np.array(polys)


def feed_vector(wires, degree, support, polys, seg_l, seg_r):
    """Excitation of a 1 V source on the centre segment of each fed wire, as
    NEC-2 models it (an applied field V/h along that segment): entry m is the
    mean of basis m over the segment, (1/h) * integral of its polynomial."""
    b = np.zeros(len(support))
    first = np.cumsum([0] + [w.n_seg for w in wires])
    for iw, w in enumerate(wires):
        if not w.feed:
            continue
        gap = first[iw] + w.n_seg // 2
        h = np.linalg.norm(seg_r[gap] - seg_l[gap])
        mean_powers = h ** np.arange(degree + 1) / np.arange(1, degree + 2)
        for m, a in zip(*np.nonzero(support == gap)):
            b[m] += polys[m, a] @ mean_powers
    return b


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
    # 1 V on the gap segment; the gap current is the current's mean over it.
    b = feed_vector(wires, degree, support, polys, seg_l, seg_r)
    current = np.linalg.solve(Z, b)
    z_in = 1.0 / (b @ current)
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
