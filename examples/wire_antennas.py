"""Free-space B-spline Galerkin solve of straight thin wires with _accelerators.

The script plays the host solver's part: it builds the segment tables and the
B-spline basis tables of straight wires, joins wires that share an end point
with junction bases, fills Z window by window (full-kernel moments on a
pair-order ladder for every pair, then the closed-form static moments plus the
regular remainder for the pairs of one wire that lie close, and a graded rule
for the pairs of different wires next to a junction, each window's moment
chunk added into Z by the windowed assembly), applies a 1 V source on a
segment and solves for the input impedance. Wires that touch anywhere but at
shared end points are refused.

It prints: a centre-fed half-wave dipole and a driven dipole beside a parasitic
element for degrees 1 to 3 and several segment counts; wires joined at their
ends (an L, a T, a dipole of two collinear wires beside the one-wire dipole, a
bent dipole of five wires) beside nec2c; an accuracy-per-cost table (per degree
and for nec2c, the first segment count within 0.5 % of the method's own
converged input impedance, and the fill time there); and two cases at N = 2000
segments (an array of 100 half-wave dipoles, one long straight wire) whose fill
is timed on one thread and on all cores beside nec2c's FILL. Adapt it by
changing WAVELENGTH, RADIUS, the wires of each case (wires may meet at their
ends), the degrees and segment counts in main(), or the fill's ladder and
window constants.

Run:  .venv/bin/python examples/wire_antennas.py
"""
import collections
import functools
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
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
    feed: bool = False          # 1 V source on the wire, on its centre segment unless feed_seg says
    feed_seg: int = None        # segment of the source, from 0 at `start`

    def gap(self):
        return self.n_seg // 2 if self.feed_seg is None else self.feed_seg


# --- junctions ---------------------------------------------------------------
#
# Wires that share an end point are joined there; wires are numbered from 1 in
# messages, as the tags of the nec2c deck. A junction of k wires is k wire ends,
# (wire index, 0 for its start or 1 for its end).

def _segment_distance(p0, p1, q0, q1):
    """Closest distance between the straight segments p0-p1 and q0-q1 (arrays of
    shape (..., 3)), and the parameter along p of the closest point."""
    d1, d2, r = p1 - p0, q1 - q0, p0 - q0
    a, e = np.sum(d1 * d1, -1), np.sum(d2 * d2, -1)
    b, c, f = np.sum(d1 * d2, -1), np.sum(d1 * r, -1), np.sum(d2 * r, -1)
    denom = a * e - b * b
    parallel = denom <= 1e-12 * a * e
    s = np.where(parallel, 0.0, np.clip((b * f - c * e) / np.where(parallel, 1.0, denom), 0.0, 1.0))
    t = (b * s + f) / e
    s = np.where(t < 0.0, np.clip(-c / a, 0.0, 1.0), np.where(t > 1.0, np.clip((b - c) / a, 0.0, 1.0), s))
    t = np.clip(t, 0.0, 1.0)
    gap = p0 + s[..., None] * d1 - q0 - t[..., None] * d2
    return np.linalg.norm(gap, axis=-1), s


def _point_distance(p, q0, q1):
    """Distance of the point p from the straight segment q0-q1."""
    d = q1 - q0
    t = np.clip(np.dot(p - q0, d) / np.dot(d, d), 0.0, 1.0)
    return float(np.linalg.norm(p - q0 - t * d))


def find_junctions(wires):
    """The junctions of the wires (lists of wire ends sharing a point, two or
    more), after refusing wires that touch anywhere else: two wires closer than
    the sum of their radii must meet at a shared end point and nowhere else, or
    the current would pass between them where no basis carries it."""
    ends = np.array([[w.start, w.end] for w in wires], dtype=float)           # (n_wires, 2, 3)
    lengths = np.linalg.norm(ends[:, 1] - ends[:, 0], axis=1)
    if np.any(lengths == 0):
        raise ValueError(f"wire {int(np.argmin(lengths)) + 1} has zero length")
    tol = 1e-6 * lengths.min()
    flat = ends.reshape(-1, 3)
    same = np.linalg.norm(flat[:, None] - flat[None, :], axis=2) <= tol
    # Wire ends are joined when they coincide (a chain of coincident ends is one point).
    group = np.arange(len(flat))
    for i in range(len(flat)):
        for j in np.flatnonzero(same[i]):
            gi, gj = group[i], group[j]
            if gi != gj:
                group[group == max(gi, gj)] = min(gi, gj)
    contact = 2 * RADIUS
    iw, jw = np.triu_indices(len(wires), 1)
    dist, along = _segment_distance(ends[iw, 0], ends[iw, 1], ends[jw, 0], ends[jw, 1])
    for a, b, d, s in zip(iw, jw, dist, along):
        shared = [(ea, eb) for ea in (0, 1) for eb in (0, 1) if group[2 * a + ea] == group[2 * b + eb]]
        if shared:
            # Two straight wires from one point touch elsewhere only if they
            # overlap: then the far end of one lies on the other.
            far_a, far_b = 1 - shared[0][0], 1 - shared[0][1]
            d_a = _point_distance(ends[a, far_a], ends[b, 0], ends[b, 1])
            d_b = _point_distance(ends[b, far_b], ends[a, 0], ends[a, 1])
            if len(shared) == 1 and min(d_a, d_b) >= contact:
                continue
            d, s = 0.0, float(far_a)
        elif d >= contact:
            continue
        point = ends[a, 0] + s * (ends[a, 1] - ends[a, 0])
        where = (np.round(point, 6) + 0.0).tolist()            # + 0.0: no negative zeros
        raise ValueError(
            f"wires {a + 1} and {b + 1} touch away from a shared end point (at {where} m, "
            f"{round(float(d), 9):.3g} m apart): only wires that share an end point are joined; "
            "split a wire where another one meets it so that they share an end point there")
    junctions = {}
    for idx, g in enumerate(group):
        junctions.setdefault(int(g), []).append((idx // 2, idx % 2))
    return [members for members in junctions.values() if len(members) > 1]


# --- basis tables ------------------------------------------------------------

@functools.lru_cache(maxsize=64)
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
        # Only B_{i,d} with j + D - d <= i <= j + D are nonzero on [j, j+1): the
        # recursion runs over those alone (the others would add zero polynomials).
        B = {j + D: np.ones(1)}                     # the interval [K[j+D], K[j+D+1]) = [j, j+1)
        zero = np.zeros(1)
        for d in range(1, D + 1):
            nxt = {}
            for i in range(j + D - d, j + D + 1):
                acc = np.zeros(1)
                if K[i + d] > K[i]:                 # (x - K_i) / (K_{i+d} - K_i) B_{i,d-1}
                    acc = P.polyadd(acc, P.polymul([j - K[i], 1.0], B.get(i, zero)) / (K[i + d] - K[i]))
                if K[i + d + 1] > K[i + 1]:         # (K_{i+d+1} - x) / (K_{i+d+1} - K_{i+1}) B_{i+1,d-1}
                    acc = P.polyadd(acc, P.polymul([K[i + d + 1] - j, -1.0], B.get(i + 1, zero))
                                    / (K[i + d + 1] - K[i + 1]))
                nxt[i] = acc
            B = nxt
        for i, c in B.items():
            pieces[i, j, :len(c)] = c
    return pieces


def basis_tables(wires, degree, junctions=None):
    """support_seg (n_basis, D+1) and polys (n_basis, D+1, D+1): first every
    wire's clamped B-splines less the first and last (the two that do not
    vanish at the wire ends), then the junction bases (junction_bases); the
    coefficients in powers of the arc length u from each segment's first end.
    A basis next to a wire end spans fewer than D+1 segments: its missing wings
    carry zero coefficients on a valid segment."""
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
    if junctions is None:
        junctions = find_junctions(wires)
    j_support, j_polys = junction_bases(wires, degree, junctions)
    support = np.array(support, dtype=np.int64).reshape(-1, degree + 1)
    polys = np.array(polys).reshape(-1, degree + 1, degree + 1)
    return np.concatenate([support, j_support]), np.concatenate([polys, j_polys])


def junction_bases(wires, degree, junctions):
    """The bases that carry current through the junctions: at a junction of k
    wires, k - 1 of them, each taking a unit current out of the junction's first
    wire into one of the others. A basis has two wings, one on the end segment
    of each of its two wires, each the clamped B-spline that is 1 at the wire's
    end and vanishes with D - 1 derivatives one segment in, (1 - t)^D at a
    start or t^D at an end (t = u / h); its other D - 1 wings are zero.

    Signs: a basis current is the coefficient times the segment tangent, which
    points away from the junction at a wire's start and into it at an end. The
    current leaving the junction along a wire is s * value with s = +1 at a
    start and -1 at an end; the first wire's wing takes the value -s (one unit
    in), the other's +s (one unit out), so the currents at the junction sum to
    zero. Kirchhoff's law holds at the point, so the charge, the derivative
    along each wire, has no point charge at the junction and the combine's
    charge term (the derivatives of the wings alone) is the whole charge."""
    first = np.cumsum([0] + [w.n_seg for w in wires])
    support, polys = [], []
    for members in junctions:
        wings = []
        for iw, e in members:
            w = wires[iw]
            h = np.linalg.norm(w.end - w.start) / w.n_seg
            pieces = clamped_bspline_pieces(w.n_seg, degree)
            seg = first[iw] + (0 if e == 0 else w.n_seg - 1)
            poly = (pieces[0, 0] if e == 0 else pieces[-1, -1]) * h ** -np.arange(degree + 1)
            wings.append((seg, poly, 1.0 if e == 0 else -1.0))
        (seg0, poly0, s0) = wings[0]
        for seg, poly, s in wings[1:]:
            sup = np.full(degree + 1, seg0, dtype=np.int64)
            sup[1] = seg
            coeffs = np.zeros((degree + 1, degree + 1))
            coeffs[0], coeffs[1] = -s0 * poly0, s * poly
            support.append(sup)
            polys.append(coeffs)
    return (np.array(support, dtype=np.int64).reshape(-1, degree + 1),
            np.array(polys).reshape(-1, degree + 1, degree + 1))


def feed_vector(wires, degree, support, polys, seg_l, seg_r):
    """Excitation of a 1 V source on the centre segment of each fed wire, as
    NEC-2 models it (an applied field V/h along that segment): entry m is the
    mean of basis m over the segment, (1/h) * integral of its polynomial."""
    b = np.zeros(len(support))
    first = np.cumsum([0] + [w.n_seg for w in wires])
    for iw, w in enumerate(wires):
        if not w.feed:
            continue
        gap = first[iw] + w.gap()
        h = np.linalg.norm(seg_r[gap] - seg_l[gap])
        mean_powers = h ** np.arange(degree + 1) / np.arange(1, degree + 2)
        for m, a in zip(*np.nonzero(support == gap)):
            b[m] += polys[m, a] @ mean_powers
    return b


# --- the fill ------------------------------------------------------------------
#
# The fill streams Z window by window, as a careful host does: the moment
# tensor J is never held whole (for N = 2000 segments and degree 3 it would
# take 1 GB), only one chunk of WINDOW x WINDOW segment pairs at a time, which
# the windowed assembly adds into Z. In each chunk:
#   * every pair takes the full-kernel moments on a pair-order ladder: 8 Gauss
#     points per segment for neighbours, fewer for distant pairs, whose kernel
#     is smooth over both segments;
#   * pairs of one wire up to NEAR segments apart are then replaced by the
#     closed-form static moments (one Toeplitz table per distinct wire, 2n - 1
#     entries) plus the regular remainder, computed CHUNK observer segments at
#     a time on the windowed same-edge entry, so that its distance table stays
#     small; a chunk's block depends only on its offsets, and is computed once
#     for all the chunks and identical wires that share them.

LADDER_N_QP = (8, 4, 2)           # Gauss points per segment of each tier
LADDER_RATIO = (0.0, 3.0, 10.0)   # centre distance / longer segment length where a tier starts
NEAR = 4                          # same-wire pairs up to NEAR segments apart: static + remainder
# Segments per window of the streamed fill. A D = 3 chunk of 256 x 256 pairs
# takes 17 MB, under glibc's largest mmap threshold (32 MB): each window's
# chunk reuses the memory the last one freed instead of faulting in fresh
# pages (a 512 window, 67 MB, costs a third more time on one thread).
WINDOW = 256
CHUNK = 16                        # observer segments per same-edge remainder call


def gauss01(n):
    x, w = np.polynomial.legendre.leggauss(n)
    return 0.5 * (x + 1.0), 0.5 * w


def pair_ladder():
    rules = [gauss01(n) for n in LADDER_N_QP]
    return (np.concatenate([t for t, _ in rules]), np.concatenate([w for _, w in rules]),
            np.array(LADDER_N_QP, dtype=np.int64), np.array(LADDER_RATIO))


def segment_tables(wires):
    seg_l, seg_r, owner = [], [], []
    for iw, w in enumerate(wires):
        t = np.linspace(0.0, 1.0, w.n_seg + 1)[:, None]
        pts = w.start + t * (w.end - w.start)
        seg_l.append(pts[:-1])
        seg_r.append(pts[1:])
        owner += [iw] * w.n_seg
    return np.vstack(seg_l), np.vstack(seg_r), np.array(owner)


class SameEdge:
    """One straight wire's same-edge moments: the static Toeplitz table and the
    node weights of the regular remainder (every segment of the wire alike)."""

    def __init__(self, wire, degree):
        self.n = wire.n_seg
        self.h = np.linalg.norm(wire.end - wire.start) / wire.n_seg
        self.table = acc.seg_seg_static_moments_bspline_uniform_table(self.h, RADIUS, self.n, degree)
        self.t, w = gauss01(N_QP)
        u = self.t * self.h
        self.wu = np.stack([(w * self.h) * u ** p for p in range(degree + 1)])       # (n_d, n_qp)

    def block(self, i, j, k):
        """J (n_d, n_d, len(i), len(j)) of the wire's segments i x j (counted from
        its start). The node distances are formed from the segment offsets, so
        that the block depends on j - i alone, bit for bit: every stretch of a
        wire with one offset pattern shares one block."""
        di = (i[:, None] - j[None, :]).astype(float)
        dz = (di[:, None, :, None] + (self.t[:, None] - self.t[None, :])[None, :, None, :]) * self.h
        R = np.sqrt(np.square(dz) + RADIUS ** 2).reshape(len(i) * N_QP, len(j) * N_QP)
        wu_row = np.ascontiguousarray(np.broadcast_to(self.wu[:, None, :], (len(self.wu), len(i), N_QP)))
        wu_col = np.ascontiguousarray(np.broadcast_to(self.wu[:, None, :], (len(self.wu), len(j), N_QP)))
        reg = acc.seg_seg_reg_moments_bspline_swept_window(R, wu_row, wu_col, np.array([k]))[0]
        return self.table[:, :, (self.n - 1) + j[None, :] - i[:, None]] + reg


def graded01(levels=4, ratio=0.2, n=6):
    """A composite Gauss rule on [0, 1] whose panels shrink geometrically towards
    both ends (smallest panel 0.5 * ratio**levels): two segments that touch at a
    junction have a kernel peaked within the wire radius of their shared end,
    which a plain rule of a few points does not resolve."""
    half = 0.5 * ratio ** np.arange(levels, -1, -1.0)
    cuts = np.r_[0.0, half, 1.0 - half[-2::-1], 1.0]
    x, w = np.polynomial.legendre.leggauss(n)
    lo, hi = cuts[:-1, None], cuts[1:, None]
    return (lo + 0.5 * (x + 1) * (hi - lo)).ravel(), (0.5 * w * (hi - lo)).ravel()


def junction_pairs(wires, junctions, degree, k, seg_l, seg_r):
    """Moments of the pairs of different wires that meet at a junction, up to
    NEAR segments from it on each wire, on the graded rule: (observer segments,
    source segments, J of shape (D+1, D+1, n_pairs))."""
    first = np.cumsum([0] + [w.n_seg for w in wires])
    t, w = graded01()
    obs, src = [], []
    for members in junctions:
        near = [np.arange(first[iw], first[iw] + min(NEAR + 1, wires[iw].n_seg)) if e == 0 else
                np.arange(first[iw + 1] - min(NEAR + 1, wires[iw].n_seg), first[iw + 1]) for iw, e in members]
        for a, sa in enumerate(near):
            for b, sb in enumerate(near):
                if members[a][0] != members[b][0]:
                    obs.append(np.repeat(sa, len(sb)))
                    src.append(np.tile(sb, len(sa)))
    if not obs:
        return np.zeros(0, np.int64), np.zeros(0, np.int64), np.zeros((degree + 1, degree + 1, 0), complex)
    # One pair of segments may meet at two junctions (two wires joined at both ends).
    pairs = np.unique(np.stack([np.concatenate(obs), np.concatenate(src)]), axis=1)
    J = np.empty((degree + 1, degree + 1, pairs.shape[1]), complex)
    for i in np.unique(pairs[0]):
        cols = np.flatnonzero(pairs[0] == i)
        J[:, :, cols] = acc.seg_seg_full_moments_bspline(seg_l[i:i + 1], seg_r[i:i + 1], seg_l[pairs[1, cols]],
                                                         seg_r[pairs[1, cols]], RADIUS ** 2, k, degree, t, w)[:, :, 0]
    return pairs[0], pairs[1], J


def same_edges(wires, degree):
    """One SameEdge per wire; wires of one segment count, segment length and
    degree share one (an array of identical dipoles builds one table, not one
    per element)."""
    shared, edges = {}, []
    for w, f in zip(wires, np.cumsum([0] + [w.n_seg for w in wires])):
        h = np.linalg.norm(w.end - w.start) / w.n_seg
        key = (w.n_seg, h)
        if key not in shared:
            shared[key] = SameEdge(w, degree)
        edges.append((int(f), shared[key]))
    return edges


# Bases per tile of the mirrored add. On one thread the size hardly matters (64
# to 512 within 15 %); threads sharing the tiles need few, large adds, since each
# one takes NumPy's interpreter lock, and more than MIRROR_WORKERS of them only
# contend for memory bandwidth (10 ms against 24 ms on one thread at N = 2100).
TILE = 256
MIRROR_WORKERS = 4


def add_mirror(Z, Z_off, touched, workers=1):
    """Z += Z_off, then Z += Z_off.T, tile by tile over the tiles of Z_off that
    the windows touched (touched[a, b] for the rows of tile a and columns of
    tile b: the window pairs I < J leave about half of Z_off zero, and adding
    its untouched tiles would change no value); every entry takes the two sums
    in that order. Each pair of tiles writes its own two tiles of Z, so workers
    threads share the pairs (NumPy releases the interpreter lock for the adds)."""
    n = len(Z)
    pairs = list(zip(*np.nonzero(np.triu(touched | touched.T))))

    def add(share):
        for a, b in share:
            ra, rb = slice(a * TILE, min(n, (a + 1) * TILE)), slice(b * TILE, min(n, (b + 1) * TILE))
            upper, lower = Z_off[ra, rb], Z_off[rb, ra]
            if touched[a, b]:
                Z[ra, rb] += upper
            if touched[b, a]:
                Z[ra, rb] += lower.T
            if a != b:
                if touched[b, a]:
                    Z[rb, ra] += lower
                if touched[a, b]:
                    Z[rb, ra] += upper.T

    workers = min(workers, MIRROR_WORKERS)
    if workers <= 1:
        add(pairs)
    else:
        with ThreadPoolExecutor(workers) as pool:
            list(pool.map(add, [pairs[t::workers] for t in range(workers)]))


def fill_Z(wires, degree, k, omega, seg_l, seg_r, support, polys, tangents, junctions=(), workers=1):
    n_seg, n_basis = len(seg_l), len(support)
    Z = np.zeros((n_basis, n_basis), complex)
    ladder = pair_ladder()
    edges = same_edges(wires, degree)
    j_obs, j_src, j_J = junction_pairs(wires, junctions, degree, k, seg_l, seg_r)
    cuts = list(range(0, n_seg, WINDOW)) + [n_seg]
    windows = list(zip(cuts[:-1], cuts[1:]))
    # The bases with a wing in each window: the rows and columns it adds to.
    touching = [np.flatnonzero(np.any((support >= a) & (support < b), axis=1)).astype(np.int64)
                for a, b in windows]
    # Z is symmetric (a Galerkin matrix of a symmetric kernel, every pair and its
    # mirror on one rule): the window pair (J, I) adds the transpose of what
    # (I, J) adds, so only I <= J is computed, the pairs I < J into a second
    # matrix that is added with its transpose at the end. np.zeros leaves its
    # pages unwritten until a window adds to them.
    Z_off = np.zeros(Z.shape, complex) if len(windows) > 1 else None
    n_tiles = -(-n_basis // TILE)
    touched = np.zeros((n_tiles, n_tiles), bool)
    # Same-edge blocks by the offsets of their columns from their rows: the
    # chunks of a long wire and identical wires reuse them.
    blocks = {}
    for w, ((i0, i1), rows) in enumerate(zip(windows, touching)):
        in_rows = [(f, e) for f, e in edges if f < i1 and f + e.n > i0]
        for (j0, j1), cols in zip(windows[w:], touching[w:]):
            Jc = acc.seg_seg_full_moments_bspline_tiered(
                seg_l[i0:i1], seg_r[i0:i1], seg_l[j0:j1], seg_r[j0:j1], RADIUS ** 2, k, degree, *ladder)
            for f, e in [(f, e) for f, e in in_rows if f < j1 and f + e.n > j0]:
                lo, hi = max(i0, f), min(i1, f + e.n)
                for r0 in range(lo, hi, CHUNK):
                    r1 = min(r0 + CHUNK, hi)
                    c0, c1 = max(r0 - NEAR, j0, f), min(r1 + NEAR, j1, f + e.n)
                    if c0 < c1:
                        # Exactly the pairs up to NEAR apart, so that (i, j) and (j, i) take one rule.
                        key = (id(e), r1 - r0, c0 - r0, c1 - r0)
                        if key not in blocks:
                            ri, cj = np.arange(r1 - r0), np.arange(c0 - r0, c1 - r0)
                            near = np.abs(ri[:, None] - cj[None, :]) <= NEAR
                            blocks[key] = near, e.block(ri, cj, k)
                        near, block = blocks[key]
                        view = Jc[:, :, r0 - i0:r1 - i0, c0 - j0:c1 - j0]
                        view[:, :, near] = block[:, :, near]
            if len(j_obs):
                inside = (j_obs >= i0) & (j_obs < i1) & (j_src >= j0) & (j_src < j1)
                Jc[:, :, j_obs[inside] - i0, j_src[inside] - j0] = j_J[:, :, inside]
            acc.assemble_Z_bspline_windowed(Jc, support, polys, tangents, rows, cols, i0, i1, j0, j1,
                                            omega, EPS0, MU0, Z if i0 == j0 else Z_off)
            if i0 != j0:
                touched[np.ix_(np.unique(rows // TILE), np.unique(cols // TILE))] = True
    if Z_off is not None:
        add_mirror(Z, Z_off, touched, workers)
    return Z


def enrichment_blocks(wires, degree, junctions, k, omega, seg_l, seg_r, tangents, support, polys):
    """The module's singular enrichment at junctions of three or more wires: on
    each wire's end segment there one function u log u - P(u) (u the normalised
    distance from the junction, P its L2 projection on the polynomials of the
    degree, which keeps it orthogonal to the B-spline pieces there), coupled to
    the B-spline bases by assemble_Z_enrich."""
    first = np.cumsum([0] + [w.n_seg for w in wires])
    spec_seg, spec_origin = [], []
    for members in junctions:
        if len(members) >= 3:
            for iw, e in members:
                spec_seg.append(first[iw] if e == 0 else first[iw + 1] - 1)
                spec_origin.append(e)
    # P: the Gram system of the monomials on [0, 1] against x log x
    # (integral of x^(p+1) log x = -1 / (p + 2)^2).
    p = np.arange(degree + 1)
    proj = np.linalg.solve(1.0 / (p[:, None] + p[None, :] + 1), -1.0 / (p + 2.0) ** 2)
    t, w = graded01()
    h = np.linalg.norm(seg_r - seg_l, axis=1)
    return acc.assemble_Z_enrich(np.array(spec_seg, np.int64), np.array(spec_origin, np.int64), seg_l, seg_r, h,
                                 tangents, support, polys, RADIUS ** 2, k, omega, EPS0, MU0, t, w, proj)


Solution = collections.namedtuple("Solution", "z_in fill solve Z fill_cpu")


def solve(wires, degree, enrich=False, workers=1):
    """Input impedance of the first fed wire, fill and solve wall times, Z and
    the fill's CPU time (all threads). enrich adds the enrichment functions at
    junctions of three or more wires (their rows and columns after Z's);
    workers threads share the host's own NumPy work of the fill."""
    omega = 2 * math.pi * C0 / WAVELENGTH
    k = 2 * math.pi / WAVELENGTH
    seg_l, seg_r, owner = segment_tables(wires)
    tangents = (seg_r - seg_l) / np.linalg.norm(seg_r - seg_l, axis=1)[:, None]
    junctions = find_junctions(wires)
    support, polys = basis_tables(wires, degree, junctions)

    c0, t0 = time.process_time(), time.perf_counter()
    Z = fill_Z(wires, degree, k, omega, seg_l, seg_r, support, polys, tangents, junctions, workers)
    if enrich:
        Z_pe, Z_ep, Z_ee = enrichment_blocks(wires, degree, junctions, k, omega, seg_l, seg_r, tangents,
                                             support, polys)
        Z = np.block([[Z, Z_pe], [Z_ep, Z_ee]])
    c1, t1 = time.process_time(), time.perf_counter()
    # 1 V on the gap segment; the gap current is the current's mean over it.
    # (The feeds sit away from the enrichment's segments: their rows take no source.)
    b = feed_vector(wires, degree, support, polys, seg_l, seg_r)
    b = np.r_[b, np.zeros(len(Z) - len(b))]
    current = np.linalg.solve(Z, b)
    z_in = 1.0 / (b @ current)
    t2 = time.perf_counter()
    return Solution(z_in, t1 - t0, t2 - t1, Z, c1 - c0)


# --- the NEC-2 peer ------------------------------------------------------------------

def nec2c_run(wires):
    """(input impedance of the first fed wire, fill seconds, factor seconds) from
    the NEC-2 program nec2c as it reports them, or None when it is absent."""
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
            lines.append("EX 0 %d %d 0 1.0 0.0" % (tag, w.gap() + 1))
    lines += ["FR 0 1 0 0 %.9g 0" % (C0 / WAVELENGTH / 1e6), "XQ", "EN"]
    with tempfile.TemporaryDirectory() as tmp:
        deck, out = os.path.join(tmp, "in.nec"), os.path.join(tmp, "out.txt")
        with open(deck, "w") as f:
            f.write("\n".join(lines) + "\n")
        subprocess.run([exe, "-i", deck, "-o", out], check=True, capture_output=True, timeout=600)
        text = open(out).read()
    block = text[text.index("ANTENNA INPUT PARAMETERS"):]
    row = re.search(r"^\s*\d+\s+\d+\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)", block, re.M)
    timing = re.search(r"FILL:\s*(\d+)\s*msec\s+FACTOR:\s*(\d+)\s*msec", text)
    fill, factor = (int(timing.group(1)) * 1e-3, int(timing.group(2)) * 1e-3) if timing else (None, None)
    return complex(float(row.group(5)), float(row.group(6))), fill, factor


def nec2c_input_impedance(wires):
    """Input impedance from nec2c, or None when it is absent."""
    run = nec2c_run(wires)
    return None if run is None else run[0]


# --- the two cases -----------------------------------------------------------------------

def dipole(n_seg, length=0.5 * WAVELENGTH):
    return [Wire(np.array([0.0, 0.0, -length / 2]), np.array([0.0, 0.0, length / 2]), n_seg, True)]


def dipole_with_parasite(n_seg, spacing=0.25 * WAVELENGTH):
    driven = 0.5 * WAVELENGTH
    parasite = 0.52 * WAVELENGTH
    return [Wire(np.array([0.0, 0.0, -driven / 2]), np.array([0.0, 0.0, driven / 2]), n_seg, True),
            Wire(np.array([spacing, 0.0, -parasite / 2]), np.array([spacing, 0.0, parasite / 2]), n_seg)]


def wire(a, b, seg_length, **kw):
    """A wire from a to b cut into segments of about seg_length."""
    a, b = np.asarray(a, float), np.asarray(b, float)
    return Wire(a, b, max(1, round(np.linalg.norm(b - a) / seg_length)), **kw)


def l_antenna(seg_length, feed="corner"):
    """Two quarter-wave wires at a right angle, fed on the corner segment of the
    vertical arm, on the next one ("next") or in its middle ("middle")."""
    q = 0.25 * WAVELENGTH
    up = wire((0, 0, q), (0, 0, 0), seg_length, feed=True)
    up.feed_seg = {"corner": up.n_seg - 1, "next": up.n_seg - 2, "middle": None}[feed]
    return [up, wire((0, 0, 0), (q, 0, 0), seg_length)]


def t_antenna(seg_length):
    """A fed quarter-wave wire below two quarter-wave arms: three wires at one point."""
    q = 0.25 * WAVELENGTH
    return [wire((0, 0, -q), (0, 0, 0), seg_length, feed=True), wire((0, 0, 0), (-q, 0, 0), seg_length),
            wire((0, 0, 0), (q, 0, 0), seg_length)]


def split_dipole(seg_length, split=True):
    """A centre-fed half-wave dipole (an odd number of segments) as two
    collinear wires joined a quarter of its length above the centre;
    split=False: the same dipole as one wire."""
    q = 0.25 * WAVELENGTH
    n = round(2 * q / seg_length) | 1
    if not split:
        return [Wire(np.array([0, 0, -q]), np.array([0, 0, q]), n, True)]
    cut = n // 2 + (n + 2) // 4                    # segments below the joint
    joint = np.array([0, 0, -q + 2 * q * cut / n])
    return [Wire(np.array([0, 0, -q]), joint, cut, True, n // 2), Wire(joint, np.array([0, 0, q]), n - cut)]


def bent_dipole(seg_length):
    """A dipole bent down at both sides: a short fed centre wire, two sloping
    wires and two drooping ends, five wires in a chain."""
    pts = [(-0.16, 0, -0.14), (-0.16, 0, -0.06), (-0.06, 0, 0), (0.06, 0, 0), (0.16, 0, -0.06), (0.16, 0, -0.14)]
    wires = [wire(a, b, seg_length) for a, b in zip(pts[:-1], pts[1:])]
    wires[2].feed = True
    wires[2].n_seg |= 1                              # odd: a centre segment for the feed
    return wires


def junction_cases(seg_lengths=(0.025, 0.0125), out=sys.stdout):
    """Wires joined at their ends, D = 1 and 3, beside nec2c."""
    print(f"\nWires joined at shared end points (radius {RADIUS} m; one junction basis per wire beyond the first "
          "at each junction)", file=out)
    print(f"  {'case':<40} {'segments':>8} {'D = 1 Z_in [ohm]':>22} {'D = 3 Z_in [ohm]':>22} "
          f"{'nec2c Z_in [ohm]':>22} {'D = 3 - nec2c':>13}", file=out)
    cases = [("L, fed on the corner segment", l_antenna),
             ("L, fed one segment from the corner", lambda h: l_antenna(h, feed="next")),
             ("L, fed in the middle of the vertical arm", lambda h: l_antenna(h, feed="middle")),
             ("T, three wires at one point", t_antenna),
             ("dipole as two collinear wires", split_dipole),
             ("the same dipole as one wire", lambda h: split_dipole(h, split=False)),
             ("bent dipole, five wires", bent_dipole)]
    for name, build in cases:
        for h in seg_lengths:
            wires = build(h * WAVELENGTH)
            z1, z3 = solve(wires, 1).z_in, solve(wires, 3).z_in
            z_nec = nec2c_input_impedance(wires)
            cols = (f"{z_nec.real:>10.2f} {z_nec.imag:>+10.2f}j {100 * abs(z3 - z_nec) / abs(z_nec):>12.1f}%"
                    if z_nec is not None else f"{'-':>22} {'-':>13}")
            print(f"  {name:<40} {sum(w.n_seg for w in wires):>8} {z1.real:>10.2f} {z1.imag:>+10.2f}j "
                  f"{z3.real:>10.2f} {z3.imag:>+10.2f}j {cols}", file=out)
    wires = t_antenna(seg_lengths[0] * WAVELENGTH)
    z_plain, z_enr = solve(wires, 3).z_in, solve(wires, 3, enrich=True).z_in
    moved = 100 * abs(z_enr - z_plain) / abs(z_plain)
    print(f"""\
  The dipole of two wires is the one-wire dipole (to 1e-5: the moments across the joint come from a
  graded Gauss rule, not the closed form; at D >= 2 the two-wire basis is only continuous at the
  joint and holds D - 1 functions more, which take no current here; fed next to the joint they would
  bend the current at the gap's edge and move Z_in by 0.2 % at D = 3).
  The L agrees with nec2c as the straight dipole does unless the source segment itself touches the
  bend: as the gap nears the corner both values fall, but on the corner segment nec2c's jumps back
  up (above its value with the gap one segment away) and grows as the segments shrink, where this one
  keeps falling gently and hardly moves with the segment count. The current on that segment is where
  the two discretisations differ most: in NEC-2 it is shaped by the junction's charge condition and
  the field is matched at the segment centre, here it is the junction basis tested over the whole gap.
  The module's singular enrichment (assemble_Z_enrich, u log u at the T's junction) moves the T's
  D = 3 input impedance by {moved:.2f} %, well below the change from one segment count to the next:
  it does not pay here and is not used.""", file=out)


def run_case(title, build, seg_counts, degrees=(1, 2, 3), nec_segments=None, out=sys.stdout):
    print(f"\n{title}  (wavelength {WAVELENGTH} m, radius {RADIUS} m)", file=out)
    print(f"  {'degree':>6} {'segments':>8} {'basis':>6} {'Z_in [ohm]':>22} {'fill [ms]':>10} {'solve [ms]':>10}",
          file=out)
    results = {}
    for degree in degrees:
        for n in seg_counts:
            wires = build(n)
            z_in, t_fill, t_solve, Z, _ = solve(wires, degree)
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


def long_wire(n_seg=2000, seg_length=0.01 * WAVELENGTH):
    """One straight centre-fed wire of n_seg segments (20 wavelengths at the default)."""
    half = 0.5 * n_seg * seg_length
    return [Wire(np.array([0.0, 0.0, -half]), np.array([0.0, 0.0, half]), n_seg, True)]


def dipole_array(n_dipoles=100, n_seg=20, spacing=0.5 * WAVELENGTH):
    """A square grid of parallel half-wave dipoles, the one nearest the centre fed."""
    side = int(math.ceil(math.sqrt(n_dipoles)))
    wires = []
    for d in range(n_dipoles):
        x, y = (d % side) * spacing, (d // side) * spacing
        wires.append(Wire(np.array([x, y, -0.25 * WAVELENGTH]), np.array([x, y, 0.25 * WAVELENGTH]), n_seg))
    centre = (side // 2) * side + side // 2
    wires[min(centre, n_dipoles - 1)].feed = True
    return wires


def accuracy_per_cost(seg_counts=(5, 7, 9, 11, 15, 21, 31, 41, 61, 81, 101, 121, 161, 201), reference=241,
                      out=sys.stdout):
    """For each degree and for nec2c: the first segment count whose input
    impedance is within 0.5 % of the method's own value at `reference`
    segments, and the fill time there."""
    print(f"\nAccuracy per cost, half-wave dipole: first segment count within 0.5 % of the method's own "
          f"value at {reference} segments", file=out)
    print(f"  {'method':>8} {'converged Z_in [ohm]':>22} {'segments':>8} {'Z_in there [ohm]':>22} "
          f"{'fill [ms]':>10}", file=out)
    methods = [(f"D = {d}", lambda n, d=d: solve(dipole(n), d)[:2]) for d in (1, 2, 3)]
    if shutil.which("nec2c"):
        methods.append(("nec2c", lambda n: nec2c_run(dipole(n))[:2]))
    for name, run in methods:
        z_ref = run(reference)[0]
        for n in seg_counts:
            z, t_fill = run(n)
            if abs(z - z_ref) <= 0.005 * abs(z_ref):
                break
        else:
            n, z, t_fill = reference, z_ref, run(reference)[1]
        # nec2c reports whole milliseconds.
        fill = f"{'-':>10}" if t_fill is None else f"{'< 1':>10}" if t_fill == 0 else f"{1e3 * t_fill:10.1f}"
        print(f"  {name:>8} {z_ref.real:>10.2f} {z_ref.imag:>+10.2f}j {n:>8} {z.real:>10.2f} {z.imag:>+10.2f}j "
              f"{fill}", file=out)


def large_cases(out=sys.stdout):
    """Fill at N = 2000 segments, on one thread and on all cores, beside nec2c's FILL."""
    from threadpoolctl import threadpool_limits
    cores = len(os.sched_getaffinity(0))
    print(f"""
Large cases, N = 2000 segments. The fill's CPU time on one thread (module and nec2c alike) and the
module's wall time on all {cores} cores (nec2c runs on one thread only); times in seconds, the ratios
nec2c FILL / module fill (> 1: the module is faster).""", file=out)
    print(f"  {'':<40} {'':>6} {'':>6} {'':>22} {'1 thread':>9} {'':>6} {'all cores':>17}", file=out)
    print(f"  {'case':<40} {'degree':>6} {'basis':>6} {'Z_in [ohm]':>22} {'CPU':>9} {'ratio':>6} "
          f"{'wall':>9} {'CPU':>7} {'ratio':>6}", file=out)
    cases = [("100 half-wave dipoles x 20 segments", dipole_array()),
             ("straight wire, 2000 segments of 0.01 wl", long_wire())]
    loads, gaps = [], {}
    for title, wires in cases:
        nec = nec2c_run(wires)
        nec_fill = nec[1] if nec and nec[1] else None
        for degree in (1, 3):
            # Best of three: the first fills of a process pay one-time costs
            # (0.3-0.5 s at N = 2000) that are no part of a fill.
            with threadpool_limits(1):
                one = min((solve(wires, degree) for _ in range(3)), key=lambda r: r.fill_cpu)
            loads.append(os.getloadavg()[0])
            with threadpool_limits(cores):
                full = min((solve(wires, degree, workers=cores) for _ in range(2)), key=lambda r: r.fill)
            loads.append(os.getloadavg()[0])
            z_in, n_basis = full.z_in, full.Z.shape[0]
            ratios = (f"{nec_fill / one.fill_cpu:>5.2f}x", f"{nec_fill / full.fill:>5.2f}x") if nec_fill else ("-", "-")
            print(f"  {title:<40} {degree:>6} {n_basis:>6} {z_in.real:>10.2f} {z_in.imag:>+10.2f}j "
                  f"{one.fill_cpu:>9.3f} {ratios[0]:>6} {full.fill:>9.3f} {full.fill_cpu:>7.2f} {ratios[1]:>6}",
                  file=out)
            if nec:
                gaps[title, degree] = abs(z_in - nec[0]) / abs(nec[0])
        if nec:
            print(f"  {title:<40} {'nec2c':>6} {'':>6} {nec[0].real:>10.2f} {nec[0].imag:>+10.2f}j "
                  f"{nec[1]:>9.3f}   (nec2c's FILL, one thread)", file=out)
    print(f"  Load average during the runs: {min(loads):.1f} to {max(loads):.1f} on {os.cpu_count()} cores: "
          "when other processes hold\n  cores, the all-core times are upper bounds and their ratios lower bounds.",
          file=out)
    title = cases[0][0]
    if (title, 1) in gaps:
        print(f"""\
  On the array (20 segments per element) D = 1 is {100 * gaps[title, 1]:.0f} % from nec2c and D = 3 \
{100 * gaps[title, 3]:.1f} %: as
  the accuracy table above shows, D = 1 (piecewise-linear current) needs several times the segments of
  D = 3 for the same accuracy, and 20 segments per half wave leave it far from converged.""", file=out)


def main():
    print("Free-space B-spline Galerkin solves of thin wires with _accelerators, beside nec2c (NEC-2)")
    print("Columns: degree is the degree D of the B-splines that carry the current (1 piecewise linear, 3 cubic);\n"
          "basis is the number of basis functions, the order of Z. Z_in: input impedance at the 1 V source.")
    run_case("Centre-fed half-wave dipole", dipole, seg_counts=(11, 21, 41, 81))
    run_case("Driven half-wave dipole with a parasitic element 0.25 wavelength away",
             dipole_with_parasite, seg_counts=(11, 21, 41, 81))
    junction_cases()
    accuracy_per_cost()
    large_cases()


if __name__ == "__main__":
    main()
