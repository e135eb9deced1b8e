"""NEC-2's own thin-wire solve, built from the module's three-term field tensors.

The formulation of the NEC-2 reports (Burke and Poggio, Part I): on every
segment the current is A + B sin k s + C cos k s (s from the segment centre);
one basis function per segment spans the segment and its neighbours, fixed by
local conditions at the segment ends:

- on a neighbour the basis is (1 - cos k u) scaled, u measured from the
  neighbour's far end: zero current and zero charge there;
- at a junction the linear charge density dI/ds of every wire is proportional
  to 1/(ln(2/(k a)) - gamma) of that wire (a the wire's radius), and the
  currents into the junction sum to zero (Kirchhoff);
- at a free end the current vanishes;
- over a ground (NEC-2's GE 1), an end on z = 0 is a junction with the
  segment's own image, a neighbour of the same length and radius continuing
  the segment through the ground; the part of the basis on the image, mirrored
  back onto the segment (s to -s), is carried by the segment itself, whose
  image the ground supplies.

The fields of the constant, sine and cosine terms of every segment at every
segment centre (observer on its own wire surface) come from the module;
collocating the tangential field at the centres with an applied field V/length
on the source segment gives NEC-2's matrix and solve. A perfect ground adds the
image of every source mirrored in z (its current negated), a lossy ground the
same image weighted by the Fresnel field dyad at each pair's specular angle.

Pure NumPy plus the module; `nec2c` only to compare with.
"""
import math
import os
import re
import shutil
import subprocess
import tempfile
import time
from dataclasses import dataclass, field

import numpy as np

import _accelerators as acc

EULER_GAMMA = 0.577215664
# nec2c's constants: the speed of light in its frequency-to-wavelength step and
# the free-space impedance.
NEC_CVEL = 299.8
NEC_ETA = 376.73


@dataclass
class Wire:
    p1: tuple
    p2: tuple
    n_seg: int
    radius: float
    tag: int = 1


@dataclass
class Segments:
    start: np.ndarray
    end: np.ndarray
    radius: np.ndarray
    tag: np.ndarray
    tag_index: np.ndarray            # segment number within its tag, from 1
    centres: np.ndarray = field(init=False)
    tangents: np.ndarray = field(init=False)
    lengths: np.ndarray = field(init=False)

    def __post_init__(self):
        d = self.end - self.start
        self.lengths = np.linalg.norm(d, axis=1)
        self.tangents = d / self.lengths[:, None]
        self.centres = 0.5 * (self.start + self.end)

    def __len__(self):
        return len(self.radius)

    def index(self, tag, seg):
        return int(np.nonzero((self.tag == tag) & (self.tag_index == seg))[0][0])


def segments_of(wires):
    start, end, rad, tag, idx = [], [], [], [], []
    for w in wires:
        p1, p2 = np.asarray(w.p1, float), np.asarray(w.p2, float)
        t = np.arange(w.n_seg + 1) / w.n_seg
        pts = p1 + t[:, None] * (p2 - p1)
        start.append(pts[:-1])
        end.append(pts[1:])
        rad += [w.radius] * w.n_seg
        tag += [w.tag] * w.n_seg
        idx += list(range(1, w.n_seg + 1))
    return Segments(np.vstack(start), np.vstack(end), np.array(rad), np.array(tag), np.array(idx))


def connections(seg, ground=False):
    """For each segment end (0 = start, 1 = end): the (segment, end) pairs that
    share the point; over a ground, an end within 1e-3 of its segment of z = 0
    meets only its own image, listed as ("image", i)."""
    pts = np.stack([seg.start, seg.end], axis=1)            # (N, 2, 3)
    tol = 1e-3 * seg.lengths.min()
    conn = [[[], []] for _ in range(len(seg))]
    flat = pts.reshape(-1, 3)
    for i in range(len(seg)):
        for e in (0, 1):
            if ground and abs(pts[i, e, 2]) <= 1e-3 * seg.lengths[i]:
                conn[i][e] = [("image", i)]
                continue
            d = np.linalg.norm(flat - pts[i, e], axis=1)
            for j in np.nonzero(d < tol)[0]:
                s, f = divmod(int(j), 2)
                if s != i:
                    conn[i][e].append((s, f))
    return conn


def end_cap(k, a):
    """Free-end condition of a capped wire: I(end) = -c dI/du (u outward), the
    current that ends on a flat cap of radius a whose charge density matches
    the wire's; c = J1(ka)/(k J0(ka)) ~ a/2."""
    x = k * a
    return _j1(x) / (k * _j0(x))


def _j0(x):
    return sum((-1) ** m * (x / 2) ** (2 * m) / math.factorial(m) ** 2 for m in range(12))


def _j1(x):
    return sum((-1) ** m * (x / 2) ** (2 * m + 1) / (math.factorial(m) * math.factorial(m + 1)) for m in range(12))


def basis_coefficients(seg, k, cap=end_cap, ground=False):
    """(A, B, C) of every basis function on every segment: three (N_seg, N_basis)
    arrays; column j is the basis centred on segment j. ground: ends on z = 0
    meet their images."""
    N = len(seg)
    conn = connections(seg, ground)
    h = 0.5 * seg.lengths
    D = k * h
    AJ = 1.0 / (np.log(2.0 / (k * seg.radius)) - EULER_GAMMA)
    A, B, C = (np.zeros((N, N)) for _ in range(3))
    for j in range(N):
        sd, cd = math.sin(D[j]), math.cos(D[j])
        # Unknowns: A, B, C of the centre portion, then one charge factor per
        # connected end. Rows: the end conditions.
        ends = [e for e in (0, 1) if conn[j][e]]
        col = {e: 3 + i for i, e in enumerate(ends)}
        rows = []
        for e, sgn in ((0, -1.0), (1, 1.0)):
            val = [1.0, sgn * sd, cd]                         # f(sgn h)
            der = [0.0, k * cd, -k * sgn * sd]                # f'(sgn h)
            if e not in col:
                if cap is None:
                    rows.append(val + [0.0] * len(ends))          # free end: no current
                else:
                    c = cap(k, seg.radius[j])
                    rows.append([v + sgn * c * d for v, d in zip(val, der)] + [0.0] * len(ends))
                continue
            S = sum(AJ[i] * math.tan(D[i]) for _, i in conn[j][e]) if conn[j][e][0][0] == "image" else \
                sum(AJ[i] * math.tan(D[i]) for i, _ in conn[j][e])
            r_val = val + [0.0] * len(ends)
            r_der = der + [0.0] * len(ends)
            # Current into the junction: -f(-h) at the start end, +f(h) at the far
            # end; the neighbours bring Q*S; their sum vanishes. The charge
            # density along the way into the junction is Q k AJ on every wire.
            r_val[col[e]] = sgn * S
            r_der[col[e]] = -k * AJ[j]
            rows += [r_val, r_der]
        _, _, vt = np.linalg.svd(np.array(rows), full_matrices=True)
        x = vt[-1]
        A[j, j], B[j, j], C[j, j] = x[:3]
        for e in ends:
            Q = x[col[e]]
            if conn[j][e][0][0] == "image":
                # The image continues segment j through the ground, met at its
                # end 1 - e; its current (1 - cos k u)/sin 2D, u from its far
                # end, mirrored onto j: u = h - s at the start, h + s at the end.
                amp = Q * AJ[j] / math.sin(2 * D[j])
                sgn = 1.0 if e == 0 else -1.0
                A[j, j] += sgn * amp
                B[j, j] += -amp * math.sin(D[j])
                C[j, j] += -sgn * amp * math.cos(D[j])
                continue
            for i, fe in conn[j][e]:
                # (AJ_i / sin 2D_i)(1 - cos k u), u from the far end of i; with the
                # junction at the far end of i (fe = 1) u = s + h_i, else u = h_i - s.
                amp = Q * AJ[i] / math.sin(2 * D[i])
                # 1 - cos(k s +/- D) = 1 - cos D cos ks +/- sin D sin ks; the current
                # direction into the junction is +t_i when fe = 1, -t_i otherwise.
                sgn = 1.0 if fe == 1 else -1.0
                A[i, j] += sgn * amp
                B[i, j] += sgn * amp * (sgn * math.sin(D[i]))
                C[i, j] += sgn * amp * (-math.cos(D[i]))
    return A, B, C


def _tensor_by_radius(fn, seg, src, k, eta, gl, extra=None, per_pair=None):
    """Phi tensors with each observer row on its own wire radius."""
    N = len(seg)
    out = [np.zeros((N, len(src["centres"])), complex) for _ in range(3)]
    for a in np.unique(seg.radius):
        rows = np.nonzero(seg.radius == a)[0]
        kw = dict(extra or {})
        if per_pair is not None:
            kw.update({name: tab[rows] for name, tab in per_pair.items()})
        res = fn(seg.centres[rows], seg.tangents[rows], src["centres"], src["tangents"], src["lengths"], float(a),
                 k, eta, gl[0], gl[1], **kw)
        for o, r in zip(out, res):
            o[rows] = r
    return out


def ek_codes(seg):
    """End codes of the extended kernel: 0 where the tube continues into one
    collinear segment of the same radius, 1 at a free end, 2 elsewhere (bends,
    radius changes, multi-wire junctions) where the thin-wire end term is used."""
    conn = connections(seg)
    codes = np.zeros((2, len(seg)), np.int8)
    for i in range(len(seg)):
        for e in (0, 1):
            c = conn[i][e]
            if not c:
                codes[e, i] = 1
            elif len(c) == 1 and abs(seg.tangents[i] @ seg.tangents[c[0][0]]) > 0.999999 and \
                    abs(seg.radius[c[0][0]] / seg.radius[i] - 1.0) < 1e-6:
                codes[e, i] = 0
            else:
                codes[e, i] = 2
    return codes


def image_tables(seg, img, wavelength=None):
    """cos(theta), p and the projections on p for every (observer, image source)
    pair, at the specular point of the segment centres. With the wavelength,
    as NEC-2 takes them: theta from the image's centre to the observer's wire
    surface (its radius in quadrature), and normal incidence (cos 1) where
    the two lie on one vertical to 1e-6 wavelength."""
    d = seg.centres[:, None, :] - img["centres"][None, :, :]
    r = np.linalg.norm(d, axis=2)
    cos_th = d[..., 2] / np.maximum(r, 1e-30)
    hyp = np.hypot(d[..., 0], d[..., 1])
    vertical = hyp <= 1e-30
    if wavelength is not None:
        vertical = hyp <= 1e-6 * wavelength
        cos_th = np.where(vertical, 1.0, d[..., 2] / np.sqrt(r * r + seg.radius[:, None] ** 2))
    safe = np.where(vertical, 1.0, hyp)
    px = np.where(vertical, 1.0, -d[..., 1] / safe)
    py = np.where(vertical, 0.0, d[..., 0] / safe)
    tm_p = seg.tangents[:, None, 0] * px + seg.tangents[:, None, 1] * py
    tn_p = img["tangents"][None, :, 0] * px + img["tangents"][None, :, 1] * py
    return dict(cos_th=cos_th, px=px, py=py, tm_p=tm_p, tn_p=tn_p)


def interaction_matrix(seg, k, eta=NEC_ETA, n_qp=16, ek=False, ground=None, eps_t=None, coeffs=None):
    """NEC-2's collocation matrix Z[i, j] = t_i . E of basis j at the centre of
    segment i. ground: None (free space), "perfect" or "lossy" (eps_t)."""
    A, B, C = coeffs if coeffs is not None else basis_coefficients(seg, k, ground=ground is not None)
    gl = np.polynomial.legendre.leggauss(n_qp)
    src = dict(centres=seg.centres, tangents=seg.tangents, lengths=seg.lengths)
    ek_extra = None
    if ek:
        codes = ek_codes(seg)
        ek_extra = dict(src_a=seg.radius, ind1=codes[0], ind2=codes[1])
    fn = acc.sinusoidal_field_tensor_ek if ek else acc.sinusoidal_field_tensor
    Pc, Ps, Po = _tensor_by_radius(fn, seg, src, k, eta, gl, ek_extra)
    if ground is not None:
        # The image in z, its current negated (a perfect conductor's image).
        flip = np.array([1.0, 1.0, -1.0])
        img = dict(centres=seg.centres * flip, tangents=seg.tangents * flip, lengths=seg.lengths)
        if ground == "perfect":
            Ic, Is, Io = _tensor_by_radius(fn, seg, img, k, eta, gl, ek_extra)
        else:
            fn_r = acc.sinusoidal_field_tensor_ek_refl if ek else acc.sinusoidal_field_tensor_refl
            Ic, Is, Io = _tensor_by_radius(fn_r, seg, img, k, eta, gl, dict(ek_extra or {}, eps_t=eps_t),
                                           per_pair=image_tables(seg, img, 2 * math.pi / k))
        Pc, Ps, Po = Pc - Ic, Ps - Is, Po - Io
    return Pc @ A + Ps @ B + Po @ C


def input_impedance(seg, feed, k, Z=None, coeffs=None, **kw):
    """Z_in of an applied-field source (1 V over the feed segment)."""
    coeffs = coeffs if coeffs is not None else basis_coefficients(seg, k, ground=kw.get("ground") is not None)
    if Z is None:
        Z = interaction_matrix(seg, k, coeffs=coeffs, **kw)
    rhs = np.zeros(len(seg), complex)
    rhs[feed] = -1.0 / seg.lengths[feed]
    alpha = np.linalg.solve(Z, rhs)
    A, B, C = coeffs
    current = (A[feed] + C[feed]) @ alpha                 # at the centre, s = 0
    return 1.0 / current


# ---------------------------------------------------------------------------
# nec2c


def have_nec2c():
    return shutil.which("nec2c") is not None


def nec_deck(wires, feed_tag, feed_seg, freq_mhz, ek=False, ground=None, kh=None):
    lines = ["CM three-term cross-check", "CE"]
    for w in wires:
        lines.append("GW %d %d %.9g %.9g %.9g %.9g %.9g %.9g %.9g" % ((w.tag, w.n_seg) + tuple(w.p1) + tuple(w.p2)
                                                                     + (w.radius,)))
    lines.append("GE %d" % (1 if ground else 0))
    if ek:
        lines.append("EK 0")
    if kh is not None:
        lines.append("KH 0 0 0 0 %g" % kh)
    if ground == "perfect":
        lines.append("GN 1")
    elif ground is not None:
        epsr, sig = ground
        lines.append("GN 0 0 0 0 %g %g" % (epsr, sig))
    lines.append("EX 0 %d %d 0 1.0 0.0" % (feed_tag, feed_seg))
    lines.append("FR 0 1 0 0 %.9g 0" % freq_mhz)
    lines += ["XQ", "EN"]
    return "\n".join(lines) + "\n"


def run_nec2c(deck):
    """(input impedance as printed, printed FILL time in seconds, wall time)."""
    with tempfile.TemporaryDirectory() as d:
        inp, out = os.path.join(d, "in.nec"), os.path.join(d, "out.txt")
        with open(inp, "w") as f:
            f.write(deck)
        t0 = time.perf_counter()
        subprocess.run(["nec2c", "-i", inp, "-o", out], check=True, capture_output=True, timeout=3600)
        wall = time.perf_counter() - t0
        with open(out) as f:
            text = f.read()
    m = re.search(r"ANTENNA INPUT PARAMETERS.*?\n.*?\n.*?\n(.*?)\n", text, re.S)
    vals = m.group(1).split()
    z = complex(float(vals[6]), float(vals[7]))
    fill = re.search(r"FILL:\s*([-\d.]+)\s*msec", text)
    return z, float(fill.group(1)) * 1e-3, wall


def printed(z):
    """z rounded as nec2c prints it (%.4E on each part)."""
    return complex(float("%.4E" % z.real), float("%.4E" % z.imag))
