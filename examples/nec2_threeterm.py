"""NEC-2's own formulation with _accelerators: three-term collocation.

NEC-2 expands the current on every segment as A + B sin k s + C cos k s (s from
the segment centre) and enforces the tangential field at the segment centres.
This script plays the host's part: it builds NEC-2's basis functions (one per
segment, spanning it and its neighbours, fixed by NEC-2's junction and end-cap
conditions), asks `sinusoidal_field_tensor` for the fields of the constant,
sine and cosine terms of every segment at every centre, combines them into the
interaction matrix, applies a 1 V source on one segment and solves.

It prints, beside the `nec2c` program for the same decks:
1. a half-wave dipole and a two-element array (driven dipole and a parasitic
   reflector): input impedances, equal to nec2c's printed digits;
2. an array of 100 half-wave dipoles, 20 segments each (N = 2000): the fill
   time beside nec2c's own FILL time;
3. a dipole over lossy ground by the reflection-coefficient image
   (`sinusoidal_field_tensor_refl`), beside nec2c with GN 0.

Units are nec2c's: at 299.8 MHz the wavelength is 1 m (nec2c's speed of light is
299.8e6 m/s). Adapt it by editing the wires in main().

Run:  .venv/bin/python examples/nec2_threeterm.py
"""
import math
import os
import re
import shutil
import subprocess
import tempfile
import time
from dataclasses import dataclass

import numpy as np

import _accelerators as acc

FREQ_MHZ = 299.8            # one wavelength = 1 m in nec2c
K = 2.0 * math.pi           # wavenumber, 1/m
ETA = 376.73                # nec2c's free-space impedance, ohm
N_QP = 16                   # Gauss-Legendre nodes for the constant term's smooth remainder
EULER_GAMMA = 0.577215664


@dataclass
class Wire:
    p1: tuple
    p2: tuple
    n_seg: int
    radius: float
    tag: int


class Structure:
    """Segment tables and NEC-2's basis functions of a set of straight wires."""

    def __init__(self, wires):
        pts1, pts2, rad, tags, nums = [], [], [], [], []
        for w in wires:
            t = np.linspace(0.0, 1.0, w.n_seg + 1)[:, None]
            p = np.asarray(w.p1, float) + t * (np.asarray(w.p2, float) - np.asarray(w.p1, float))
            pts1.append(p[:-1])
            pts2.append(p[1:])
            rad += [w.radius] * w.n_seg
            tags += [w.tag] * w.n_seg
            nums += range(1, w.n_seg + 1)
        self.p1, self.p2 = np.vstack(pts1), np.vstack(pts2)
        self.radius, self.tag, self.num = np.array(rad), np.array(tags), np.array(nums)
        d = self.p2 - self.p1
        self.length = np.linalg.norm(d, axis=1)
        self.tangent = d / self.length[:, None]
        self.centre = 0.5 * (self.p1 + self.p2)
        self.n = len(self.radius)
        self._connect()
        self._basis()

    def segment(self, tag, num):
        return int(np.nonzero((self.tag == tag) & (self.num == num))[0][0])

    def _connect(self):
        """conn[i][e]: the (segment, end) pairs touching end e (0 start, 1 end) of i,
        found by sorting the end points (segments of a wire meet exactly)."""
        ends = np.concatenate([self.p1, self.p2])
        key = np.round(ends / (1e-4 * self.length.min())).astype(np.int64)
        _, group = np.unique(key, axis=0, return_inverse=True)
        members = {}
        for idx, g in enumerate(group.ravel()):
            members.setdefault(g, []).append(idx)
        self.conn = [[[], []] for _ in range(self.n)]
        for idxs in members.values():
            for a in idxs:
                seg_a, end_a = a % self.n, a // self.n
                self.conn[seg_a][end_a] = [(b % self.n, b // self.n) for b in idxs if b != a]

    def _basis(self):
        """NEC-2's basis functions as (segment, A, B, C) terms per basis.

        On a neighbour the basis is (1 - cos k u)/sin(2kh) scaled by the
        neighbour's charge factor 1/(ln(2/(ka)) - gamma), u from its far end; on
        the centre segment A + B sin ks + C cos ks meets Kirchhoff's law and the
        common charge density at each junction, and at a free end the end-cap
        condition I = -J1(ka)/(k J0(ka)) dI/du."""
        h = 0.5 * self.length
        D = K * h
        aj = 1.0 / (np.log(2.0 / (K * self.radius)) - EULER_GAMMA)
        x = K * self.radius
        cap = (x / 2 - x**3 / 16 + x**5 / 384) / (K * (1 - x**2 / 4 + x**4 / 64))   # J1/(k J0), series
        self.terms = []
        for j in range(self.n):
            sd, cd = math.sin(D[j]), math.cos(D[j])
            ends = [e for e in (0, 1) if self.conn[j][e]]
            col = {e: 3 + i for i, e in enumerate(ends)}
            rows = []
            for e, sg in ((0, -1.0), (1, 1.0)):
                val = [1.0, sg * sd, cd] + [0.0] * len(ends)
                der = [0.0, K * cd, -K * sg * sd] + [0.0] * len(ends)
                if e not in col:
                    rows.append([v + sg * cap[j] * dv for v, dv in zip(val, der)])
                    continue
                val[col[e]] = sg * sum(aj[i] * math.tan(D[i]) for i, _ in self.conn[j][e])
                der[col[e]] = -K * aj[j]
                rows += [val, der]
            sol = np.linalg.svd(np.array(rows))[2][-1]
            sol = sol / (sol[0] + sol[2])                    # unit current at the centre
            terms = [(j, sol[0], sol[1], sol[2])]
            for e in ends:
                for i, fe in self.conn[j][e]:
                    amp = sol[col[e]] * aj[i] / math.sin(2 * D[i])
                    sg = 1.0 if fe == 1 else -1.0
                    terms.append((i, sg * amp, amp * math.sin(D[i]), -sg * amp * math.cos(D[i])))
            self.terms.append(terms)
        # Padded gather tables: slot r of basis j is segment idx[r, j] with
        # coefficients coef[r, :, j] (A, B, C); unused slots carry zeros.
        width = max(len(t) for t in self.terms)
        self.idx = np.zeros((width, self.n), np.int64)
        self.coef = np.zeros((width, 3, self.n))
        for j, terms in enumerate(self.terms):
            for r, (i, a, b, c) in enumerate(terms):
                self.idx[r, j] = i
                self.coef[r, :, j] = (a, b, c)


def field_tensors(st, src_centre, src_tangent, image_tables=None, eps_t=None):
    """(Phi_const, Phi_sin, Phi_cos) at every segment centre, each observer on its
    own wire radius (one call per radius)."""
    gl_t, gl_w = np.polynomial.legendre.leggauss(N_QP)
    out = [np.empty((st.n, st.n), complex) for _ in range(3)]
    for a in np.unique(st.radius):
        rows = np.nonzero(st.radius == a)[0]
        args = (st.centre[rows], st.tangent[rows], src_centre, src_tangent, st.length, float(a), K, ETA, gl_t, gl_w)
        if image_tables is None:
            res = acc.sinusoidal_field_tensor(*args)
        else:
            tabs = {name: t[rows] for name, t in image_tables.items()}
            res = acc.sinusoidal_field_tensor_refl(*args, **tabs, eps_t=eps_t)
        for o, r in zip(out, res):
            o[rows] = r
    return out


def combine(st, phis, sign=1.0, Z=None):
    """Z[:, j] += sign * sum over basis j's segments of A Phi_const + B Phi_sin + C Phi_cos."""
    if Z is None:
        Z = np.zeros((st.n, st.n), complex)
    buf = np.empty_like(Z)
    for r in range(st.idx.shape[0]):
        for term in range(3):
            np.take(phis[term], st.idx[r], axis=1, out=buf)
            buf *= sign * st.coef[r, term]
            Z += buf
    return Z


def lossy_image_tables(st, img_centre, img_tangent):
    """Specular cosine and the horizontal normal p of the plane of incidence per
    (observer, image source) pair, and the tangents' projections on p."""
    d = st.centre[:, None, :] - img_centre[None, :, :]
    r = np.linalg.norm(d, axis=2)
    hyp = np.hypot(d[..., 0], d[..., 1])
    vertical = hyp <= 1e-30
    safe = np.where(vertical, 1.0, hyp)
    px, py = np.where(vertical, 1.0, -d[..., 1] / safe), np.where(vertical, 0.0, d[..., 0] / safe)
    return dict(cos_th=d[..., 2] / np.maximum(r, 1e-30), px=px, py=py,
                tm_p=st.tangent[:, None, 0] * px + st.tangent[:, None, 1] * py,
                tn_p=img_tangent[None, :, 0] * px + img_tangent[None, :, 1] * py)


def impedance_matrix(st, ground=None):
    """NEC-2's collocation matrix; ground None, ('lossy', eps_r, sigma)."""
    Z = combine(st, field_tensors(st, st.centre, st.tangent))
    if ground is not None:
        # The image: sources mirrored in z, their current negated; the Fresnel
        # dyad of a lossy ground weights it pair by pair.
        flip = np.array([1.0, 1.0, -1.0])
        ic, it = st.centre * flip, st.tangent * flip
        _, eps_r, sigma = ground
        eps_t = complex(eps_r, -59.96 * (299.8 / FREQ_MHZ) * sigma)
        combine(st, field_tensors(st, ic, it, lossy_image_tables(st, ic, it), eps_t), sign=-1.0, Z=Z)
    return Z


def input_impedance(st, feed, Z):
    rhs = np.zeros(st.n, complex)
    rhs[feed] = -1.0 / st.length[feed]           # applied field of 1 V across the feed segment
    alpha = np.linalg.solve(Z, rhs)
    current = sum(alpha[j] * (a + c) for j, terms in enumerate(st.terms) for i, a, b, c in terms if i == feed)
    return 1.0 / current


# --- nec2c ---------------------------------------------------------------------

def nec2c(wires, feed_tag, feed_seg, ground=None):
    """(input impedance, FILL seconds) printed by nec2c, or None without it."""
    exe = shutil.which("nec2c")
    if exe is None:
        return None
    lines = ["CM three-term example", "CE"]
    lines += ["GW %d %d %.9g %.9g %.9g %.9g %.9g %.9g %.9g" % ((w.tag, w.n_seg) + tuple(w.p1) + tuple(w.p2)
                                                            + (w.radius,)) for w in wires]
    lines.append("GE %d" % (1 if ground else 0))
    lines.append("KH 0 0 0 0 1000.")             # exact integration at every distance
    if ground is not None:
        lines.append("GN 0 0 0 0 %g %g" % ground[1:])
    lines += ["EX 0 %d %d 0 1.0 0.0" % (feed_tag, feed_seg), "FR 0 1 0 0 %g 0" % FREQ_MHZ, "XQ", "EN"]
    with tempfile.TemporaryDirectory() as d:
        deck, out = os.path.join(d, "deck.nec"), os.path.join(d, "out.txt")
        with open(deck, "w") as f:
            f.write("\n".join(lines) + "\n")
        subprocess.run([exe, "-i", deck, "-o", out], check=True, capture_output=True, timeout=3600)
        text = open(out).read()
    row = re.search(r"ANTENNA INPUT PARAMETERS.*?\n.*?\n.*?\n(.*?)\n", text, re.S).group(1).split()
    fill = float(re.search(r"FILL:\s*([-\d.]+)\s*msec", text).group(1)) * 1e-3
    return complex(float(row[6]), float(row[7])), fill


def show(name, z, nec):
    """Both in nec2c's print format (five digits per part)."""
    line = f"  {name:<32s} {z.real:.4E} {z.imag:+.4E}j"
    if nec is not None:
        line += f"   nec2c {nec[0].real:.4E} {nec[0].imag:+.4E}j"
    print(line)


def main():
    have_nec = shutil.which("nec2c") is not None
    if not have_nec:
        print("nec2c not installed: no NEC-2 comparison")

    print("Input impedance (ohm), three-term collocation through sinusoidal_field_tensor:")
    dipole = [Wire((0, 0, -0.25), (0, 0, 0.25), 21, 0.001, 1)]
    array2 = dipole + [Wire((0.15, 0, -0.26), (0.15, 0, 0.26), 21, 0.001, 2)]
    for name, wires in (("half-wave dipole, 21 segments", dipole),
                        ("dipole + parasitic reflector", array2)):
        st = Structure(wires)
        z = input_impedance(st, st.segment(1, 11), impedance_matrix(st))
        show(name, z, nec2c(wires, 1, 11))

    print("\nDipole 0.3 m over lossy ground (eps_r 13, sigma 5 mS/m), reflection-coefficient image:")
    over = [Wire((0, 0, 0.3), (0, 0, 0.8), 21, 0.001, 1)]
    ground = ("lossy", 13.0, 0.005)
    st = Structure(over)
    z = input_impedance(st, st.segment(1, 11), impedance_matrix(st, ground))
    show("vertical dipole (nec2c: GN 0)", z, nec2c(over, 1, 11, ground))

    print("\nFill of a 10 x 10 array of half-wave dipoles, 20 segments each (N = 2000):")
    big = [Wire((0.6 * i, 0.6 * j, -0.24), (0.6 * i, 0.6 * j, 0.24), 20, 0.001, 10 * i + j + 1)
           for i in range(10) for j in range(10)]
    st = Structure(big)
    best_t, best_c = float("inf"), float("inf")
    for _ in range(3):
        t0 = time.perf_counter()
        phis = field_tensors(st, st.centre, st.tangent)
        t1 = time.perf_counter()
        Z = combine(st, phis)
        t2 = time.perf_counter()
        best_t, best_c = min(best_t, t1 - t0), min(best_c, t2 - t1)
    z = input_impedance(st, st.segment(1, 10), Z)
    print(f"  field tensors (module, n_qp = {N_QP}, {os.cpu_count()} cores): {best_t * 1e3:8.1f} ms")
    print(f"  basis combination (NumPy):                 {best_c * 1e3:8.1f} ms")
    nec = nec2c(big, 1, 10) if have_nec else None
    if nec is not None:
        print(f"  nec2c FILL (printed):                      {nec[1] * 1e3:8.1f} ms"
              f"   (nec2c FILL / module tensors = {nec[1] / best_t:.1f})")
    show("element 1 of the array", z, nec)


if __name__ == "__main__":
    main()
