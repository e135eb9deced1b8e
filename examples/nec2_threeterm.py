"""NEC-2's own formulation with _accelerators: three-term collocation.

NEC-2 expands the current on every segment as A + B sin k s + C cos k s (s from
the segment centre) and enforces the tangential field at the segment centres.
This script plays the host's part: it builds NEC-2's basis functions (one per
segment, spanning it and its neighbours, fixed by NEC-2's junction and end-cap
conditions), asks `sinusoidal_field_tensor` for the fields of the constant,
sine and cosine terms of every segment at every centre, combines them into the
interaction matrix (a sparse product: each basis touches three segments or a
few more at a junction), applies delta-gap sources (any number, each an
applied field V/length on one segment, as nec2c's EX card) and solves for the
input impedance V/I of every source. Segment ends within 1e-3 of the shorter
of the two segments are joined and moved to their mean, as NEC-2 joins them
(examples/wire_model.py, the model check both examples share); a model it
cannot solve right is refused with a one-line ValueError naming the wire (by
tag) or argument (a wire's ends not finite, its length zero, its radius not
positive, its segments not a whole number of 1 or more, a source voltage not
finite, every source at 0 V, ends that nearly meet, wires that touch away
from a joined segment end or overlap), and segments shorter than two radii
give a UserWarning.

It prints, beside the `nec2c` program for the same decks:
1. a half-wave dipole and a two-element array (driven dipole and a parasitic
   reflector) at 299.8 MHz: input impedances, equal to nec2c's printed digits;
2. sources on junction segments: an inverted V fed on both apex segments (two
   sources, one impedance each), the V fed on one apex segment and a square
   loop fed on a corner segment and mid-side, nec2c's digits to one unit of
   the fifth (the two solvers differ by about 1e-5 relative);
3. an adapted case, as a user edits the script: another frequency (146 MHz),
   the dipole lengthened to a half wave there and tilted, the reflector moved;
4. a dipole over lossy ground by the reflection-coefficient image
   (`sinusoidal_field_tensor_refl`), beside nec2c with GN 0;
5. an array of 100 half-wave dipoles, 20 segments each (N = 2000): the whole
   fill (field tensors and basis combination) on one thread and on all cores,
   CPU and wall time, beside nec2c's FILL for the same deck with and without
   the `KH 0 0 0 0 1000.` card (exact integration at every distance, which
   doubles nec2c's FILL and moves its Z_in in the fourth digit: by 1e-4
   relative at the corner element printed here, 3e-4 at an element in the
   middle, on this array as on one of 300 dipoles, N = 6000; the module's
   Z_in is the one with KH).

Units are nec2c's: lengths in metres, the frequency in MHz, its speed of light
299.8e6 m/s (at 299.8 MHz the wavelength is 1 m); the wavenumber and the
ground's complex permittivity follow the frequency. solve() and the geometry
builders take `wavelength=` (metres, default 1.0); a builder's lengths,
positions and radius are fractions of it. Adapt it by editing FREQ_MHZ (main()
builds its cases at the wavelength NEC_CVEL / FREQ_MHZ) and the builders'
arguments or wires in main().

Run:  .venv/bin/python examples/nec2_threeterm.py
      .venv/bin/python examples/nec2_threeterm.py --memory 4000 6000
      (the second: the peak memory of whole processes solving arrays of that
      many segments, in free space and over ground, beside the size of Z)

solve() fills Z block by block (fill_blocked) and factors it in its own
memory, so a process holds one N x N matrix (16 N^2 bytes). The OpenMP
threads the module may use are the user's: OMP_NUM_THREADS, OMP_THREAD_LIMIT
or a taskset mask, where set, are "all cores", and only the module's OpenMP
is ever limited, never above that (examples/_process.py says why).
"""
import functools
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass

import numpy as np

import _accelerators as acc

# The two modules the examples share lie beside them (wire_model: the model
# check; _process: threads, memory and the in-place solve); a caller that loads
# this file by its path finds them too.
_HERE = os.path.dirname(os.path.abspath(__file__))
if _HERE not in sys.path:
    sys.path.insert(0, _HERE)
import wire_model  # noqa: E402
from _process import Tasks, allowed_threads, limit_openmp, lu_solve, openmp_threads, peak_memory  # noqa: E402

FREQ_MHZ = 299.8            # one wavelength = 1 m in nec2c
NEC_CVEL = 299.8            # nec2c's speed of light, 1e6 m/s
ETA = 376.73                # nec2c's free-space impedance, ohm
N_QP = 16                   # Gauss-Legendre nodes for the constant term's smooth remainder
N_QP_FAR = 4                # ... between segments of wires FAR_RATIO segment lengths apart or more
FAR_RATIO = 10.0
ROW_BLOCK = 4               # observer rows per block of the blocked fill: its tensors, the combination's
                            # taps and scratch (1 MB at N = 2000) stay in one core's cache
LANES = 4                   # threads of the all-core fill, each computing and combining its own chunks
LANE_ROWS = 64              # observer rows per chunk of a lane: few module calls (few wake-ups of its
                            # team) and NumPy passes long enough that the lanes seldom wait for the
                            # interpreter lock; fewer where a chunk's tables would pass LANE_BYTES
LANE_BYTES = 12_288_000     # a lane's tables (tensors and the combination's scratch; with a ground the
                            # image's tensors and tables too): 64 rows at N = 2000 in free space, so
                            # that the lanes hold under 50 MB beside Z at any N
EULER_GAMMA = 0.577215664


def wavenumber(freq_mhz):
    """k in rad/m at freq_mhz, with nec2c's speed of light."""
    return 2.0 * math.pi * freq_mhz / NEC_CVEL


@dataclass
class Wire:
    """A straight wire, as a GW card of nec2c: ends p1 and p2 (metres),
    n_seg equal segments, radius (metres) and tag. A source names its segment
    as an EX card does, (tag, segment[, volts]), the segments counted from 1
    at p1 as in NEC-2; messages name a wire by its tag and count its
    segments from 1."""
    p1: tuple
    p2: tuple
    n_seg: int
    radius: float
    tag: int


def tag_names(wires):
    """Wires named by their tags in messages, as nec2c's cards name them."""
    return wire_model.Names([w.tag for w in wires], "wire with tag", "wires with tags", "the ")


class Structure:
    """Segment tables and NEC-2's basis functions of a set of straight wires,
    after the model check (wire_model): bad wires refused, segment ends joined
    and moved to their joined point, a UserWarning for thick wires."""

    def __init__(self, wires, freq_mhz=None):
        self.freq_mhz = FREQ_MHZ if freq_mhz is None else freq_mhz
        self.k = wavenumber(self.freq_mhz)
        names = tag_names(wires)
        p1, p2, n_seg, radius = wire_model.check_wires([w.p1 for w in wires], [w.p2 for w in wires],
                                                       [w.n_seg for w in wires], [w.radius for w in wires], names)
        # Segment ends joined as NEC-2 joins them, moved to their joined point.
        self.joints = wire_model.join(p1, p2, n_seg, radius, names, interior=True)
        wire_model.warn_thin(p1, p2, n_seg, radius, names, stacklevel=3)
        ends = np.split(self.joints.at, np.cumsum(n_seg + 1)[:-1])
        self.p1, self.p2 = np.vstack([p[:-1] for p in ends]), np.vstack([p[1:] for p in ends])
        self.radius = np.repeat(radius, n_seg)
        self.tag = np.repeat([w.tag for w in wires], n_seg)
        self.num = np.concatenate([np.arange(1, m + 1) for m in n_seg])
        d = self.p2 - self.p1
        self.length = np.linalg.norm(d, axis=1)
        self.tangent = d / self.length[:, None]
        self.centre = 0.5 * (self.p1 + self.p2)
        self.n = len(self.radius)
        self.wire = np.repeat(np.arange(len(wires)), n_seg)
        self._connect()
        self._basis()

    def segment(self, tag, num):
        return int(np.nonzero((self.tag == tag) & (self.num == num))[0][0])

    def _connect(self):
        """conn[i][e]: the (segment, end) pairs touching end e (0 start, 1 end) of i:
        the segment ends at the joined point (wire_model.join) of that end."""
        j = self.joints
        first = np.concatenate([[0], np.cumsum(np.bincount(self.wire, minlength=j.wire[-1] + 1))])
        at = {}                                          # joined point -> its (segment, end) pairs
        for w, k, g in zip(j.wire, j.k, j.label):
            seg = first[w] + k
            if k > 0:
                at.setdefault(g, []).append((int(seg - 1), 1))
            if seg < first[w + 1]:
                at.setdefault(g, []).append((int(seg), 0))
        self.conn = [[[], []] for _ in range(self.n)]
        for ends in at.values():
            ends.sort(key=lambda e: (e[1], e[0]))
            for seg, e in ends:
                self.conn[seg][e] = [end for end in ends if end != (seg, e)]

    def _basis(self):
        """NEC-2's basis functions as (segment, A, B, C) terms per basis.

        On a neighbour the basis is (1 - cos k u)/sin(2kh) scaled by the
        neighbour's charge factor 1/(ln(2/(ka)) - gamma), u from its far end; on
        the centre segment A + B sin ks + C cos ks meets Kirchhoff's law and the
        common charge density at each junction, and at a free end the end-cap
        condition I = -J1(ka)/(k J0(ka)) dI/du."""
        K = self.k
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
        # The combination Z = Phi_const @ A + Phi_sin @ B + Phi_cos @ C is a
        # sparse product: basis j has terms on segment j and its neighbours. Where
        # those are j - 1 and j + 1 (every segment inside a wire) it is a banded
        # product; the few other terms (junctions, where wires are numbered apart)
        # are added column by column.
        self.band = np.zeros((3, 3, self.n))         # [neighbour offset + 1, term, basis]
        self.irregular = []
        for j, terms in enumerate(self.terms):
            for i, a, b, c in terms:
                if abs(i - j) <= 1:
                    self.band[i - j + 1, :, j] += (a, b, c)
                else:
                    self.irregular.append((j, i, (a, b, c)))
        # The band by source column: segment i enters basis i - d with
        # tap[d + 1, :, i] = band[d + 1, :, i - d], zero where i - d is no basis.
        # The zeros are what lets combine() shift whole blocks of rows as one
        # flat array: the value a shift carries over a row's end is multiplied
        # by them. The coefficients are real: repeated for the real and
        # imaginary parts, they multiply complex rows viewed as floats.
        tap = np.zeros((3, 3, self.n))
        tap[0, :, :-1], tap[1], tap[2, :, 1:] = self.band[0, :, 1:], self.band[1], self.band[2, :, :-1]
        self.taps = np.repeat(tap, 2, axis=2)


def field_tensors(st, src_centre, src_tangent, image_tables=None, eps_t=None, rows=None, cols=None, n_qp=N_QP):
    """(Phi_const, Phi_sin, Phi_cos) at the centres of the observer segments
    `rows` (default all) of the source segments `cols` (default all), each
    observer on its own wire radius (one call per radius). image_tables
    (lossy_image_tables) hold a row per observer of `rows`."""
    rows = np.arange(st.n) if rows is None else rows
    cols = np.arange(st.n) if cols is None else cols
    gl_t, gl_w = gauss(n_qp)
    out = [np.empty((len(rows), len(cols)), complex) for _ in range(3)]
    radii = st.radius[rows]
    for a in np.unique(radii):
        sel = np.nonzero(radii == a)[0]
        sel = slice(None) if len(sel) == len(rows) else sel
        obs = rows[sel]
        args = (st.centre[obs], st.tangent[obs], src_centre[cols], src_tangent[cols], st.length[cols], float(a),
                st.k, ETA, gl_t, gl_w)
        if image_tables is None:
            res = acc.sinusoidal_field_tensor(*args)
        else:
            tabs = {name: t[sel][:, cols] for name, t in image_tables.items()}
            res = acc.sinusoidal_field_tensor_refl(*args, **tabs, eps_t=eps_t)
        for o, r in zip(out, res):
            o[sel] = r
    return out


def combine(st, phis, sign=1.0, Z=None, rows=slice(None), add=True, scratch=None, block=None):
    """Z[rows] (+)= sign * (Phi_const @ A + Phi_sin @ B + Phi_cos @ C), the
    phis (C-contiguous complex) being those rows of the tensors and rows a
    slice; add=False overwrites Z[rows]. scratch: combine_scratch(st, block),
    reused by a caller that combines block after block.

    By blocks of `block` rows (default ROW_BLOCK), viewed as floats: per
    neighbour offset d the weighted sum W_d of the three terms by source
    column, then Z[:, j] = W_0[:, j] + W_-1[:, j - 1] + W_+1[:, j + 1] as
    shifts of the block taken as one flat array. Every NumPy pass is
    contiguous and in place where it can be, and a block with its taps and
    scratch stays in the core's cache."""
    if Z is None:
        Z = np.zeros((st.n, st.n), complex)
    r0, r1, step = rows.indices(st.n)
    assert step == 1 and Z.flags.c_contiguous
    block = ROW_BLOCK if block is None else block
    acc_s, w_s, prod_s = combine_scratch(st, block) if scratch is None else scratch
    overwrite = not add and sign == 1.0
    n2 = 2 * st.n
    for b0 in range(r0, r1, block):
        b1 = min(b0 + block, r1)
        size = (b1 - b0) * n2
        xs = [p[b0 - r0:b1 - r0].view(float) for p in phis]
        zb = Z[b0:b1].view(float)
        acc, w, prod = [zb if overwrite else acc_s[:size].reshape(-1, n2), w_s[:size].reshape(-1, n2),
                        prod_s[:size].reshape(-1, n2)]
        acc_flat, w_flat = acc.reshape(-1), w.reshape(-1)      # views: the arrays are contiguous
        for d in (0, -1, 1):
            taps = st.taps[d + 1]
            dst = acc if d == 0 else w
            np.multiply(xs[0], taps[0], out=dst)
            for t in (1, 2):
                dst += np.multiply(xs[t], taps[t], out=prod)
            if d == -1:
                acc_flat[2:] += w_flat[:-2]
            elif d == 1:
                acc_flat[:-2] += w_flat[2:]
        if not overwrite:
            if sign != 1.0:
                acc *= sign
            if add:
                zb += acc
            else:
                zb[...] = acc
    zc = Z[rows]
    for j, i, coeffs in st.irregular:
        zc[:, j] += sign * (coeffs[0] * phis[0][:, i] + coeffs[1] * phis[1][:, i] + coeffs[2] * phis[2][:, i])
    return Z


def combine_scratch(st, block=None):
    """Three flat arrays of a block of `block` rows (default ROW_BLOCK) for combine()."""
    return tuple(np.empty((ROW_BLOCK if block is None else block) * 2 * st.n) for _ in range(3))


def lossy_image_tables(st, img_centre, img_tangent, rows=slice(None)):
    """Specular cosine and the horizontal normal p of the plane of incidence per
    (observer, image source) pair, and the tangents' projections on p; the
    observers `rows` (default all)."""
    d = st.centre[rows, None, :] - img_centre[None, :, :]
    r = np.linalg.norm(d, axis=2)
    hyp = np.hypot(d[..., 0], d[..., 1])
    vertical = hyp <= 1e-30
    safe = np.where(vertical, 1.0, hyp)
    px, py = np.where(vertical, 1.0, -d[..., 1] / safe), np.where(vertical, 0.0, d[..., 0] / safe)
    return dict(cos_th=d[..., 2] / np.maximum(r, 1e-30), px=px, py=py,
                tm_p=st.tangent[rows, None, 0] * px + st.tangent[rows, None, 1] * py,
                tn_p=img_tangent[None, :, 0] * px + img_tangent[None, :, 1] * py)


def impedance_matrix(st, ground=None):
    """NEC-2's collocation matrix; ground None, ('lossy', eps_r, sigma). The
    whole tensors at once: three tables of Z's size beside it (four more with
    a ground), where fill_blocked, which solve() takes, holds Z alone."""
    Z = combine(st, field_tensors(st, st.centre, st.tangent))
    if ground is not None:
        combine(st, image_tensors(st, ground_image(st, ground)), sign=-1.0, Z=Z)
    return Z


def ground_image(st, ground):
    """(centres, tangents, complex relative permittivity) of the image in a
    lossy ground ('lossy', eps_r, sigma): the sources mirrored in z, their
    current negated (combined with sign -1); the Fresnel dyad of the ground
    weights it pair by pair."""
    flip = np.array([1.0, 1.0, -1.0])
    _, eps_r, sigma = ground
    return st.centre * flip, st.tangent * flip, complex(eps_r, -59.96 * (NEC_CVEL / st.freq_mhz) * sigma)


def image_tensors(st, image, rows=slice(None)):
    """The image's (Phi_const, Phi_sin, Phi_cos) at the observers `rows` (a
    slice, default all), N_QP nodes for every pair."""
    ic, it, eps_t = image
    return field_tensors(st, ic, it, lossy_image_tables(st, ic, it, rows), eps_t, rows=np.arange(st.n)[rows])


def near_blocks(st):
    """The (observer rows, source columns) blocks of wire pairs closer than
    FAR_RATIO segment lengths, whose constant term takes N_QP nodes; every
    other pair's smooth remainder is resolved by N_QP_FAR."""
    n_wires = st.wire[-1] + 1
    first = np.searchsorted(st.wire, np.arange(n_wires + 1))
    p, q = st.p1[first[:-1]], st.p2[first[1:] - 1]
    seg = np.maximum.reduceat(st.length, first[:-1])
    a, b = np.triu_indices(n_wires)
    near = wire_model.segment_distance(p[a], q[a], p[b], q[b])[0] < FAR_RATIO * np.maximum(seg[a], seg[b])
    blocks = []
    for u, v in zip(a[near], b[near]):
        for x, y in ((u, v),) if u == v else ((u, v), (v, u)):
            blocks.append((np.arange(first[x], first[x + 1]), np.arange(first[y], first[y + 1])))
    return blocks


@functools.lru_cache(maxsize=8)
def gauss(n):
    return np.polynomial.legendre.leggauss(n)


def fill_blocked(st, workers=1, ground=None):
    """The matrix by blocks of ROW_BLOCK observer rows: far pairs on
    N_QP_FAR nodes, the near wire pairs' part of the block recomputed on N_QP,
    each block combined while its tensors are in cache; with a ground (as
    impedance_matrix) the image's tensors of the block (N_QP nodes)
    subtracted as it is combined. No table of Z's size exists beside Z.

    With workers > 1, LANES threads each take every LANES-th chunk of
    lane_rows(st, ground) rows, compute its tensors on workers / LANES of the
    module's threads (the module releases the interpreter lock for the whole
    call) and combine it. The combination is a few dozen NumPy passes per
    block: on short passes Python threads would only hand the interpreter
    lock back and forth, so the lanes are few and their blocks longer. Z is
    the same for any workers. A lane that fails stops the others before their
    next chunk, and the failure is raised once their running chunks are done,
    with no lane left running."""
    Z = np.empty((st.n, st.n), complex)
    near = [(r[0], r[-1] + 1, c[0], c[-1] + 1) for r, c in near_blocks(st)]
    near_first, near_end = (np.array([b[i] for b in near], dtype=np.int64) for i in (0, 1))
    uniform = np.all(st.radius == st.radius[0])
    image = None if ground is None else ground_image(st, ground)
    gl_t, gl_w = gauss(N_QP_FAR)

    def tensors(r0, r1):
        """The rows' free-space tensors, their near wire pairs on N_QP nodes,
        and the image's tensors (None without a ground)."""
        if uniform:
            phis = acc.sinusoidal_field_tensor(st.centre[r0:r1], st.tangent[r0:r1], st.centre, st.tangent, st.length,
                                               float(st.radius[0]), st.k, ETA, gl_t, gl_w)
        else:
            phis = field_tensors(st, st.centre, st.tangent, rows=np.arange(r0, r1), n_qp=N_QP_FAR)
        for i in np.nonzero((near_first < r1) & (near_end > r0))[0]:
            a, b, c0, c1 = near[i]
            a, b = max(a, r0), min(b, r1)
            if uniform:
                ph = acc.sinusoidal_field_tensor(st.centre[a:b], st.tangent[a:b], st.centre[c0:c1],
                                                 st.tangent[c0:c1], st.length[c0:c1], float(st.radius[0]), st.k,
                                                 ETA, *gauss(N_QP))
            else:
                ph = field_tensors(st, st.centre, st.tangent, rows=np.arange(a, b), cols=np.arange(c0, c1))
            for p, q in zip(phis, ph):
                p[a - r0:b - r0, c0:c1] = q
        return phis, None if image is None else image_tensors(st, image, slice(r0, r1))

    def add_rows(phis, r0, r1, scratch, block):
        phis, image_phis = phis
        combine(st, phis, Z=Z, rows=slice(r0, r1), add=False, scratch=scratch, block=block)
        if image_phis is not None:
            combine(st, image_phis, sign=-1.0, Z=Z, rows=slice(r0, r1), scratch=scratch, block=block)

    if workers <= 1:
        scratch = combine_scratch(st)
        for r0 in range(0, st.n, ROW_BLOCK):
            r1 = min(r0 + ROW_BLOCK, st.n)
            add_rows(tensors(r0, r1), r0, r1, scratch, ROW_BLOCK)
        return Z
    rows = lane_rows(st, ground)
    chunks = [(r0, min(r0 + rows, st.n)) for r0 in range(0, st.n, rows)]
    lanes = min(LANES, workers, len(chunks))
    team = max(1, workers // lanes)

    def lane(i):
        scratch = combine_scratch(st, rows)
        for r0, r1 in chunks[i::lanes]:
            if tasks.stopped.is_set():
                return
            with limit_openmp(team):                # this thread's OpenMP team
                phis = tensors(r0, r1)
            add_rows(phis, r0, r1, scratch, rows)

    with Tasks(lanes) as tasks:
        tasks.wait([tasks.submit(lane, i) for i in range(lanes)])
    return Z


def lane_rows(st, ground=None):
    """Observer rows per chunk of a lane: LANE_ROWS, fewer where the chunk's
    tables (its three tensors and the combination's scratch, 96 bytes per
    row and column; with a ground the image's tensors and tables, 144 more)
    would pass LANE_BYTES; at least ROW_BLOCK."""
    per_row = (96 if ground is None else 240) * st.n
    return max(ROW_BLOCK, min(LANE_ROWS, LANE_BYTES // per_row))


def feed_segments(st, sources):
    """(segment indices, voltages) of the sources, each (tag, segment number
    from 1) or (tag, segment number, voltage) as nec2c's EX card (voltage 1 V
    when absent). Refuses no source at all, a tag that no wire has, a segment
    outside its wire, two sources on one segment, a voltage that is not
    finite and every source at 0 V."""
    sources = list(sources)
    if not sources:
        raise ValueError("no source: give at least one (tag, segment) to feed, as an EX card")
    feeds, volts = [], []
    for src in sources:
        tag, num = src[0], src[1]
        on_tag = np.flatnonzero(st.tag == tag)
        if len(on_tag) == 0:
            raise ValueError(f"a source is on tag {tag}, which no wire has")
        n = len(on_tag)
        if not isinstance(num, (int, np.integer)) or isinstance(num, bool) or not 1 <= num <= n:
            raise ValueError(f"wire with tag {tag} has its source on segment {num!r}, outside its {n} segments "
                             f"(1 to {n}: segments count from 1, as in NEC-2)")
        seg = st.segment(tag, num)
        if seg in feeds:
            raise ValueError(f"two sources on segment {num} of the wire with tag {tag}")
        feeds.append(seg)
        volts.append(complex(src[2]) if len(src) > 2 else 1.0)
    wire_model.check_voltages(volts, [f"wire with tag {src[0]}" for src in sources])
    return np.array(feeds, dtype=np.int64), np.array(volts, dtype=complex)


def input_impedances(st, Z, sources, overwrite_Z=False):
    """The input impedance V/I of every source (tag, segment number from 1[,
    voltage]), all sources driving: a complex128 array in the order of
    `sources`, I the current at the centre of the source's segment, as nec2c
    prints it per source. overwrite_Z=True factors Z in its own memory
    (destroying it), so that no second matrix of its size is made."""
    feeds, volts = feed_segments(st, sources)
    rhs = np.zeros(st.n, complex)
    rhs[feeds] = -volts / st.length[feeds]        # applied field V/length along each source segment
    alpha = lu_solve(Z, rhs, overwrite=overwrite_Z)
    current = np.zeros(len(feeds), complex)       # A + C of every term on a source segment: its centre current
    where = {int(f): s for s, f in enumerate(feeds)}
    for j, terms in enumerate(st.terms):
        for i, a, b, c in terms:
            if i in where:
                current[where[i]] += alpha[j] * (a + c)
    return volts / current


def input_impedance(st, feed, Z):
    """The input impedance of one 1 V source on segment index `feed`, a complex."""
    return complex(input_impedances(st, Z, [(int(st.tag[feed]), int(st.num[feed]))])[0])


def solve(wires, sources, wavelength=1.0, ground=None):
    """The input impedance V/I of every source on the wires (metres) at
    `wavelength` (metres; the frequency NEC_CVEL / wavelength MHz), as
    input_impedances: a complex128 array, one entry per source in the order of
    `sources`. ground None or ('lossy', eps_r, sigma in S/m). A bad model or
    source is refused with ValueError before the fill (Structure,
    feed_segments). The fill is fill_blocked's on the OpenMP threads of the
    calling thread, and Z is factored in its own memory: the process holds one
    matrix of its size."""
    if not (isinstance(wavelength, (int, float, np.floating)) and 0 < wavelength < math.inf):
        raise ValueError(f"wavelength must be a positive number of metres, got {wavelength!r}")
    st = Structure(wires, NEC_CVEL / wavelength)
    feed_segments(st, sources)                    # refused before the fill
    return input_impedances(st, fill_blocked(st, openmp_threads(), ground), sources, overwrite_Z=True)


# --- geometry builders ----------------------------------------------------------
#
# Sizes, positions and radii are fractions of `wavelength` (m); the wires are in metres.
# A builder refuses a size that is not a positive number, a count that is not a
# whole number of 1 or more, and wires that check_wires would refuse, at once.

def built(wires):
    """The wires, after wire_model.check_wires."""
    wire_model.check_wires([w.p1 for w in wires], [w.p2 for w in wires], [w.n_seg for w in wires],
                           [w.radius for w in wires], tag_names(wires))
    return wires


def dipole(wavelength=1.0, length=0.5, n_seg=21, radius=1e-3, centre=(0.0, 0.0, 0.0), tilt=0.0, tag=1):
    """A straight dipole `length` long about `centre`, along z tilted by `tilt`
    degrees towards x: one wire."""
    wire_model.sizes(wavelength=wavelength, length=length, radius=radius)
    wire_model.counts(n_seg=n_seg)
    half = 0.5 * length * np.array([math.sin(math.radians(tilt)), 0.0, math.cos(math.radians(tilt))])
    c = np.asarray(centre, float)
    return built([Wire(tuple((c - half) * wavelength), tuple((c + half) * wavelength), n_seg, radius * wavelength,
                       tag)])


def inverted_v(wavelength=1.0, arm=0.25, droop=30.0, n_arm=10, radius=1e-3):
    """Two arms `arm` long meeting at the apex at the origin, each `droop`
    degrees below the horizontal: tag 1 from the left tip up to the apex, tag 2
    from the apex down to the right tip (a positive voltage on either drives
    the current the same way round). Its apex segments are (1, n_arm) and (2, 1)."""
    wire_model.sizes(wavelength=wavelength, arm=arm, radius=radius)
    wire_model.counts(n_arm=n_arm)
    dx, dz = arm * math.cos(math.radians(droop)) * wavelength, -arm * math.sin(math.radians(droop)) * wavelength
    a = radius * wavelength
    return built([Wire((-dx, 0.0, dz), (0.0, 0.0, 0.0), n_arm, a, 1),
                  Wire((0.0, 0.0, 0.0), (dx, 0.0, dz), n_arm, a, 2)])


def square_loop(wavelength=1.0, side=0.25, n_side=11, radius=1e-3):
    """A square loop of four wires (tags 1 to 4) joined at its corners, in the
    xz plane; segment 1 of tag 1 touches a corner, segment n_side // 2 + 1 is
    mid-side."""
    wire_model.sizes(wavelength=wavelength, side=side, radius=radius)
    wire_model.counts(n_side=n_side)
    c = [np.array(p, float) * side * wavelength for p in ((0, 0, 0), (1, 0, 0), (1, 0, 1), (0, 0, 1))]
    return built([Wire(tuple(c[i]), tuple(c[(i + 1) % 4]), n_side, radius * wavelength, i + 1) for i in range(4)])


def dipole_grid(wavelength=1.0, side=10, spacing=0.6, length=0.48, n_seg=20, radius=1e-3):
    """side x side parallel dipoles `spacing` apart, tags 10 i + j + 1."""
    wire_model.counts(side=side)
    wire_model.sizes(spacing=spacing)
    return [w for i in range(side) for j in range(side)
            for w in dipole(wavelength, length, n_seg, radius, (spacing * i, spacing * j, 0.0), tag=side * i + j + 1)]


# --- nec2c ---------------------------------------------------------------------

def nec2c_sources(wires, sources, ground=None, freq_mhz=None, kh=True, wavelength=None):
    """(input impedances, FILL seconds) printed by nec2c, or None without it:
    a complex128 array with the impedance of every source (tag, segment number
    from 1[, voltage]) in the order of `sources`, one EX card each.
    The frequency is freq_mhz (default FREQ_MHZ), or NEC_CVEL / wavelength when
    `wavelength` (m) is given. kh: the deck carries `KH 0 0 0 0 1000.`, exact
    integration at every distance (nec2c otherwise approximates the fields of
    distant segments)."""
    exe = shutil.which("nec2c")
    if exe is None:
        return None
    sources = [(src[0], src[1], complex(src[2]) if len(src) > 2 else 1.0) for src in sources]
    lines = ["CM three-term example", "CE"]
    lines += ["GW %d %d %.9g %.9g %.9g %.9g %.9g %.9g %.9g" % ((w.tag, w.n_seg) + tuple(w.p1) + tuple(w.p2)
                                                            + (w.radius,)) for w in wires]
    lines.append("GE %d" % (1 if ground else 0))
    if kh:
        lines.append("KH 0 0 0 0 1000.")
    if ground is not None:
        lines.append("GN 0 0 0 0 %g %g" % ground[1:])
    if wavelength is not None:
        freq_mhz = NEC_CVEL / wavelength
    freq_mhz = FREQ_MHZ if freq_mhz is None else freq_mhz
    lines += ["EX 0 %d %d 0 %.9g %.9g" % (tag, num, v.real, v.imag) for tag, num, v in sources]
    lines += ["FR 0 1 0 0 %.9g 0" % freq_mhz, "XQ", "EN"]
    with tempfile.TemporaryDirectory() as d:
        deck, out = os.path.join(d, "deck.nec"), os.path.join(d, "out.txt")
        with open(deck, "w") as f:
            f.write("\n".join(lines) + "\n")
        subprocess.run([exe, "-i", deck, "-o", out], check=True, capture_output=True, timeout=3600)
        text = open(out).read()
    block = text[text.index("ANTENNA INPUT PARAMETERS"):]
    block = block[:block.index("\n\n")]
    # One row per source: tag, segment counted over all wires from 1, voltage,
    # current, impedance, ...
    rows = {(int(r[0]), int(r[1])): complex(float(r[6]), float(r[7]))
            for r in (line.split() for line in block.splitlines()[3:])}
    first = {}
    for w, f in zip(wires, np.cumsum([0] + [w.n_seg for w in wires])):
        first.setdefault(w.tag, int(f))
    z = np.array([rows[tag, first[tag] + num] for tag, num, _ in sources])
    fill = float(re.search(r"FILL:\s*([-\d.]+)\s*msec", text).group(1)) * 1e-3
    return z, fill


def nec2c(wires, feed_tag, feed_seg, ground=None, freq_mhz=None, kh=True):
    """(input impedance, FILL seconds) of one 1 V source on segment feed_seg
    (from 1) of tag feed_tag printed by nec2c, or None without it."""
    run = nec2c_sources(wires, [(feed_tag, feed_seg)], ground, freq_mhz, kh)
    return None if run is None else (complex(run[0][0]), run[1])


def show(name, z, nec, sources=None):
    """Both in nec2c's print format (five digits per part): z one impedance or
    one per source, nec (impedance or impedances, FILL) or None; with several
    sources one line each, labelled by its tag and segment."""
    z = np.atleast_1d(z)
    theirs = None if nec is None else np.atleast_1d(nec[0])
    for s, value in enumerate(z):
        label = name if len(z) == 1 else f"{name if s == 0 else '':<27s} tag {sources[s][0]} seg {sources[s][1]:<3d}"
        line = f"  {label:<42s} {value.real:.4E} {value.imag:+.4E}j"
        if theirs is not None:
            line += f"   nec2c {theirs[s].real:.4E} {theirs[s].imag:+.4E}j"
        print(line)


def timed(fn, repeat=3):
    """(result, best CPU seconds of the process, best wall seconds)."""
    best_c = best_w = float("inf")
    for _ in range(repeat):
        c0, w0 = time.process_time(), time.perf_counter()
        result = fn()
        best_c, best_w = min(best_c, time.process_time() - c0), min(best_w, time.perf_counter() - w0)
    return result, best_c, best_w


def fill_timing(big, wavelength=1.0):
    """The whole fill of the N = 2000 array on one thread and on all cores
    (the threads the user allows) beside nec2c's FILL for the default deck
    and the deck with KH; returns element 1's input impedance from the
    all-core fill."""
    st = Structure(big, NEC_CVEL / wavelength)
    cores = allowed_threads()       # OMP_NUM_THREADS, OMP_THREAD_LIMIT or the affinity mask where set
    with limit_openmp(1):
        Z, cpu1, wall1 = timed(lambda: fill_blocked(st))
    with limit_openmp(cores):
        Z, cpuN, wallN = timed(lambda: fill_blocked(st, workers=cores))
    load = os.getloadavg()[0]
    z = input_impedance(st, st.segment(1, 10), Z)
    print(f"  module, whole fill (tensors + basis combination), 1 thread:  {cpu1:6.3f} s CPU  {wall1:6.3f} s wall")
    print(f"  module, whole fill, {f'{cores} threads:' if cores > 1 else '1 thread (all allowed):':<40} {cpuN:6.3f} s CPU  "
          f"{wallN:6.3f} s wall")
    show("element 1 of the array (module)", z, None)
    for kh, deck in ((False, "default deck (no KH card)"), (True, "deck with KH 0 0 0 0 1000.")):
        nec = nec2c(big, 1, 10, kh=kh, freq_mhz=NEC_CVEL / wavelength)
        if nec is None:
            print("  nec2c not installed: no FILL to compare with")
            break
        print(f"  nec2c FILL, {deck:<27} (1 thread, CPU): {nec[1]:6.3f} s   Z_in {nec[0].real:.4E} "
              f"{nec[0].imag:+.4E}j")
        print(f"      nec2c FILL / module fill: {nec[1] / cpu1:5.2f}x on one thread (CPU time), "
              f"{nec[1] / wallN:5.2f}x with the module on {cores} thread{'s' if cores > 1 else ''} (wall time)")
    print(f"  (> 1: the module is faster. nec2c always runs on one thread. Load average {load:.1f} during the run:\n"
          f"   when other processes hold cores, the all-core times are upper bounds and their ratios lower\n"
          f"   bounds. Without KH nec2c approximates the fields of distant segments, which moves its Z_in in\n"
          f"   the fourth digit: 1e-4 relative here, 3e-4 at an element in the middle of the array, as on one of\n"
          f"   300 dipoles (N = 6000). The module takes {N_QP_FAR} Gauss nodes for the constant term between wires"
          f" {FAR_RATIO:g} segment\n   lengths apart or more, {N_QP} nearer: the same Z_in to 1e-12.)")
    return z


MB = 2 ** 20
GROUND = ("lossy", 13.0, 0.005)       # the example's lossy ground: eps_r 13, sigma 5 mS/m


def memory_case(n_seg, ground=None, wavelength=1.0):
    """solve() of an array of n_seg / 20 half-wave dipoles of 20 segments
    (dipole_grid; 0.55 wavelength over `ground` when given), fed on element 1,
    in this process: (the process's peak resident memory since it started,
    bytes of Z)."""
    n = n_seg // 20
    wires = dipole_grid(wavelength, side=math.isqrt(n - 1) + 1)[:n]
    if ground is not None:
        up = np.array([0.0, 0.0, 0.55 * wavelength])
        wires = [Wire(tuple(w.p1 + up), tuple(w.p2 + up), w.n_seg, w.radius, w.tag) for w in wires]
    solve(wires, [(1, 10)], wavelength, ground)
    return peak_memory(), 16 * (20 * n) ** 2


def memory_table(seg_counts, out=None):
    """memory_case in a fresh process per case (the whole process's peak
    counts), free space and over ground: its peak beside Z's size and the
    bound 1.3 Z + 100 MB."""
    print("Peak resident memory of the whole process solving a dipole array: MB of 2^20 bytes", file=out)
    print(f"  {'ground':<6} {'segments':>8} {'Z':>7} {'peak':>7} {'1.3 Z + 100':>11} {'peak / Z':>8}", file=out)
    for n_seg in seg_counts:
        for ground in ("free", "lossy"):
            run = subprocess.run([sys.executable, __file__, "--memory-case", str(n_seg), ground], check=True,
                                 capture_output=True, text=True)
            peak, z = map(int, run.stdout.split())
            print(f"  {ground:<6} {n_seg:>8} {z / MB:>7.0f} {peak / MB:>7.0f} {(1.3 * z + 100 * MB) / MB:>11.0f} "
                  f"{peak / z:>8.2f}", file=out, flush=True)


def main():
    print("Three-term collocation (NEC-2's formulation) with _accelerators.sinusoidal_field_tensor, beside nec2c")
    have_nec = shutil.which("nec2c") is not None
    if not have_nec:
        print("nec2c not installed: no NEC-2 comparison")

    lam = NEC_CVEL / FREQ_MHZ            # every case below is built in fractions of it
    print(f"\nFree space at {FREQ_MHZ:g} MHz (wavelength {lam:.4g} m), input impedance [ohm], 1 V on segment 11 "
          "(from 1, as NEC-2) of the wire with tag 1:")
    single = dipole(lam)
    array2 = single + dipole(lam, length=0.52, centre=(0.15, 0.0, 0.0), tag=2)
    for name, wires in (("half-wave dipole, 21 segments", single),
                        ("dipole + parasitic reflector 0.15 wl away", array2)):
        show(name, solve(wires, [(1, 11)], lam), nec2c_sources(wires, [(1, 11)], wavelength=lam))

    print("\nSources on segments at a junction of wires, 1 V each (tag, segment from 1), input impedance V/I of "
          "each [ohm]:")
    vee, loop = inverted_v(lam), square_loop(lam)
    for name, wires, feeds in (("inverted V (arms 30 deg down), both apex segments", vee, [(1, 10), (2, 1)]),
                               ("inverted V, one apex segment", vee, [(1, 10)]),
                               ("square loop 1 wl round, a corner segment", loop, [(1, 1)]),
                               ("square loop 1 wl round, mid-side", loop, [(1, 6)])):
        if len(feeds) > 1:
            print(f"  {name}:")
            name = ""
        show(name, solve(wires, feeds, lam), nec2c_sources(wires, feeds, wavelength=lam), feeds)
    print("  (The B-spline example, examples/wire_antennas.py, differs from nec2c by 1.7 to 8.5 % on such\n"
          "   segments of 25 and 12.5 radii, up to 11.4 % at 6 and 3, more at a sharper bend and 0.5 to 2.5\n"
          "   points more each time the segments halve; such a source moves nec2c's value of the model's other\n"
          "   sources too, as nec2c's admittance matrix is not reciprocal there (7 to 11 %) where the example's\n"
          "   Galerkin one is. NEC-2's own formulation here gives nec2c's digits: the difference is the\n"
          "   discretisation, not the module's integrals. Other regimes where the two part: docs/accuracy.md.)")

    # The adapted case, as a user would edit it: another band, the dipole cut
    # to a half wave there and tilted by 20 degrees, a thicker reflector moved.
    freq = 146.0
    lam_a = NEC_CVEL / freq
    adapted = (dipole(lam_a, tilt=20.0, radius=1e-3)
               + dipole(lam_a, length=0.52, n_seg=25, radius=1.5e-3, centre=(0.2, 0.025, 0.0), tag=2))
    print(f"\nAdapted case: {freq:g} MHz (wavelength {lam_a:.4g} m), the dipole tilted by 20 degrees, a 25-segment "
          "reflector 0.2 wavelength away:")
    show("tilted dipole + reflector", solve(adapted, [(1, 11)], lam_a),
         nec2c_sources(adapted, [(1, 11)], wavelength=lam_a))

    print(f"\nDipole 0.3 wl over lossy ground (eps_r 13, sigma 5 mS/m) at {FREQ_MHZ:g} MHz, "
          "reflection-coefficient image:")
    over = dipole(lam, centre=(0.0, 0.0, 0.55))
    ground = GROUND
    show("vertical dipole (nec2c: GN 0)", solve(over, [(1, 11)], lam, ground),
         nec2c_sources(over, [(1, 11)], ground, wavelength=lam))

    print(f"\nFill of a 10 x 10 array of half-wave dipoles, 20 segments each (N = 2000), {FREQ_MHZ:g} MHz:")
    fill_timing(dipole_grid(lam), lam)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--memory-case"]:         # one case, for memory_table: segments, free or lossy
        print(*memory_case(int(sys.argv[2]), GROUND if sys.argv[3:4] == ["lossy"] else None))
    elif sys.argv[1:2] == ["--memory"]:            # e.g. --memory 4000 6000
        memory_table([int(n) for n in sys.argv[2:]] or [4000])
    else:
        main()
