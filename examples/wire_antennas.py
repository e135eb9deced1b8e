"""Free-space B-spline Galerkin solve of straight thin wires with _accelerators.

The script plays the host solver's part: it builds the segment tables and the
B-spline basis tables of straight wires, joins wires that share an end point
with junction bases, fills Z block by block (full-kernel moments on a
pair-order ladder for every pair, then the closed-form static moments plus the
regular remainder for the pairs of one wire that lie close, and a graded rule
for the pairs of different wires next to a junction, each block's moment
chunk added into Z by the windowed assembly; only the blocks above the
diagonal, Z then taking its own transpose in place; on several threads
larger blocks, with Z's first touch and its transpose on threads beside the
module's calls, for the same Z to rounding), applies delta-gap
sources (any number, one per fed wire, each with its own voltage) and solves
for the input impedance V/I of every source (LAPACK's LU, in Z's own memory
if asked). Wire ends within 1e-3 of the shorter end segment are one point,
as NEC-2 joins them (examples/wire_model.py, the model check both examples
share); a model it cannot solve right is refused with a one-line ValueError
naming the wire or argument (wires that are not a list of Wire, a degree
outside 1 to 3, a wavelength that is not a positive number, a model too
large for the machine's memory, a wire's ends not three finite numbers, its
length zero, its radius not positive, its segments not a whole number of 1
or more, segments or radii outside the range where the example holds, a wire
whose ends the doubles round by more than 3e-7 wavelength, or whose segment
ends, computed far from where the model is solved from, by more than 5e-8 of
a segment, either of which can move a dipole's input impedance by more than
1e-5 (wire_model.check_scale; each wire is bounded alone, and on a Yagi the
elements' shares add), a source outside its wire, not a finite number or
on a segment no basis function covers, a feed_seg on a wire without feed,
every source at 0 V, ends that nearly meet or that a chain of ends would
join beyond the tolerance, wires that touch anywhere but next to a joined
end point, overlap, or run along each other once joined), and segments
shorter than two radii or than 2e-8 wavelength give a UserWarning, as do
sources that deliver negative power in total, which no passive antenna can
(wire_model.warn_negative_power). The model is checked in metres and solved
in wavelengths (model()), so any wavelength gives the answer at 1 m; a model
far out against its own extent is measured from its midpoint first, so that
it gives the answer of the same model at the origin.

It prints: a centre-fed half-wave dipole and a driven dipole beside a parasitic
element for degrees 1 to 3 and several segment counts; wires joined at their
ends (an L, a T, a dipole of two collinear wires beside the one-wire dipole, a
bent dipole of five wires, a square loop, a V and an inverted V fed on both
apex segments) beside nec2c, with where a source on a junction segment differs
from nec2c and why; an accuracy-per-cost table (per degree and for nec2c, the
first segment count within 0.5 % of the method's own converged input
impedance, and the fill time there); and two cases at N = 2000 segments (an
array of 100 half-wave dipoles, one long straight wire) whose fill is timed on
one thread and on all cores beside nec2c's FILL, with the peak memory of the
fill and solve beside nec2c's.

Every size is a fraction of the wavelength: solve() and every geometry builder
take `wavelength=` (metres, default 1.0), and a builder's lengths, spacings,
segment length and radius (default RADIUS, read when the builder runs) are
multiplied by it; the Wire records it makes are in metres, as nec2c's GW cards.
Adapt it by changing `wavelength` in main(), RADIUS, the wires of each case
(wires may meet at their ends, any of them may carry a source), the degrees and
segment counts in main(), or the fill's ladder and window constants.

Run:  .venv/bin/python examples/wire_antennas.py
      .venv/bin/python examples/wire_antennas.py --memory 4000 8000
      (the second: the peak memory of whole processes solving the two large
      cases at those segment counts, degree 3, beside the size of Z)
      .venv/bin/python examples/wire_antennas.py --large 4000
      (the large cases alone, at that segment count)

The OpenMP threads the module may use are the user's: OMP_NUM_THREADS,
OMP_THREAD_LIMIT or a taskset mask, where set, are "all cores". A fill and an
LU take the threads their size pays for, no more than their share of the
idle cores, and only ever lower a count, the fill its thread's OpenMP count,
the LU SciPy's BLAS pool; solve() may be called from many threads at once
(examples/_process.py says how and why).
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
import textwrap
import threading
import time
import warnings
from dataclasses import dataclass

import numpy as np
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import connected_components

import _accelerators as acc

# The two modules the examples share lie beside them (wire_model: the model
# check; _process: threads, memory and the in-place solve); a caller that loads
# this file by its path finds them too.
_HERE = os.path.dirname(os.path.abspath(__file__))
if _HERE not in sys.path:
    sys.path.insert(0, _HERE)
import wire_model  # noqa: E402
from _process import (ALLOWED, Stop, Tasks, blas_calls, lu_solve, openmp_threads, run_fill, run_step,  # noqa: E402
                      set_openmp_threads, solving, stepped_out)

C0 = 299_792_458.0
MU0 = 4e-7 * math.pi
EPS0 = 1.0 / (MU0 * C0 * C0)
NEC_CVEL = wire_model.NEC_CVEL  # nec2c's speed of light, 1e6 m/s (299.8): its deck's frequency is NEC_CVEL / wavelength
RADIUS = 1e-3                   # the builders' wire radius, a fraction of the wavelength
N_QP = 8                        # Gauss-Legendre points per segment (same-edge limit is 8)


@dataclass
class Wire:
    """A straight wire in metres, as a GW card of nec2c. Its ends are any
    sequence of three numbers (a tuple, a list, a NumPy array), converted
    once, by the model check. A fed wire carries one delta-gap source of
    `voltage` volts (complex allowed) on segment `feed_seg`, counted from 0
    at `start` (None: the centre segment, n_seg // 2; a feed_seg on a wire
    without feed=True is refused, not left unfed); the voltage drives the
    current along the wire from `start` to `end`, as a nec2c EX card on that
    segment does. NEC-2 counts segments from 1: its EX card on segment m is
    feed_seg = m - 1 here, so the NEC habit feed_seg=11 on 21 segments feeds
    one segment off centre (2.3 % on a half-wave dipole of 21 segments),
    without a word. Messages and tables number the wires from 1 in the order
    of the list (the tags of the nec2c deck) and their segments from 0."""
    start: np.ndarray           # (3,) first end, m
    end: np.ndarray             # (3,) second end, m
    n_seg: int                  # uniform segments
    feed: bool = False          # a source on the wire
    feed_seg: int = None        # segment of the source, from 0 at `start`
    voltage: complex = 1.0      # V of the source
    radius: float = 1e-3        # m

    def gap(self):
        return self.n_seg // 2 if self.feed_seg is None else self.feed_seg


def sources(wires):
    """The delta-gap sources, in the order of the fed wires: (wire index, segment
    on the wire, voltage) each. Refuses a model without a source, a source
    outside its wire or of a voltage that is not finite, a feed_seg on a wire
    without feed (it would be left unfed), naming the wire (numbered from 1,
    as the tags of the nec2c deck), and a model whose every source is at 0
    V."""
    out = []
    for iw, w in enumerate(wires):
        if not isinstance(w.feed, (bool, np.bool_)):
            raise ValueError(f"wire {iw + 1} has feed {wire_model._brief(w.feed)}: feed is True (a source on the "
                             "wire) or False")
        if not w.feed:
            if w.feed_seg is not None:
                raise ValueError(f"wire {iw + 1} has feed_seg {wire_model._brief(w.feed_seg)} but no source "
                                 "(feed=False): set feed=True to feed it there, or leave feed_seg out")
            continue
        seg = w.gap()
        if not isinstance(seg, (int, np.integer)) or isinstance(seg, bool):
            raise ValueError(f"wire {iw + 1}: feed_seg must be a segment number (an int), got "
                             f"{wire_model._brief(seg)}")
        if not 0 <= seg < w.n_seg:
            raise ValueError(f"wire {iw + 1} has its source on segment {wire_model._brief(seg)}, outside its "
                             f"{w.n_seg} segments "
                             f"(0 to {w.n_seg - 1}: feed_seg counts from 0 at the wire's start)")
        out.append((iw, int(seg), wire_model.voltage(w.voltage, f"wire {iw + 1}")))
    if not out:
        raise ValueError("no wire carries a source: set feed=True (and feed_seg) on the wire to feed")
    wire_model.check_voltages([v for _, _, v in out], [f"wire {iw + 1}" for iw, _, _ in out])
    return out


def common_radius(wires):
    """The one radius of all the wires (m): the fill passes one a^2 to the kernels."""
    radii = np.array([w.radius for w in wires], dtype=float)
    other = np.flatnonzero(radii != radii[0])
    if len(other):
        raise ValueError(f"wires 1 and {other[0] + 1} have different radii ({radii[0]:g} m and "
                         f"{radii[other[0]]:g} m): this example's fill takes one radius for all wires")
    return float(radii[0])


# --- junctions ---------------------------------------------------------------
#
# Wire ends are joined by wire_model.join, as NEC-2 joins them (within 1e-3 of
# the shorter end segment); wires are numbered from 1 in messages, as the tags
# of the nec2c deck. A junction of k wires is k wire ends, (wire index, 0 for
# its start or 1 for its end).

def wire_names(wires):
    return wire_model.Names(range(1, len(wires) + 1))


def checked_wires(wires):
    """(p1, p2, n_seg, radius) arrays of the wires, after wire_model.wire_list
    (a list of Wire; not a lone one) and wire_model.check_wires."""
    wires = wire_model.wire_list(wires, Wire)
    return wire_model.check_wires([w.start for w in wires], [w.end for w in wires], [w.n_seg for w in wires],
                                  [w.radius for w in wires], wire_names(wires))


def as_arrays(wires, p1, p2, n_seg, radius):
    """The wires as the example's own Wire records, with the checked ends
    (float arrays), segment counts (int) and radii (float) of checked_wires:
    the tables below take these, whatever sequences of numbers (or Wire
    subclasses) the user gave."""
    return [Wire(start=a, end=b, n_seg=int(n), feed=w.feed, feed_seg=w.feed_seg, voltage=w.voltage, radius=float(r))
            for w, a, b, n, r in zip(wires, p1, p2, n_seg, radius)]


def find_junctions(wires):
    """The junctions of the wires (lists of wire ends joined at one point, two
    or more), after refusing a bad wire, ends that nearly meet and wires that
    touch anywhere else (wire_model.join): two wires closer than the sum of
    their radii must meet at a joined end point and nowhere else, or the
    current would pass between them where no basis carries it."""
    wires = wire_model.wire_list(wires, Wire)
    return joined(wire_model.join(*checked_wires(wires), wire_names(wires)))


def joined(joints):
    """The junctions of wire_model.join's joined points (ends only)."""
    return [[(iw, int(k > 0)) for iw, k in members] for members in joints.groups()]


# --- basis tables ------------------------------------------------------------

def clamped_bspline_pieces(n_seg, degree):
    """Polynomial pieces of the B-splines of the given degree on n_seg unit
    intervals with a clamped knot vector (D+1-fold knots at both ends), by the
    Cox-de Boor recursion: pieces[i, r, p] is the coefficient of t^p of basis i
    on interval j = i - D + r (r = 0..D; x = j + t with t in [0, 1]), zero
    where that interval lies outside [0, n_seg). The table grows with n_seg
    alone: only the D intervals at each end see the repeated knots; every basis
    between them has distinct unit knots and is a translate of the first such
    basis, bit for bit (its recursion reads its own knots only, as offsets from
    the interval)."""
    D = degree
    P = np.polynomial.polynomial
    K = np.r_[np.zeros(D), np.arange(n_seg + 1), np.full(D, n_seg)].astype(float)
    n_basis = n_seg + D
    pieces = np.zeros((n_basis, D + 1, D + 1))
    # The intervals of the bases 0..D (basis D is the first uniform one when
    # n_seg > D) and of the bases that reach the last knot.
    for j in sorted(set(range(min(D + 1, n_seg))) | set(range(max(0, n_seg - D), n_seg))):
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
            pieces[i, j - i + D, :len(c)] = c
    if n_seg > D + 1:
        pieces[D + 1:n_seg] = pieces[D]
    return pieces


def basis_tables(wires, degree, junctions=None):
    """support_seg (n_basis, D+1) and polys (n_basis, D+1, D+1): first every
    wire's clamped B-splines less the first and last (the two that do not
    vanish at the wire ends), then the junction bases (junction_bases); the
    coefficients in powers of the arc length u from each segment's first end.
    A basis next to a wire end spans fewer than D+1 segments: its missing wings
    carry zero coefficients on a valid segment."""
    support, polys, first_seg, pieces = [], [], 0, {}
    for w in wires:
        if w.n_seg not in pieces:                   # identical wires share one table, for this call only
            pieces[w.n_seg] = clamped_bspline_pieces(w.n_seg, degree)
        h = np.linalg.norm(w.end - w.start) / w.n_seg
        scale = h ** -np.arange(degree + 1)          # t = u / h
        segs = np.arange(1, w.n_seg + degree - 1)[:, None] + np.arange(-degree, 1)      # wings of bases 1..n+D-2
        support.append(first_seg + np.clip(segs, 0, w.n_seg - 1))
        polys.append(pieces[w.n_seg][1:-1] * scale)  # the pieces outside the wire are zero
        first_seg += w.n_seg
    if junctions is None:
        junctions = find_junctions(wires)
    j_support, j_polys = junction_bases(wires, degree, junctions, pieces)
    support = np.concatenate(support + [j_support]).astype(np.int64)
    polys = np.concatenate(polys + [j_polys])
    return support, polys


def junction_bases(wires, degree, junctions, pieces=None):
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
    pieces = {} if pieces is None else pieces
    support, polys = [], []
    for members in junctions:
        wings = []
        for iw, e in members:
            w = wires[iw]
            h = np.linalg.norm(w.end - w.start) / w.n_seg
            if w.n_seg not in pieces:
                pieces[w.n_seg] = clamped_bspline_pieces(w.n_seg, degree)
            ends = pieces[w.n_seg]
            seg = first[iw] + (0 if e == 0 else w.n_seg - 1)
            # The first basis on the first interval, the last on the last.
            poly = (ends[0, degree] if e == 0 else ends[-1, 0]) * h ** -np.arange(degree + 1)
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


def gap_means(wires, degree, support, polys, seg_l, seg_r, feeds):
    """(n_sources, n_basis): row s holds the mean of every basis over the gap
    segment of source s, (1/h) * the integral of its polynomial along the
    segment, the basis current taken along the wire (from `start` to `end`).
    A source of V volts is an applied field V/h along its segment, as NEC-2
    models it, so V times row s is its excitation; row s against the solved
    coefficients is the current of the source (its mean over the gap)."""
    B = np.zeros((len(feeds), len(support)))
    first = np.cumsum([0] + [w.n_seg for w in wires])
    for s, (iw, seg, _) in enumerate(feeds):
        gap = first[iw] + seg
        h = np.linalg.norm(seg_r[gap] - seg_l[gap])
        mean_powers = h ** np.arange(degree + 1) / np.arange(1, degree + 2)
        for m, a in zip(*np.nonzero(support == gap)):
            B[s, m] += polys[m, a] @ mean_powers
    return B


# --- the fill ------------------------------------------------------------------
#
# The fill streams Z block by block, as a careful host does: the moment tensor
# J is never held whole (for N = 2000 segments and degree 3 it would take
# 1 GB), only one chunk of segment pairs at a time, which the windowed
# assembly adds into Z. In each chunk:
#   * every pair takes the full-kernel moments on a pair-order ladder: 8 Gauss
#     points per segment for neighbours, fewer for distant pairs, whose kernel
#     is smooth over both segments;
#   * pairs of one wire up to NEAR segments apart are then replaced by the
#     closed-form static moments (one Toeplitz table per distinct wire, 2n - 1
#     entries) plus the regular remainder (the windowed same-edge entry); a
#     pair's moments depend on its offset alone, so one row of 2 NEAR + 1
#     offsets per distinct wire serves every such pair of the fill.
# Z is symmetric (a Galerkin matrix of a symmetric kernel, every pair and its
# mirror on one rule), so only the segment pairs above the diagonal are
# computed, in blocks of observer segments wholly before their source
# segments (fill_plan); Z then holds the upper half's contributions, to which
# its own transpose is added in place (symmetrize), and last the small squares
# on the diagonal, which hold both halves, are added. Nothing of the size of Z
# exists beside it.

LADDER_N_QP = (8, 4, 2)           # Gauss points per segment of each tier
LADDER_RATIO = (0.0, 3.0, 10.0)   # centre distance / longer segment length where a tier starts
NEAR = 4                          # same-wire pairs up to NEAR segments apart: static + remainder
# Segments per window of the streamed fill. A D = 3 chunk of 125 x 125 pairs
# takes 4 MB: each window's chunk reuses the memory the last one freed (glibc
# keeps chunks under its mmap threshold, at most 32 MB) instead of faulting in
# fresh pages, threads running blocks side by side hold one chunk each, and on
# one thread the D = 3 fill at N = 2000 takes a tenth less time than with
# windows of 250 (within 3 % at D = 1; 64 and 500 are slower). A multiple of 16
# would put the chunk's 16 planes (N_i N_j 16 bytes each) at multiples of
# 4 KiB, in the same cache sets, which slows the moments' stores.
WINDOW = 125
# A window on the diagonal is halved, and its halves again, down to squares of
# at most DIAG_LEAF segments: only those squares compute pairs below the
# diagonal (their mirror half), a quarter of a window's instead of a half.
DIAG_LEAF = 64
# On several threads every module call is one parallel region, whose team
# starts and joins in a few tenths of a millisecond on a virtual machine
# whose idle threads sleep: there the windows grow until a chunk takes
# CHUNK_BYTES (250 segments at D = 3, 333 at D = 2, 500 at D = 1; never a
# multiple of 16, see WINDOW), a fifth of the calls at D = 3, and a window on
# the diagonal is one square (halving it would save a tenth of the work for
# three times its calls). Measured on 8 threads at N = 2000: chunks of 8 MB
# 20 % slower, of 24 or 32 MB no faster. The sums of Z regroup (the same Z
# to rounding, not bit for bit, as the fill of one thread).
CHUNK_BYTES = 16_000_000
# Below this many segments the several-thread plan's own costs (its pool of
# threads, their tasks and waits: about 1.5 ms here) outweigh what it saves:
# such a fill takes the one-thread plan, each module call still on all the
# threads where its work pays for them. Measured quiet, solve() beside one
# thread (best of 5 s of pairs): at 300 segments 0.95 on the several-thread
# plan and 0.84 on the one-thread plan, at 400 1.01 and 0.94, at 500 0.81
# and 0.85.
PIPELINE_MIN_SEG = 500
# Below this many segments solve()'s fill runs on one thread
# (_process.fill_threads): the module wakes its team for a call of 40
# segments by 40, and the fill of the README's beam then took 1.03 times its
# time on one thread (quiet, best of 5 s of pairs), 0.95 to 0.98 at 60.
FILL_MIN_SEG = 60
# A block of this many segment pairs or more hands the solve's turn on
# (_process.stepped_out) while the module computes and assembles it: about
# half a millisecond of its work on one thread.
TURN_PAIRS = 3000


@functools.lru_cache(maxsize=None)
def gauss01(n):
    """The n-point Gauss-Legendre rule on [0, 1] (nodes, weights), read-only:
    every fill asks for the same few rules."""
    x, w = np.polynomial.legendre.leggauss(n)
    t, w = 0.5 * (x + 1.0), 0.5 * w
    t.setflags(write=False)
    w.setflags(write=False)
    return t, w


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


# model() measures a model far out against its own extent from its midpoint
# (wire_model.model_origin), and the module so measures a call's points
# (docs/guide.md), so a lone model far out is computed as at the origin. A
# call that holds two parts of a model far apart keeps the origin 0, and its quadrature points,
# (1 - t) l + t r, carry the rounding of the large coordinates: on the part far
# out, all of its geometry (two fed dipoles 1e16 m apart at 14.2 MHz: the far
# one 1.7 % off, 12 to 27 % from 1e17 m on). Where that rounding passes
# wire_model.SPACING_MAX of the shortest segment (the bound the model check
# holds each wire's own segment ends to), the fill splits the model into
# sites, the wires within SITE_RATIO times the longer one's length of each
# other (chained), and a block holding segments of several sites takes one
# call per pair of sites: the module measures each from the origin it takes
# for those segments alone, a site far out as a lone model there, two sites
# far apart as a model of those two alone.
SITE_RATIO = 1024.0


def segment_sites(wires):
    """The site of every segment (int64, the wires' segments in order), or
    None where the fill needs none: where the doubles' spacing at the
    model's largest coordinate is within wire_model.SPACING_MAX of its
    shortest segment, or the model is one site (every wire within
    SITE_RATIO times the longest wire's length of it)."""
    p1, p2 = np.array([w.start for w in wires]), np.array([w.end for w in wires])
    length = wire_model.lengths(p2 - p1)
    n = np.array([w.n_seg for w in wires])
    if np.spacing(np.max(np.abs([p1, p2]))) <= wire_model.SPACING_MAX * np.min(length / n):
        return None
    lo, hi = np.minimum(p1, p2).min(axis=0), np.maximum(p1, p2).max(axis=0)
    with np.errstate(over="ignore"):
        if wire_model.lengths(hi - lo) <= SITE_RATIO * length.max():
            return None
    u, v = wire_model.close_wires(p1, p2, np.zeros(len(wires)),
                                  lambda u, v: SITE_RATIO * np.maximum(length[u], length[v]))[:2]
    n_sites, site = connected_components(coo_matrix((np.ones(len(u)), (u, v)), shape=(len(wires),) * 2),
                                         directed=False)
    return None if n_sites == 1 else np.repeat(site, n).astype(np.int64)


class SameEdge:
    """One straight wire's same-edge moments: the static Toeplitz table and the
    node weights of the regular remainder (every segment of the wire alike)."""

    def __init__(self, wire, degree):
        self.n = wire.n_seg
        self.h = np.linalg.norm(wire.end - wire.start) / wire.n_seg
        self.a = wire.radius
        self.table = acc.seg_seg_static_moments_bspline_uniform_table(self.h, self.a, self.n, degree)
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
        R = np.sqrt(np.square(dz) + self.a ** 2).reshape(len(i) * N_QP, len(j) * N_QP)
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
    a_squared = common_radius(wires) ** 2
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
                                                         seg_r[pairs[1, cols]], a_squared, k, degree, t, w)[:, :, 0]
    return pairs[0], pairs[1], J


def same_edges(wires, degree):
    """One SameEdge per wire; wires of one segment count, segment length and
    radius share one (an array of identical dipoles builds one table, not one
    per element)."""
    shared, edges = {}, []
    for w, f in zip(wires, np.cumsum([0] + [w.n_seg for w in wires])):
        h = np.linalg.norm(w.end - w.start) / w.n_seg
        key = (w.n_seg, h, w.radius)
        if key not in shared:
            shared[key] = SameEdge(w, degree)
        edges.append((int(f), shared[key]))
    return edges


def near_pairs(edges, k):
    """The pairs of segments of one wire up to NEAR apart, sorted by observer:
    (observer segments, source segments, their offsets' columns in J, J of
    shape (D+1, D+1, columns)). A pair's same-edge moments depend on its
    offset alone, bit for bit: one row of the offsets -NEAR..NEAR per distinct
    wire (SameEdge) gives them all."""
    obs, src, of, rows, column = [], [], [], {}, 0
    for f, e in edges:
        if id(e) not in rows:
            # The wire's pairs (from its first segment) and their columns,
            # shared by every wire of this table.
            reach = min(NEAR, e.n - 1)
            i = np.repeat(np.arange(e.n), 2 * reach + 1)
            d = np.tile(np.arange(-reach, reach + 1), e.n)
            keep = (i + d >= 0) & (i + d < e.n)
            J = e.block(np.zeros(1, np.int64), np.arange(-reach, reach + 1), k)[:, :, 0]
            rows[id(e)] = J, i[keep], i[keep] + d[keep], column + reach + d[keep]
            column += 2 * reach + 1
        _, i, j, columns = rows[id(e)]
        obs.append(f + i)
        src.append(f + j)
        of.append(columns)
    J = np.concatenate([row[0] for row in rows.values()], axis=2)
    return np.concatenate(obs), np.concatenate(src), np.concatenate(of), J


# Bases per tile of the in-place symmetrisation: one tile pair is a few large
# NumPy adds and copies, which release the interpreter lock, so threads share
# the tile pairs (MIRROR_TILES of them to a task beside the module's calls).
TILE = 128
MIRROR_TILES = 4


def plan_shape(degree, threads):
    """(window, leaf) of the fill plan: on one thread WINDOW and DIAG_LEAF; on
    several, windows of a chunk of at most CHUNK_BYTES (never below WINDOW)
    and squares of up to half a window."""
    if threads <= 1:
        return WINDOW, DIAG_LEAF
    window = max(WINDOW, math.isqrt(CHUNK_BYTES // (16 * (degree + 1) ** 2)))
    window -= window % 16 == 0
    return window, window


def fill_plan(n_seg, window=None, leaf=None):
    """The blocks of segment pairs the fill computes, as (i0, i1, j0, j1):
    `pairs`, rectangles of observer segments [i0, i1) wholly before their
    source segments [j0, j1), which together hold every pair s < t outside
    the squares; `squares`, squares on the diagonal (i0 = j0, i1 = j1) of at
    most `leaf` segments (DIAG_LEAF). Windows of `window` segments (WINDOW)
    pair with every later window; a window on the diagonal is halved, and
    its halves again, each split adding the pair of its halves."""
    window = WINDOW if window is None else window
    leaf = DIAG_LEAF if leaf is None else leaf
    cuts = list(range(0, n_seg, window)) + [n_seg]
    windows = list(zip(cuts[:-1], cuts[1:]))
    pairs, squares = [], []

    def split(a, b):
        if b - a <= leaf:
            squares.append((a, b, a, b))
            return
        m = (a + b) // 2
        pairs.append((a, m, m, b))
        split(a, m)
        split(m, b)

    for w, (a, b) in enumerate(windows):
        split(a, b)
        pairs += [(a, b, c, d) for c, d in windows[w + 1:]]
    return pairs, squares


class Fill:
    """One fill of Z: the tables the blocks share and the work of one block."""

    def __init__(self, wires, degree, k, omega, seg_l, seg_r, support, polys, tangents, junctions, tasks=None,
                 workers=1, stop=None):
        # Its pages stay unwritten until a block adds to them, or until the
        # `workers` threads of `tasks` (a Tasks pool) touch them, a run of
        # rows each, while this thread builds the tables.
        self.Z = np.zeros((len(support),) * 2, complex)
        self.touch_rows, self.touching, self.tasks = -(-len(self.Z) // workers), [], tasks
        if tasks is not None:
            self.first_touch(tasks, workers)
        self.k, self.omega, self.seg_l, self.seg_r = k, omega, seg_l, seg_r
        self.degree, self.support, self.polys, self.tangents = degree, support, polys, tangents
        self.a_squared = common_radius(wires) ** 2
        self.ladder = pair_ladder()
        self.site = segment_sites(wires)
        self.edges = same_edges(wires, degree)
        self.j_obs, self.j_src, self.j_J = junction_pairs(wires, junctions, degree, k, seg_l, seg_r)
        self.n_obs, self.n_src, self.n_of, self.n_J = near_pairs(self.edges, k)
        self.lo, self.hi = support.min(axis=1), support.max(axis=1)
        self.scattered = np.flatnonzero(np.diff(np.sort(support, axis=1), axis=1).max(axis=1, initial=0) > 1)
        self.ranges = {}
        self.scratch = threading.local()
        # The cancel word of the assembly's calls (a solve's step: Ctrl-C on
        # the main thread, a failing task); the moments take none, and a
        # block stops at its assembly.
        self.cancel = 0 if stop is None else stop.address

    def bases(self, a, b):
        """(touch, inside, rest) for the segments [a, b): the bases with a wing
        there (the rows or columns a block adds to), those with every wing there
        and the others. Only the one block that holds all of a row's and a
        column's segments adds to their entry."""
        if (a, b) not in self.ranges:
            # A basis whose wings are one run of segments touches [a, b) when
            # its run meets it; the junction bases are tested wing by wing.
            touch, inside = (self.lo < b) & (self.hi >= a), (self.lo >= a) & (self.hi < b)
            wings = self.support[self.scattered]
            touch[self.scattered] = ((wings >= a) & (wings < b)).any(axis=1)
            self.ranges[a, b] = np.flatnonzero(touch), np.flatnonzero(inside), np.flatnonzero(touch & ~inside)
        return self.ranges[a, b]

    def full_moments(self, i0, i1, j0, j1):
        """The full-kernel moments of observer segments [i0, i1) and source
        segments [j0, j1) on the pair ladder: one call, or one per pair of
        sites where they hold segments of several (segment_sites)."""
        seg_l, seg_r, site = self.seg_l, self.seg_r, self.site

        def tiered(i, j):
            return acc.seg_seg_full_moments_bspline_tiered(seg_l[i], seg_r[i], seg_l[j], seg_r[j], self.a_squared,
                                                           self.k, self.degree, *self.ladder)
        rows, cols = slice(i0, i1), slice(j0, j1)
        if site is None or np.all(site[rows] == site[i0]) and np.all(site[cols] == site[i0]):
            return tiered(rows, cols)
        Jc = np.empty((self.degree + 1,) * 2 + (i1 - i0, j1 - j0), complex)
        for a in np.unique(site[rows]):
            i = np.flatnonzero(site[rows] == a)
            for b in np.unique(site[cols]):
                j = np.flatnonzero(site[cols] == b)
                Jc[:, :, i[:, None], j] = tiered(i0 + i, j0 + j)
        return Jc

    def moments(self, i0, i1, j0, j1):
        """The moment chunk of observer segments [i0, i1) and source segments [j0, j1)."""
        Jc = self.full_moments(i0, i1, j0, j1)
        # The same-wire pairs up to NEAR apart among the rows (sorted by
        # observer) whose sources may lie among the columns, then those
        # among the columns.
        a, b = np.searchsorted(self.n_obs, (max(i0, j0 - NEAR), min(i1, j1 + NEAR)))
        if a < b:
            src = self.n_src[a:b]
            inside = (src >= j0) & (src < j1)
            if inside.any():
                Jc[:, :, self.n_obs[a:b][inside] - i0, src[inside] - j0] = self.n_J[:, :, self.n_of[a:b][inside]]
        if len(self.j_obs):
            inside = (self.j_obs >= i0) & (self.j_obs < i1) & (self.j_src >= j0) & (self.j_src < j1)
            if inside.any():
                Jc[:, :, self.j_obs[inside] - i0, self.j_src[inside] - j0] = self.j_J[:, :, inside]
        return Jc

    def assemble(self, Jc, block, rows, cols, Z, support=None, polys=None):
        acc.assemble_Z_bspline_windowed(Jc, self.support if support is None else support,
                                        self.polys if polys is None else polys, self.tangents, rows, cols,
                                        *block, self.omega, EPS0, MU0, Z, cancel_flag=self.cancel)

    def add_block(self, block):
        """The block's contributions added straight into Z (one block at a time),
        the solve's turn handed on around a block of TURN_PAIRS or more."""
        rows, cols = self.bases(*block[:2])[0], self.bases(*block[2:])[0]
        if len(rows) and len(cols):
            with stepped_out((block[1] - block[0]) * (block[3] - block[2]) >= TURN_PAIRS):
                Jc = self.moments(*block)
                self.touched(rows[0], rows[-1])
                self.assemble(Jc, block, rows, cols, self.Z)

    def add_block_shared(self, block):
        """The block's contributions, for blocks running side by side: the entries
        no other block adds to (rows and columns whose every wing lies in the
        block's segments) straight into Z; the others, which neighbouring blocks
        share, returned as (rows, cols, values) for add_shared, each value
        alone, so that they reach Z in the blocks' order at any thread count.
        The shared entries come from the same chunk on tables of only their
        bases (global segments, so the same bits), in the thread's own small
        matrices."""
        (rows, core_r, rest_r), (cols, core_c, rest_c) = self.bases(*block[:2]), self.bases(*block[2:])
        if not (len(rows) and len(cols)):
            return []
        Jc = self.moments(*block)
        self.assemble(Jc, block, core_r, core_c, self.Z)
        shared = []
        for m, n, order in ((rest_r, cols, "C"), (core_r, rest_c, "F")):
            if len(m) and len(n):
                # m's bases first, n's after them; the small matrix's order keeps
                # the entries written (m x n) on few pages.
                own = np.concatenate([m, n])
                small = self.small(len(own), order)
                self.assemble(Jc, block, np.arange(len(m)), np.arange(len(m), len(own)), small,
                              self.support[own], self.polys[own])
                shared.append((m, n, small[:len(m), len(m):].copy()))
                small[:len(m), len(m):] = 0
        return shared

    def small(self, n, order):
        """A zeroed n x n view of this thread's scratch matrix of that order."""
        have = getattr(self.scratch, order, None)
        if have is None or len(have) < n:
            have = np.zeros((max(n, 2 * WINDOW),) * 2, complex, order=order)
            setattr(self.scratch, order, have)
        return have[:n, :n]

    def add_shared(self, shared):
        for m, n, values in shared:
            self.Z[np.ix_(m, n)] += values

    def first_touch(self, tasks, parts):
        """Z's pages faulted in by `parts` threads of `tasks` (a Tasks pool), a run of
        touch_rows rows each, in order: a fresh page is zeroed by the kernel at
        its first write, and the module's threads writing the same fresh pages
        (huge pages of 2 MiB, where the system gives them) wait for one
        another. Whatever writes rows of Z first waits for their runs
        (touched)."""
        Z, step = self.Z, self.touch_rows

        def run(part):
            Z[part * step:(part + 1) * step] = 0

        self.touching = [tasks.submit(run, part) for part in range(parts)]

    def touched(self, first, last):
        """Waits until the rows first..last of Z are touched (raises the first
        failure of the fill's tasks instead)."""
        if self.touching:
            self.tasks.wait(self.touching[first // self.touch_rows:last // self.touch_rows + 1])

    def mirror_plan(self, pairs):
        """The tile pairs (a, b), a <= b, of the in-place symmetrisation, each
        with the index of the last block of `pairs` that adds to tile (a, b)
        or (b, a), after which it may run; and the lower tiles that some block
        touched. Tile pairs that no block touched are left out."""
        n_tiles = -(-len(self.Z) // TILE)
        touched = np.zeros((n_tiles, n_tiles), bool)
        last = np.full((n_tiles, n_tiles), -1)
        for index, block in enumerate(pairs):
            rows, cols = self.bases(*block[:2])[0], self.bases(*block[2:])[0]
            tiles = np.ix_(np.unique(rows // TILE), np.unique(cols // TILE))
            touched[tiles] = True
            last[tiles] = index
        last = np.maximum(last, last.T)
        jobs = [(int(last[a, b]), a, b) for a in range(n_tiles) for b in range(a, n_tiles) if last[a, b] >= 0]
        return jobs, touched

    def mirror(self, tiles, touched):
        """Z += Z.T in place on the tile pairs (a, b) listed: the upper tile of
        a pair takes the lower one's transpose, the lower one becomes the upper
        one's transpose (the same sum, bit for bit). A lower tile that no block
        touched holds zeros, and adding it is skipped. Each tile pair is its
        own, so pairs may run on threads side by side, in any order."""
        Z = self.Z
        for a, b in tiles:
            self.touched(a * TILE, min(len(Z), (a + 1) * TILE) - 1)
            self.touched(b * TILE, min(len(Z), (b + 1) * TILE) - 1)
            ra, rb = slice(a * TILE, (a + 1) * TILE), slice(b * TILE, (b + 1) * TILE)
            if a == b:
                Z[ra, ra] += Z[ra, ra].T.copy()
                continue
            if touched[b, a]:
                Z[ra, rb] += Z[rb, ra].T
            Z[rb, ra] = Z[ra, rb].T

    def symmetrize(self, pairs, tasks=None):
        """Z += Z.T in place, tile by tile (mirror), once every block of
        `pairs` has been added; on the threads of `tasks` (a Tasks pool),
        MIRROR_TILES tile pairs to a task, so that a failure leaves few to
        finish."""
        jobs, touched = self.mirror_plan(pairs)
        tiles = [(a, b) for _, a, b in jobs]
        if tasks is None:
            self.mirror(tiles, touched)
        else:
            tasks.wait([tasks.submit(self.mirror, tiles[t:t + MIRROR_TILES], touched)
                        for t in range(0, len(tiles), MIRROR_TILES)])


def fill_Z(wires, degree, k, omega, seg_l, seg_r, support, polys, tangents, junctions=(), workers=1, stop=None):
    """Z of the wires. workers = 1: the blocks one after the other, each module
    call on all the OpenMP threads, on the plan of plan_shape for that many
    threads: on several threads larger blocks than on one, for the same Z to
    rounding (not bit for bit), the same bytes at any number above one.
    workers > 1 threads run the blocks of the one-thread plan side by side,
    each module call on its share of the threads (at least one), each worker
    with a chunk of its own: the bytes of the one-thread fill at any number of
    workers. A fill of fewer than PIPELINE_MIN_SEG segments takes the
    one-thread plan at any number of threads. On threads, the first task that
    fails stops the fill: no block starts after it, and it is raised once the
    blocks running then are done, with no thread of the fill left running.
    The OpenMP threads are those of the calling thread (openmp_threads).
    stop: a _process.Stop whose word the assembly's calls poll (a solve's
    step: Ctrl-C on the main thread, a failing task), None for none."""
    threads = openmp_threads()
    stop = Stop() if stop is None else stop
    if workers <= 1 and (threads <= 1 or len(seg_l) < PIPELINE_MIN_SEG):
        fill = Fill(wires, degree, k, omega, seg_l, seg_r, support, polys, tangents, junctions, stop=stop)
        pairs, squares = fill_plan(len(seg_l))
        for block in pairs:
            fill.add_block(block)
        fill.symmetrize(pairs)
        for block in squares:
            fill.add_block(block)
        return fill.Z
    if workers <= 1:
        # Z's first touch and its mirror are NumPy writes, adds and copies that
        # release the interpreter lock: on threads of their own, beside the
        # building of the tables and the module's calls. A block waits for the
        # touch of its rows only; a tile pair is mirrored as soon as the last
        # block that adds to it is done, and a square waits for the mirror of
        # its own tiles only. A touch or mirror that fails is seen before
        # the next block starts.
        with Tasks(threads, stop) as tasks:
            fill = Fill(wires, degree, k, omega, seg_l, seg_r, support, polys, tangents, junctions, tasks, threads,
                        stop)
            pairs, squares = fill_plan(len(seg_l), *plan_shape(degree, threads))
            jobs, touched = fill.mirror_plan(pairs)
            ready = [[] for _ in pairs]
            for index, a, b in jobs:
                ready[index].append((a, b))
            mirrored = {}
            for block, tiles in zip(pairs, ready):
                tasks.check()
                fill.add_block(block)
                for t in range(0, len(tiles), MIRROR_TILES):
                    future = tasks.submit(fill.mirror, tiles[t:t + MIRROR_TILES], touched)
                    mirrored.update(dict.fromkeys(tiles[t:t + MIRROR_TILES], future))
            for block in squares:
                own = set(np.unique(fill.bases(*block[:2])[0] // TILE).tolist())
                tasks.wait([future for (a, b), future in mirrored.items() if a in own and b in own])
                fill.add_block(block)
            tasks.wait(list(mirrored.values()))
        return fill.Z
    fill = Fill(wires, degree, k, omega, seg_l, seg_r, support, polys, tangents, junctions, stop=stop)
    pairs, squares = fill_plan(len(seg_l))
    threads = max(1, threads // workers)
    with Tasks(workers, stop, initializer=set_openmp_threads, initargs=(threads,)) as tasks:
        for blocks in (pairs, squares):
            # The largest blocks first, so that the last ones to finish are small.
            order = sorted(range(len(blocks)), key=lambda b: -(blocks[b][1] - blocks[b][0]) *
                           (blocks[b][3] - blocks[b][2]))
            shared = dict(zip(order, tasks.wait([tasks.submit(fill.add_block_shared, blocks[b]) for b in order])))
            for b in range(len(blocks)):
                fill.add_shared(shared[b])
            if blocks is pairs:
                fill.symmetrize(pairs, tasks)
    return fill.Z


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
    with blas_calls():                      # NumPy's LAPACK: none may run as the process exits
        proj = np.linalg.solve(1.0 / (p[:, None] + p[None, :] + 1), -1.0 / (p + 2.0) ** 2)
    t, w = graded01()
    h = np.linalg.norm(seg_r - seg_l, axis=1)
    spec_seg, spec_origin = np.array(spec_seg, np.int64), np.array(spec_origin, np.int64)

    def blocks(origin):
        return acc.assemble_Z_enrich(spec_seg, spec_origin, seg_l - origin, seg_r - origin, h, tangents, support,
                                     polys, common_radius(wires) ** 2, k, omega, EPS0, MU0, t, w, proj)
    site = segment_sites(wires)
    if site is None or not len(spec_seg):
        return blocks(np.zeros(3))
    # The module measures the call's points from one origin: each site's
    # junctions are taken from a call measured from the origin the module
    # would take for that site alone (segment_sites), their coupling to the
    # other sites, far from it, to rounding either way.
    out = None
    for s in np.unique(site[spec_seg]):
        own = np.flatnonzero(site[spec_seg] == s)
        pe, ep, ee = blocks(wire_model.model_origin(seg_l[site == s], seg_r[site == s]))
        if out is None:
            out = pe, ep, ee
        out[0][:, own], out[1][own], out[2][own] = pe[:, own], ep[own], ee[own]
    return out


Solution = collections.namedtuple("Solution", "z_in fill solve Z fill_cpu")


Read = collections.namedtuple("Read", "wavelength degree wires feeds names p1 p2 n_seg radius")


def read_model(wires, degree, wavelength):
    """The caller's model read once (Read): the wavelength and degree as
    numbers, the wires as the example's own records of checked numbers in
    metres (as_arrays), their sources (sources) and (p1, p2, n_seg, radius)
    arrays, after refusing a bad wavelength, degree, wire or source
    (wire_model: check_wavelength, wire_list, check_wires; sources,
    common_radius). Everything of the caller's (its numbers of any type)
    runs here, none of it in what model() builds from this; solve() reads
    before it takes its turn among the process's solves (_process.solving)."""
    wavelength = wire_model.check_wavelength(wavelength)
    if not wire_model._whole(degree) or not 1 <= degree <= 3:
        raise ValueError(f"degree must be 1, 2 or 3 (the B-splines' degree), got {wire_model._brief(degree)}")
    degree = int(degree)
    wires = wire_model.wire_list(wires, Wire)
    names = wire_names(wires)
    p1, p2, n_seg, radius = checked_wires(wires)
    wires = as_arrays(wires, p1, p2, n_seg, radius)
    feeds = sources(wires)
    common_radius(wires)
    # The records keep no object of the caller's: a source's segment and
    # voltage as sources() read them.
    fed = {iw: (seg, v) for iw, seg, v in feeds}
    wires = [Wire(w.start, w.end, w.n_seg, iw in fed, *fed.get(iw, (None, 1.0)), w.radius)
             for iw, w in enumerate(wires)]
    return Read(wavelength, degree, wires, feeds, names, p1, p2, n_seg, radius)


def model(wires, degree, wavelength):
    """(the wires with checked arrays (as_arrays) in wavelengths, sources,
    the fill's tables (k, omega, seg_l, seg_r, tangents, junctions, support,
    polys) at a wavelength of 1) of the model read_model reads (`wires` may
    be the Read it has read already: solve()), after refusing a model outside the range where the example
    holds (wire_model.check_scale), ends that cannot be joined
    (wire_model.join) and a source on a segment that no basis function
    covers, with a UserWarning for segments too short against the radius
    (wire_model.warn_thin) or the wavelength (check_scale)."""
    read = wires if isinstance(wires, Read) else read_model(wires, degree, wavelength)
    wavelength, degree, wires, feeds, names, p1, p2, n_seg, radius = read
    wire_model.check_scale(p1, p2, n_seg, radius, wavelength, names, "B-spline", stacklevel=3)
    junctions = joined(wire_model.join(p1, p2, n_seg, radius, names))
    wire_model.warn_thin(p1, p2, n_seg, radius, names, stacklevel=3)
    # The tables in wavelengths (check_scale holds them in range): the input
    # impedance depends on the model in wavelengths alone, so a model at any
    # wavelength is solved as the one at 1 m, every kernel's squares and
    # exponentials in the range of the doubles. A model far out against its
    # own extent is measured from its midpoint first, exactly: dividing its
    # coordinates there would round the distances between its wires.
    origin = wire_model.model_origin(p1, p2)
    if origin.any():
        p1, p2 = p1 - origin, p2 - origin
    wires = as_arrays(wires, p1 / wavelength, p2 / wavelength, n_seg, radius / wavelength)
    omega = 2 * math.pi * C0
    k = 2 * math.pi
    seg_l, seg_r, _ = segment_tables(wires)
    tangents = (seg_r - seg_l) / np.linalg.norm(seg_r - seg_l, axis=1)[:, None]
    support, polys = basis_tables(wires, degree, junctions)
    if not len(support):
        raise ValueError(f"the wires carry no basis function at degree {degree}: a wire of n segments carries "
                         "n + D - 2 (and junction bases join wires)")
    covered = np.any(gap_means(wires, degree, support, polys, seg_l, seg_r, feeds) != 0, axis=1)
    if not covered.all():
        iw, seg, _ = feeds[int(np.argmin(covered))]
        raise ValueError(f"wire {iw + 1} has its source on segment {seg}, which no basis function covers at degree "
                         f"{degree}: a wire of n segments carries n + D - 2 (here {wires[iw].n_seg + degree - 2}), "
                         "and a joined end one more; give the wire more segments or take a higher degree")
    return wires, feeds, (k, omega, seg_l, seg_r, tangents, junctions, support, polys)


def fill_time(wires, degree, workers=1, wavelength=1.0, repeat=1, stop=None):
    """The shortest wall time and the shortest CPU time (s) of `repeat`
    fills of Z alone (stop: as fill_Z's), the CPU time the process's, as
    Solution.fill_cpu's: every thread's while the fill ran."""
    wire_model.counts(workers=workers, repeat=repeat)
    workers = int(workers)
    read = read_model(wires, degree, wavelength)
    degree = read.degree
    wires, _, (k, omega, seg_l, seg_r, tangents, junctions, support, polys) = model(read, degree, wavelength)
    wall, cpu = [], []
    for _ in range(repeat):
        c0, t0 = time.process_time(), time.perf_counter()
        fill_Z(wires, degree, k, omega, seg_l, seg_r, support, polys, tangents, junctions, workers, stop)
        wall.append(time.perf_counter() - t0)
        cpu.append(time.process_time() - c0)
    return min(wall), min(cpu)


def solve(wires, degree, enrich=False, workers=1, wavelength=1.0, keep_Z=True):
    """Solve the wires (in metres) at `wavelength` (metres) with B-splines of
    the given degree (1 to 3). Returns Solution(z_in, fill, solve, Z, fill_cpu):
    z_in, a complex128 array with one input impedance per source in the order of
    the fed wires (one element for one source), V / I of that source with every
    source driving, I the current's mean over its gap segment (nec2c's
    impedance of each of several sources); fill and solve, the wall times (s)
    of the fill and of the solve; Z, the impedance matrix; fill_cpu, the
    process's CPU time (s) while the fill ran (time.process_time: every
    thread's, not the fill's alone: another thread's solve, and BLAS threads
    that still spin after an LU on several threads, count too: in a loop of
    solves of 30 dipoles, 600 unknowns, on 8 busy cores, 227 to 274 ms for
    fills of 50 to 76 ms, 166 to 213 ms with OPENBLAS_NUM_THREADS=1). enrich adds the enrichment functions at
    junctions of three or more wires (their rows and columns after Z's);
    workers > 1 threads run the fill's blocks side by side, with the bytes of
    Z of the fill on one thread; workers = 1 on several OpenMP threads takes
    larger blocks, the same Z to rounding (fill_Z). keep_Z=False lets the
    solve factor Z in place, so that the process never holds a second matrix
    of its size, and returns None for Z. Wire ends are
    joined within 1e-3 of the shorter end segment (wire_model). A degree other
    than 1 to 3 (of any integer type), a wavelength that is not a positive
    number and a bad model are refused with a one-line ValueError naming the
    wire or argument: a wire's end not three finite numbers (any sequence of
    them), zero length, a radius not positive and finite, a segment count not
    a whole number of 1 or more; segments or radii outside the range where the
    example holds, ends or segment ends that the doubles round by enough to
    move a dipole's input impedance by more than 1e-5 (a Yagi's more, its
    elements' shares adding; wire_model.check_scale:
    ends beyond 3e-7 wavelength, segment ends computed far out beyond 5e-8
    of a segment); no source, a source outside its
    wire, of a voltage not a finite number or on a segment that no basis
    function covers, a feed_seg on a wire without feed, every source at 0 V;
    wires of different radii; ends that nearly meet (closer than the two
    radii, beyond the join) or that a chain of ends would join beyond the
    tolerance; wires that touch away from a joined end point, overlap or run
    along each other once joined. Segments shorter than wire_model.THIN
    radii or than wire_model.SHORT["B-spline"] wavelength give a
    UserWarning, and so do sources that deliver negative power in total
    (wire_model.warn_negative_power). The voltages are scaled by one power
    of two for the solve (V / I alike), so that any finite voltage gives the
    input impedance. workers must be a whole number of 1 or more, enrich and
    keep_Z True or False (a string such as "no" would count as True)."""
    wire_model.counts(workers=workers)
    wire_model.flags(enrich=enrich, keep_Z=keep_Z)
    workers = int(workers)
    # Everything that reads what the caller passed before the solve's turn
    # among the process's solves (_process.solving), and each warning of the
    # model stepping out of it (_process.warn): a warnings hook may wait for
    # another thread's solve.
    read = read_model(wires, degree, wavelength)
    degree = read.degree
    with solving():
        wires, feeds, (k, omega, seg_l, seg_r, tangents, junctions, support, polys) = model(read, degree, wavelength)
        c0, t0 = time.process_time(), time.perf_counter()
        # No more OpenMP threads than this fill's share of the cores other work
        # leaves idle (and the LU's BLAS threads fit its size and those cores:
        # lu_solve). The module keeps small calls on the calling thread itself.
        Z = run_fill(lambda threads, stop: fill_Z(wires, degree, k, omega, seg_l, seg_r, support, polys, tangents,
                                                  junctions, workers, stop), len(seg_l), FILL_MIN_SEG)
        if enrich:
            Z_pe, Z_ep, Z_ee = enrichment_blocks(wires, degree, junctions, k, omega, seg_l, seg_r, tangents,
                                                 support, polys)
            Z = np.block([[Z, Z_pe], [Z_ep, Z_ee]])
        c1, t1 = time.process_time(), time.perf_counter()
        # Each source is V/h along its gap segment; its current is the current's
        # mean over that segment. (The feeds sit away from the enrichment's
        # segments: their rows take no source.)
        B = gap_means(wires, degree, support, polys, seg_l, seg_r, feeds)
        B = np.hstack([B, np.zeros((len(B), len(Z) - B.shape[1]))])
        # V / I of the voltages scaled by one power of two: the right-hand side and
        # the currents stay far from overflow and the subnormals at any voltage.
        volts = wire_model.scaled_voltages([v for _, _, v in feeds])
        with blas_calls():                  # NumPy's BLAS: none may run as the process exits
            rhs = volts @ B
        current = lu_solve(Z, rhs, overwrite=not keep_Z)
        with blas_calls():
            gap_current = B @ current
        z_in = volts / gap_current + 0.0            # + 0.0: a 0 V source's 0 / I without negative zeros
        t2 = time.perf_counter()
        n_seg = [w.n_seg for w in wires]
        negative = wire_model.negative_power(volts, gap_current, lambda s: f"the source on segment {feeds[s][1]} of "
                                             f"wire {feeds[s][0] + 1}", seg_l, seg_r,
                                             np.repeat([w.radius for w in wires], n_seg),
                                             np.repeat(np.arange(len(wires)), n_seg), wire_names(wires), "B-spline")
    if negative is not None:
        warnings.warn(negative, UserWarning, stacklevel=2)
    return Solution(z_in, t1 - t0, t2 - t1, Z if keep_Z else None, c1 - c0)


# --- the NEC-2 peer ------------------------------------------------------------------

NecRun = collections.namedtuple("NecRun", "z_in fill factor peak")


def nec2c_run(wires, wavelength=1.0):
    """NecRun(z_in, fill seconds, factor seconds, peak bytes) from the NEC-2
    program nec2c as it reports them (the peak: its resident memory's high-water
    mark, by GNU time; None without it), or None when nec2c is absent: z_in a
    complex128 array with the
    input impedance of every source (its V / I, all sources driving) in the
    order of the fed wires, as solve() gives it. The deck is the same model:
    one GW card per wire (tags from 1), one EX card (an applied-field source)
    per fed wire on its gap segment (wire_model.nec2c_excitations: none for a
    source of 0 V, which nec2c would read as 1 V; its input impedance is 0,
    as solve() gives it), the frequency NEC_CVEL / wavelength MHz. Before
    nec2c runs, the wavelength is refused as solve() refuses it
    (wire_model.check_wavelength: a negative frequency keeps nec2c running
    without end), and so are the wires and sources, and a model nec2c
    cannot run: a wavelength whose frequency leaves the doubles
    (wire_model.nec2c_frequency) and segments nec2c refuses or runs without
    end on (wire_model.check_nec2c_segments)."""
    freq_mhz, wavelength = wire_model.nec2c_frequency(wavelength)
    wires = wire_model.wire_list(wires, Wire)
    wires = as_arrays(wires, *checked_wires(wires))
    feeds = sources(wires)
    wire_model.check_nec2c_segments(np.array([w.start for w in wires]), np.array([w.end for w in wires]),
                                    np.array([w.n_seg for w in wires]), wire_names(wires))
    exe = shutil.which("nec2c")
    if exe is None:
        return None
    first = np.cumsum([0] + [w.n_seg for w in wires])
    lines = ["CM _accelerators example", "CE"]
    # Every digit of the coordinates (a model far from the origin keeps its
    # segment lengths) that fits on a card nec2c reads whole.
    lines += [wire_model.nec2c_card("GW", (tag, w.n_seg), (*w.start, *w.end, w.radius))
              for tag, w in enumerate(wires, start=1)]
    lines.append("GE 0")
    excitations, written = wire_model.nec2c_excitations([(iw + 1, seg + 1, v) for iw, seg, v in feeds])
    lines += excitations
    lines += [wire_model.nec2c_card("FR", (0, 1, 0, 0), (freq_mhz, 0.0)), "XQ", "EN"]
    with tempfile.TemporaryDirectory() as tmp:
        deck, out = os.path.join(tmp, "in.nec"), os.path.join(tmp, "out.txt")
        with open(deck, "w") as f:
            f.write("\n".join(lines) + "\n")
        # GNU time reports nec2c's own peak resident memory (%M, KiB); this
        # process's child would carry this process's own peak in its count.
        timer = shutil.which("time")
        argv = [exe, "-i", deck, "-o", out]
        if timer:
            argv = [timer, "-f", "%M", "-o", os.path.join(tmp, "peak.txt")] + argv
        subprocess.run(argv, check=True, capture_output=True, timeout=600)
        peak = None
        if timer:
            with open(os.path.join(tmp, "peak.txt")) as f:
                peak = int(f.read().split()[-1]) * 1024
        with open(out) as f:
            text = f.read()
    z = wire_model.nec2c_impedances(text)          # by segment, counted over all wires from 1
    z_in = np.array([z[first[iw] + seg + 1] if w else 0j for (iw, seg, _), w in zip(feeds, written)])
    timing = re.search(r"FILL:\s*(\d+)\s*msec\s+FACTOR:\s*(\d+)\s*msec", text)
    fill, factor = (int(timing.group(1)) * 1e-3, int(timing.group(2)) * 1e-3) if timing else (None, None)
    return NecRun(z_in, fill, factor, peak)


def nec2c_input_impedance(wires, wavelength=1.0):
    """nec2c's input impedance of every source (as nec2c_run), or None when it is absent."""
    run = nec2c_run(wires, wavelength)
    return None if run is None else run[0]


# --- geometry builders ---------------------------------------------------------------------
#
# Every builder takes its sizes (lengths, spacings, the segment length, the
# radius) as fractions of `wavelength` (m) and returns Wire records in metres.
# A size that is not a positive number, a count that is not a whole number
# of 1 or more and a position (wire's a and b) that is not three finite
# numbers are refused at once, naming the argument, and so is a count that
# makes a model too large for the machine's memory (wire_model.check_size),
# as the three-term builders refuse it; the sizes are taken as floats
# (wire_model.sizes), whatever real numbers they were.

def _radius(radius, wavelength):
    radius = RADIUS if radius is None else radius
    wavelength, radius = wire_model.sizes(wavelength=wavelength, radius=radius)
    return radius * wavelength


def dipole(n_seg, length=0.5, wavelength=1.0, radius=None):
    """A centre-fed straight dipole along z."""
    wire_model.counts(n_seg=n_seg)
    wire_model.check_size(n_seg)          # before building a model too large to solve
    length, wavelength = wire_model.sizes(length=length, wavelength=wavelength)
    half, a = 0.5 * length * wavelength, _radius(radius, wavelength)
    return [Wire(np.array([0.0, 0.0, -half]), np.array([0.0, 0.0, half]), n_seg, True, radius=a)]


def dipole_with_parasite(n_seg, spacing=0.25, wavelength=1.0, radius=None):
    """A driven half-wave dipole and a parasitic element 0.52 wavelength long."""
    wire_model.counts(n_seg=n_seg)
    wire_model.check_size(2 * n_seg)
    spacing, wavelength = wire_model.sizes(spacing=spacing, wavelength=wavelength)
    driven, parasite = 0.5 * wavelength, 0.52 * wavelength
    x, a = spacing * wavelength, _radius(radius, wavelength)
    return [Wire(np.array([0.0, 0.0, -driven / 2]), np.array([0.0, 0.0, driven / 2]), n_seg, True, radius=a),
            Wire(np.array([x, 0.0, -parasite / 2]), np.array([x, 0.0, parasite / 2]), n_seg, radius=a)]


def _segments(length, seg_length):
    """The whole number of segments of about seg_length in `length` (both in
    wavelengths), at least 1; refused where it passes the doubles (solve()
    refuses a model too large for the machine's memory)."""
    with np.errstate(over="ignore"):
        ratio = length / seg_length
    if not ratio < math.inf:
        raise ValueError(f"seg_length {seg_length!r} cuts {length:.3g} wavelength into more segments than a double "
                         "counts: take longer segments")
    return max(1, round(ratio))


def wire(a, b, seg_length, wavelength=1.0, radius=None, **kw):
    """A wire from a to b cut into segments of about seg_length (all in wavelengths)."""
    a, b = wire_model.position("a", a), wire_model.position("b", b)
    seg_length, wavelength = wire_model.sizes(seg_length=seg_length, wavelength=wavelength)
    n = _segments(float(wire_model.lengths(b - a)), seg_length)   # in wavelengths: the same at any wavelength
    return Wire(a * wavelength, b * wavelength, n, radius=_radius(radius, wavelength), **kw)


def l_antenna(seg_length, feed="corner", wavelength=1.0, radius=None):
    """Two quarter-wave wires at a right angle, fed on the corner segment of the
    vertical arm, on the next one ("next") or in its middle ("middle")."""
    wire_model.choice("feed", feed, ("corner", "next", "middle"))
    size = dict(wavelength=wavelength, radius=radius)
    up = wire((0, 0, 0.25), (0, 0, 0), seg_length, feed=True, **size)
    up.feed_seg = {"corner": up.n_seg - 1, "next": up.n_seg - 2, "middle": None}[feed]
    return [up, wire((0, 0, 0), (0.25, 0, 0), seg_length, **size)]


def t_antenna(seg_length, feed="middle", wavelength=1.0, radius=None):
    """A quarter-wave wire below two quarter-wave arms, three wires at one
    point; the lower wire fed in its middle or on its segment at the junction
    ("junction")."""
    wire_model.choice("feed", feed, ("middle", "junction"))
    size = dict(wavelength=wavelength, radius=radius)
    low = wire((0, 0, -0.25), (0, 0, 0), seg_length, feed=True, **size)
    if feed == "junction":
        low.feed_seg = low.n_seg - 1
    return [low, wire((0, 0, 0), (-0.25, 0, 0), seg_length, **size),
            wire((0, 0, 0), (0.25, 0, 0), seg_length, **size)]


def split_dipole(seg_length, split=True, wavelength=1.0, radius=None):
    """A centre-fed half-wave dipole (an odd number of segments) as two
    collinear wires joined a quarter of its length above the centre;
    split=False: the same dipole as one wire."""
    seg_length, = wire_model.sizes(seg_length=seg_length)
    wire_model.flags(split=split)
    wavelength, = wire_model.sizes(wavelength=wavelength)
    q, a = 0.25 * wavelength, _radius(radius, wavelength)
    n = _segments(0.5, seg_length) | 1
    if not split:
        return [Wire(np.array([0, 0, -q]), np.array([0, 0, q]), n, True, radius=a)]
    cut = n // 2 + (n + 2) // 4                    # segments below the joint
    joint = np.array([0, 0, -q + 2 * q * cut / n])
    return [Wire(np.array([0, 0, -q]), joint, cut, True, n // 2, radius=a),
            Wire(joint, np.array([0, 0, q]), n - cut, radius=a)]


def bent_dipole(seg_length, wavelength=1.0, radius=None):
    """A dipole bent down at both sides: a short fed centre wire, two sloping
    wires and two drooping ends, five wires in a chain."""
    pts = [(-0.16, 0, -0.14), (-0.16, 0, -0.06), (-0.06, 0, 0), (0.06, 0, 0), (0.16, 0, -0.06), (0.16, 0, -0.14)]
    wires = [wire(a, b, seg_length, wavelength, radius) for a, b in zip(pts[:-1], pts[1:])]
    wires[2].feed = True
    wires[2].n_seg |= 1                              # odd: a centre segment for the feed
    return wires


def square_loop(seg_length, feed="corner", side=0.25, wavelength=1.0, radius=None):
    """A square loop of four wires joined at its corners (one wavelength round
    at the default side), fed on the first wire: on its segment at a corner
    ("corner") or in its middle ("middle"; every side an odd number of
    segments)."""
    seg_length, side = wire_model.sizes(seg_length=seg_length, side=side)
    wire_model.choice("feed", feed, ("corner", "middle"))
    n = _segments(side, seg_length) | 1
    c = [(0, 0, 0), (side, 0, 0), (side, 0, side), (0, 0, side)]
    h = side / n
    wires = [wire(c[i], c[(i + 1) % 4], h, wavelength, radius) for i in range(4)]
    wires[0].feed, wires[0].feed_seg = True, {"corner": 0, "middle": None}[feed]
    return wires


def v_antenna(seg_length, feed="apex", droop=30.0, arm=0.25, wavelength=1.0, radius=None):
    """An inverted V: two arms of `arm` wavelengths meeting at the apex, each
    `droop` degrees below the horizontal (droop 0: a straight dipole of two
    wires). Wire 1 runs from the left tip up to the apex, wire 2 from the apex
    down to the right tip, so that a positive voltage on either drives the
    current the same way round. feed: "apex", one source on wire 1's segment at
    the apex; "next", on the segment below it; "both", one source on each apex
    segment (NEC's usual feed of a V of two wires: the two in series);
    "both_next", one on each of the two segments one from the apex."""
    arm, = wire_model.sizes(arm=arm)
    droop, = wire_model.angles(droop=droop)
    wire_model.choice("feed", feed, ("apex", "next", "both", "both_next"))
    dx, dz = arm * math.cos(math.radians(droop)), -arm * math.sin(math.radians(droop))
    left = wire((-dx, 0, dz), (0, 0, 0), seg_length, wavelength, radius)
    right = wire((0, 0, 0), (dx, 0, dz), seg_length, wavelength, radius)
    n = left.n_seg
    left.feed, left.feed_seg = True, {"apex": n - 1, "next": n - 2, "both": n - 1, "both_next": n - 2}[feed]
    if feed in ("both", "both_next"):
        right.feed, right.feed_seg = True, {"both": 0, "both_next": 1}[feed]
    return [left, right]


def long_wire(n_seg=2000, seg_length=0.01, wavelength=1.0, radius=None):
    """One straight centre-fed wire of n_seg segments (20 wavelengths at the default)."""
    wire_model.counts(n_seg=n_seg)
    wire_model.check_size(n_seg)          # before its length: 10**400 segments leave the doubles
    seg_length, wavelength = wire_model.sizes(seg_length=seg_length, wavelength=wavelength)
    half = 0.5 * n_seg * seg_length * wavelength
    return [Wire(np.array([0.0, 0.0, -half]), np.array([0.0, 0.0, half]), n_seg, True,
                 radius=_radius(radius, wavelength))]


def dipole_array(n_dipoles=100, n_seg=20, spacing=0.5, wavelength=1.0, radius=None):
    """A square grid of parallel half-wave dipoles, the one nearest the centre fed."""
    wire_model.counts(n_dipoles=n_dipoles, n_seg=n_seg)
    spacing, = wire_model.sizes(spacing=spacing)
    wire_model.check_size(n_dipoles * n_seg)          # before building a model too large to solve
    wavelength, = wire_model.sizes(wavelength=wavelength)
    side = int(math.ceil(math.sqrt(n_dipoles)))
    d, q, a = spacing * wavelength, 0.25 * wavelength, _radius(radius, wavelength)
    wires = []
    for i in range(n_dipoles):
        x, y = (i % side) * d, (i // side) * d
        wires.append(Wire(np.array([x, y, -q]), np.array([x, y, q]), n_seg, radius=a))
    centre = (side // 2) * side + side // 2
    wires[min(centre, n_dipoles - 1)].feed = True
    return wires


# --- the printed cases ----------------------------------------------------------------------

def _ohm(z):
    """An impedance in the tables' columns: 10 characters a part, two decimals."""
    return wire_model.impedance_text(z, ">10.2f", " ")


def source_names(wires):
    """One label per source: its wire (from 1) and segment (from 0)."""
    return [f"wire {iw + 1} seg {seg}" for iw, seg, _ in sources(wires)]


JUNCTION_CASES = [
    ("L, fed on the corner segment", l_antenna),
    ("L, fed one segment from the corner", lambda h, **kw: l_antenna(h, feed="next", **kw)),
    ("L, fed in the middle of the vertical arm", lambda h, **kw: l_antenna(h, feed="middle", **kw)),
    ("T, three wires at one point", t_antenna),
    ("T, fed on the segment at the junction", lambda h, **kw: t_antenna(h, feed="junction", **kw)),
    ("dipole as two collinear wires", split_dipole),
    ("the same dipole as one wire", lambda h, **kw: split_dipole(h, split=False, **kw)),
    ("bent dipole, five wires", bent_dipole),
    ("square loop, fed on a corner segment", square_loop),
    ("square loop, fed mid-side", lambda h, **kw: square_loop(h, feed="middle", **kw)),
    ("V 120 deg, fed on an apex segment", v_antenna),
    ("V 120 deg, fed one segment off the apex", lambda h, **kw: v_antenna(h, feed="next", **kw)),
    ("V 120 deg, both apex segments fed", lambda h, **kw: v_antenna(h, feed="both", **kw)),
    ("V 120 deg, both next segments fed", lambda h, **kw: v_antenna(h, feed="both_next", **kw)),
    ("V 180 deg (two wires), both apex segments", lambda h, **kw: v_antenna(h, feed="both", droop=0.0, **kw)),
]


def junction_cases(seg_lengths=(0.025, 0.0125), wavelength=1.0, out=sys.stdout):
    """Wires joined at their ends, D = 1 and 3, beside nec2c: one row per source."""
    print(f"\nWires joined at shared end points (radius {RADIUS:g} wavelength; one junction basis per wire beyond the "
          "first at each junction;\n one row per source: its wire, counted from 1, and segment, counted from 0; * the "
          "source's segment touches a junction)", file=out)
    print(f"  {'case':<42} {'source':<14} {'segments':>8} {'D = 1 Z_in [ohm]':>22} {'D = 3 Z_in [ohm]':>22} "
          f"{'nec2c Z_in [ohm]':>22} {'D = 3 - nec2c':>13}", file=out)
    for name, build in JUNCTION_CASES:
        for h in seg_lengths:
            wires = build(h, wavelength=wavelength)
            z1 = solve(wires, 1, wavelength=wavelength).z_in
            z3 = solve(wires, 3, wavelength=wavelength).z_in
            z_nec = nec2c_input_impedance(wires, wavelength)
            on_junction = junction_sources(wires)
            for s, label in enumerate(source_names(wires)):
                cols = (f"{_ohm(z_nec[s])} "
                        f"{100 * abs(z3[s] - z_nec[s]) / abs(z_nec[s]):>12.1f}%"
                        if z_nec is not None else f"{'-':>22} {'-':>13}")
                label += "*" if on_junction[s] else ""
                print(f"  {name if s == 0 else '':<42} {label:<14} {sum(w.n_seg for w in wires):>8} "
                      f"{_ohm(z1[s])} {_ohm(z3[s])} {cols}",
                      file=out)
    wires = t_antenna(seg_lengths[0], wavelength=wavelength)
    z_plain = solve(wires, 3, wavelength=wavelength).z_in[0]
    z_enr = solve(wires, 3, enrich=True, wavelength=wavelength).z_in[0]
    moved = 100 * abs(z_enr - z_plain) / abs(z_plain)
    # The L with short segments, fed on the corner segment and one segment off it.
    fine = seg_lengths[-1] / 2
    ell = {feed: l_antenna(fine, feed=feed, wavelength=wavelength) for feed in ("corner", "next")}
    mine = {feed: wire_model.impedance_text(solve(w, 3, wavelength=wavelength).z_in[0], ".1f")
            for feed, w in ell.items()}
    nec = {feed: nec2c_input_impedance(w, wavelength) for feed, w in ell.items()}
    n_fine = sum(w.n_seg for w in ell["corner"])
    converge = (f"  On the L of {n_fine} segments: {mine['corner']} on the corner segment and {mine['next']} next to "
                "it here")
    if None in nec.values():
        converge += "."
    else:
        nec = {feed: wire_model.impedance_text(z[0], ".1f") for feed, z in nec.items()}
        converge += f",\n  {nec['corner']} and {nec['next']} by nec2c."
    print(f"""\
  The dipole of two wires is the one-wire dipole (to 1e-5: the moments across the joint come from a
  graded Gauss rule, not the closed form; at D >= 2 the two-wire basis is only continuous at the
  joint and holds D - 1 functions more, which take no current here; fed next to the joint they would
  bend the current at the gap's edge and move Z_in by 0.2 % at D = 3).
  Sources on a junction segment (*): where the source's segment touches a bend (a loop's corner, a V's
  apex, the L's corner, the T's joint), this value and nec2c's part: by 1.7 to 8.5 % with segments of 25
  and 12.5 radii, up to 11.4 % at 6 and 3 (D = 3), more for a sharper bend (the V of 120 degrees least,
  the T and a delta loop's 60-degree corner most) and 0.5 to 2.5 points more each time the segments
  halve (the gap follows the segment length over the radius: on the L about 4 % at 25 radii, 7 % at 6).
  At a straight joint (the V of 180 degrees) and one segment off a bend they agree as on a straight
  dipole. As the segments shrink, a gap one segment off the bend comes to the bend: this value on the
  junction segment and next to it come together, nec2c's on the junction segment stays away from its
  own next to it.
{converge}
  NEC-2 matches the applied field V/h at one point, the centre of the source segment, half a segment
  from the joint, takes the current there, and shapes that segment's current by its junction charge
  condition; here each basis is tested against the gap's field over the whole segment, the pairs across
  the joint take a rule graded to the radius, and the current is the gap's mean. The module's own NEC-2
  formulation (examples/nec2_threeterm.py) gives nec2c's digits on such feeds: the difference is the
  discretisation, not the module's integrals. A junction source also moves nec2c's value of every other
  source: each source's current sums the currents that all the sources drive on its segment, and the
  current nec2c's junction source drives elsewhere differs from this one's by 7 to 12 % (nec2c's
  admittance matrix is not reciprocal there, by 7 to 11 %; this one's is, by construction), so with a
  delta loop fed on a corner segment and mid-side, a mid-side source far from any junction is 13 to 21 %
  off (docs/guide.md). Off the junction segments the two part too where several wires meet near the
  source (7 to 11 %), on a one-segment feed wire (13 to 25 %) and at a high-impedance feed (7 to 12 %),
  by regime in docs/accuracy.md; for nec2c's digits, solve with examples/nec2_threeterm.py.
  The module's singular enrichment (assemble_Z_enrich, u log u at the T's junction) moves the T's
  D = 3 input impedance by {moved:.2f} %, well below the change from one segment count to the next:
  it does not pay here and is not used.""", file=out)


def junction_sources(wires):
    """Per source: whether its gap segment has an end on a junction."""
    ends = {(iw, e) for members in find_junctions(wires) for iw, e in members}
    return [(iw, 0) in ends and seg == 0 or (iw, 1) in ends and seg == wires[iw].n_seg - 1
            for iw, seg, _ in sources(wires)]


def run_case(title, build, seg_counts, degrees=(1, 2, 3), nec_segments=None, wavelength=1.0, out=sys.stdout):
    """build(n, wavelength=...) -> wires; prints every source's Z_in per degree and segment count."""
    print(f"\n{title}  (wavelength {wavelength:g} m, radius {RADIUS:g} wavelength)", file=out)
    print(f"  {'degree':>6} {'segments':>8} {'basis':>6} {'Z_in [ohm]':>22} {'fill [ms]':>10} {'solve [ms]':>10}",
          file=out)
    results = {}
    for degree in degrees:
        for n in seg_counts:
            wires = build(n, wavelength=wavelength)
            z_in, t_fill, t_solve, Z, _ = solve(wires, degree, wavelength=wavelength)
            results[degree, n] = z_in
            for s, z in enumerate(z_in):
                times = f" {1e3 * t_fill:>10.1f} {1e3 * t_solve:>10.1f}" if s == 0 else ""
                print(f"  {degree:>6} {n:>8} {Z.shape[0]:>6} {_ohm(z)}{times}", file=out)
    n_nec = nec_segments or max(seg_counts)
    z_nec = nec2c_input_impedance(build(n_nec, wavelength=wavelength), wavelength)
    if z_nec is None:
        print("  nec2c not installed: no NEC-2 comparison", file=out)
    else:
        for z in z_nec:
            print(f"  {'NEC-2':>6} {n_nec:>8} {'':>6} {_ohm(z)}   (nec2c, same geometry)",
                  file=out)
    return results, z_nec


def accuracy_per_cost(seg_counts=(5, 7, 9, 11, 15, 21, 31, 41, 61, 81, 101, 121, 161, 201), reference=241,
                      wavelength=1.0, out=sys.stdout):
    """For each degree and for nec2c: the first segment count whose input
    impedance is within 0.5 % of the method's own value at `reference`
    segments, and the fill time there."""
    print(f"\nAccuracy per cost, half-wave dipole: first segment count within 0.5 % of the method's own "
          f"value at {reference} segments", file=out)
    print(f"  {'method':>8} {'converged Z_in [ohm]':>22} {'segments':>8} {'Z_in there [ohm]':>22} "
          f"{'fill [ms]':>10}", file=out)
    def module(n, degree):
        r = solve(dipole(n, wavelength=wavelength), degree, wavelength=wavelength)
        return r.z_in[0], r.fill

    def nec(n):
        z_in, fill = nec2c_run(dipole(n, wavelength=wavelength), wavelength)[:2]
        return z_in[0], fill

    methods = [(f"D = {d}", functools.partial(module, degree=d)) for d in (1, 2, 3)]
    if shutil.which("nec2c"):
        methods.append(("nec2c", nec))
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
        print(f"  {name:>8} {_ohm(z_ref)} {n:>8} {_ohm(z)} "
              f"{fill}", file=out)


MB = 2 ** 20


def large_cases(wavelength=1.0, degrees=(1, 2, 3), n_seg=2000, out=sys.stdout):
    """Fill at N = n_seg segments (large_case), on one thread and on all cores,
    beside nec2c's FILL; the process's peak memory during the fill and solve
    beside nec2c's. "All cores" are the OpenMP threads the user allows the
    calling thread (openmp_threads: OMP_NUM_THREADS, OMP_THREAD_LIMIT or the
    affinity mask where set, or a lower limit set in the process, as with
    threadpoolctl's threadpool_limits(1, "openmp")), and only the module's
    OpenMP is limited, never above that: a BLAS pool is never set above the
    count it started with (SciPy's OpenBLAS would crash in the solve's LU).
    Returns the input impedance of every case and degree, from the solve on
    all cores, in the order printed."""
    cores = openmp_threads()            # the user's: their start count, or a limit they set on this thread
    # Blocks side by side: a few, each call on several cores. With one block
    # per core the threads queue for the interpreter lock between their calls.
    side = max(2, cores // 4) if cores > 1 else 1
    blocks = (f', or {side} blocks side by side, each call on {cores // side} of them ("blocks")' if side > 1
              else "")
    every = f"all {cores} cores" if cores > 1 else "1 core"
    print("\n" + textwrap.fill(
        f"Large cases, N = {n_seg} segments. The fill's CPU time on one thread (module and nec2c alike) and on "
        f"{every} the module's wall and CPU time (the process's, every thread's, during the fill; nec2c runs on "
        "one thread only), the faster of two "
        f'ways: the module\'s calls one after the other, each on all cores ("calls"){blocks}; times in seconds, '
        "the ratios nec2c FILL / module fill (> 1: the module is faster). All cores are the threads "
        "OMP_NUM_THREADS, OMP_THREAD_LIMIT or the affinity mask allow. Peak: the process's resident memory at "
        "its highest during the fill and solve on all cores (Z factored in place), beside the size of Z and "
        "nec2c's peak over its whole run; MB of 2^20 bytes.", 106), file=out)
    print(f"  {'':<40} {'':>6} {'':>6} {'':>22} {'1 thread':>9} {'':>6} {'all cores':>24} {'':>6}", file=out)
    print(f"  {'case':<40} {'degree':>6} {'basis':>6} {'Z_in [ohm]':>22} {'CPU':>9} {'ratio':>6} "
          f"{'wall':>9} {'CPU':>7} {'ratio':>6} {'how':>6} {'peak':>6} {'Z':>5}", file=out)
    cases = [(f"{n_seg // 20} half-wave dipoles x 20 segments", large_case("array", n_seg, wavelength)),
             (f"straight wire, {n_seg} segments of 0.01 wl", large_case("wire", n_seg, wavelength))]
    loads, gaps, z_all = [], {}, []
    for title, wires in cases:
        nec = nec2c_run(wires, wavelength)
        nec_fill = nec.fill if nec and nec.fill else None
        for degree in degrees:
            # Best of three: the first fills of a process pay one-time costs
            # (0.3-0.5 s at N = 2000) that are no part of a fill.
            one = run_step(1, lambda stop: fill_time(wires, degree, 1, wavelength, 3, stop))[1]
            loads.append(os.getloadavg()[0])
            ways = {how: fill_time(wires, degree, workers, wavelength=wavelength, repeat=2)
                    for how, workers in [("calls", 1)] + [("blocks", side)] * (side > 1)}
            how = min(ways, key=lambda w: ways[w][0])
            measured = wire_model.reset_peak_memory()
            full = solve(wires, degree, workers=side if how == "blocks" else 1, wavelength=wavelength,
                         keep_Z=False)
            peak = f"{wire_model.peak_memory() / MB:>6.0f}" if measured else f"{'-':>6}"
            loads.append(os.getloadavg()[0])
            wall, cpu = ways[how]
            z_in, n_basis = full.z_in[0], sum(w.n_seg + degree - 2 for w in wires)
            z_all.append(z_in)
            ratios = (f"{nec_fill / one:>5.2f}x", f"{nec_fill / wall:>5.2f}x") if nec_fill else ("-", "-")
            print(f"  {title:<40} {degree:>6} {n_basis:>6} {_ohm(z_in)} "
                  f"{one:>9.3f} {ratios[0]:>6} {wall:>9.3f} {cpu:>7.2f} {ratios[1]:>6} {how:>6} {peak} "
                  f"{16 * n_basis ** 2 / MB:>5.0f}", file=out)
            if nec:
                gaps[title, degree] = abs(z_in - nec.z_in[0]) / abs(nec.z_in[0])
        if nec:
            nec_peak = f"{nec.peak / MB:>6.0f}" if nec.peak else f"{'-':>6}"
            print(f"  {title:<40} {'nec2c':>6} {'':>6} {_ohm(nec.z_in[0])} "
                  f"{nec.fill:>9.3f}   (nec2c's FILL, one thread){'':>27} {nec_peak} "
                  f"{16 * sum(w.n_seg for w in wires) ** 2 / MB:>5.0f}", file=out)
    machine = f"{os.cpu_count()} cores" if os.cpu_count() > 1 else "1 core"
    print(f"  Load average during the runs: {min(loads):.1f} to {max(loads):.1f} on {machine}: "
          "when other processes hold\n  cores, the all-core times are upper bounds and their ratios lower bounds.",
          file=out)
    title = cases[0][0]
    if (title, 1) in gaps and (title, 3) in gaps:
        print(f"""\
  On the array (20 segments per element) D = 1 is {100 * gaps[title, 1]:.0f} % from nec2c and D = 3 \
{100 * gaps[title, 3]:.1f} %: as
  the accuracy table above shows, D = 1 (piecewise-linear current) needs several times the segments of
  D = 3 for the same accuracy, and 20 segments per half wave leave it far from converged.""", file=out)
    return z_all


def large_case(kind, n_seg, wavelength=1.0):
    """An array of n_seg / 20 half-wave dipoles of 20 segments ("array") or one
    straight wire of n_seg segments ("wire")."""
    if kind == "array":
        return dipole_array(n_dipoles=n_seg // 20, wavelength=wavelength)
    return long_wire(n_seg=n_seg, wavelength=wavelength)


def memory_case(kind, n_seg, degree=3, workers=1):
    """Solve large_case(kind, n_seg) with Z factored in place, in this process:
    (the process's peak resident memory since it started this program, bytes
    of Z). The peak is VmHWM, not getrusage's ru_maxrss: the latter also holds
    the peak of the process that started this one, up to its exec."""
    wires = large_case(kind, n_seg)
    n_basis = len(basis_tables(wires, degree)[0])
    solve(wires, degree, workers=workers, keep_Z=False)
    return wire_model.peak_memory(), 16 * n_basis ** 2


def memory_table(seg_counts, degree=3, out=sys.stdout):
    """Each large case in a fresh process (the whole process's peak counts):
    its peak memory beside Z's size and the bound 1.3 Z + 100 MB, the blocks of
    the fill one after the other (each module call on all cores) and side by
    side on all cores (the threads the user allows the calling thread; a
    lower limit set in this process reaches the children as OMP_NUM_THREADS)."""
    cores = openmp_threads()
    env = dict(os.environ, OMP_NUM_THREADS=str(cores)) if cores < ALLOWED else None
    print(f"Peak resident memory of the whole process, degree {degree}: MB of 2^20 bytes", file=out)
    print(f"  {'case':<6} {'segments':>8} {'workers':>7} {'Z':>7} {'peak':>7} {'1.3 Z + 100':>11} {'peak / Z':>8}",
          file=out)
    for n_seg in seg_counts:
        for kind in ("array", "wire"):
            for workers in (1, cores):
                run = subprocess.run([sys.executable, __file__, "--memory-case", kind, str(n_seg), str(degree),
                                      str(workers)], check=True, capture_output=True, text=True, env=env)
                peak, z = map(int, run.stdout.split())
                print(f"  {kind:<6} {n_seg:>8} {workers:>7} {z / MB:>7.0f} {peak / MB:>7.0f} "
                      f"{(1.3 * z + 100 * MB) / MB:>11.0f} {peak / z:>8.2f}", file=out, flush=True)


def main():
    wavelength = 1.0                 # metres (nec2c's 299.8 MHz); every case is built in fractions of it
    print("Free-space B-spline Galerkin solves of thin wires with _accelerators, beside nec2c (NEC-2)")
    print("Columns: degree is the degree D of the B-splines that carry the current (1 piecewise linear, 3 cubic);\n"
          "basis is the number of basis functions, the order of Z. Z_in: input impedance V/I at the 1 V source.")
    run_case("Centre-fed half-wave dipole", dipole, seg_counts=(11, 21, 41, 81), wavelength=wavelength)
    run_case("Driven half-wave dipole with a parasitic element 0.25 wavelength away",
             dipole_with_parasite, seg_counts=(11, 21, 41, 81), wavelength=wavelength)
    junction_cases(wavelength=wavelength)
    accuracy_per_cost(wavelength=wavelength)
    large_cases(wavelength=wavelength)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--memory-case"]:         # one case, for memory_table
        kind, n_seg, degree, workers = sys.argv[2], *map(int, sys.argv[3:6])
        print(*memory_case(kind, n_seg, degree, workers))
    elif sys.argv[1:2] == ["--memory"]:            # e.g. --memory 4000 8000
        memory_table([int(n) for n in sys.argv[2:]] or [4000])
    elif sys.argv[1:2] == ["--large"]:             # e.g. --large 4000: the large cases alone, at that size
        large_cases(n_seg=int(sys.argv[2]))
    else:
        main()
