"""NEC-2's own formulation with _accelerators: three-term collocation.

NEC-2 expands the current on every segment as A + B sin k s + C cos k s (s from
the segment centre) and enforces the tangential field at the segment centres.
This script plays the host's part: it builds NEC-2's basis functions (one per
segment, spanning it and its neighbours, fixed by NEC-2's junction and end-cap
conditions), asks `sinusoidal_field_tensor` for the fields of the constant,
sine and cosine terms of every segment at every centre, combines them into the
interaction matrix (a sparse product: each basis touches three segments, or
every wire of a junction, whose terms are summed once per junction point),
applies delta-gap sources (any number, each an applied field V/length on one
segment, as nec2c's EX card) and solves for the input impedance V/I of every
source. Segment ends within 1e-3 of the shorter
of the two segments are joined and moved to their mean, as NEC-2 joins them
(examples/wire_model.py, the model check both examples share); a model it
cannot solve right is refused with a one-line ValueError naming the wire (by
tag) or argument (wires that are not a list of Wire, a tag that is not a
whole number, a wire's ends not finite, its length zero, its radius not
positive, its segments not a whole number of 1 or more, a source voltage not
finite, every source at 0 V, ends that nearly meet, wires that touch away
from a joined segment end or overlap, a model too large for the machine's
memory), and segments shorter than two radii give a UserWarning, as do a
wire whose surface reaches into the ground or whose end, off it, lies
within its radius of it (warn_in_ground) and sources that deliver negative
power in total, which no passive antenna can (wire_model.warn_negative_power).
The model is checked in metres and solved in wavelengths (Structure), so any
wavelength gives the answer at 1 m; a model far out against its own extent
is measured from its midpoint first (x and y alone over a ground), so that
it gives the answer of the same model at the origin.

A ground is NEC-2's (GE 1 with GN 1 or GN 0): ("perfect",), or ("lossy",
eps_r, sigma) by the reflection-coefficient image, the Fresnel coefficients
at each pair's specular angle. A wire end within 1e-3 of its segment of
z = 0 stands on the ground: it is put at z = 0 and joined to its own image,
as nec2c joins it, so that a monopole, an inverted L or a loop on the ground
give nec2c's digits; a wire reaching below z = 0, or one lying in it, is
refused, and so is a ground that is not one of the two. The ground's code:
check_ground and permittivity (the ground given), check_heights and
ON_GROUND (wires below it, ends on it), warn_in_ground (wires that reach
into it, ends just above it), Structure's IMAGE ends (in _connect, folded
onto their segments in _basis), ground_of, ground_image,
lossy_image_tables and image_tensors (the image and its fields), the
image's rows in fill_blocked and impedance_matrix, and nec2c_sources's GE
and GN cards. Sources are numbered as on an EX card: segment m of a tag is
the tag's m-th segment counted across all its wires in the order given; of
tag 0, the model's m-th segment.

It prints, beside the `nec2c` program for the same decks:
1. a half-wave dipole and a two-element array (driven dipole and a parasitic
   reflector) at 299.8 MHz: input impedances, equal to nec2c's printed digits;
2. sources on junction segments: an inverted V fed on both apex segments (two
   sources, one impedance each), the V fed on one apex segment and a square
   loop fed on a corner segment and mid-side, nec2c's digits to one unit of
   the fifth (the two solvers differ by about 1e-5 relative);
3. an adapted case, as a user edits the script: another frequency (146 MHz),
   the dipole lengthened to a half wave there and tilted, the reflector moved;
4. antennas over ground, beside nec2c with GE 1: a vertical dipole 0.3
   wavelength up, a vertical with four raised radials, and, standing on the
   ground, a quarter-wave monopole and an inverted L, over lossy ground by the
   reflection-coefficient image (`sinusoidal_field_tensor_refl`, nec2c's GN
   0); the monopole on a perfect ground (GN 1);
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
or a taskset mask, where set, are "all cores". A fill and an LU take the
threads their size pays for, no more than their share of the idle cores,
and only ever lower a count, the fill its thread's OpenMP count, the LU
SciPy's BLAS pool; solve() may be called from many threads at once
(examples/_process.py says how and why).
"""
import bisect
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
import warnings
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
from _process import (Stop, Tasks, blas_calls, limit_openmp, lu_solve, openmp_threads, run_fill, run_step,  # noqa: E402
                      solving, stepped_out, warn)

FREQ_MHZ = 299.8            # one wavelength = 1 m in nec2c
NEC_CVEL = wire_model.NEC_CVEL   # nec2c's speed of light, 1e6 m/s (299.8)
ETA = 376.73                # nec2c's free-space impedance, ohm
N_QP = 16                   # Gauss-Legendre nodes for the constant term's smooth remainder
N_QP_FAR = 4                # ... between segments of wires FAR_RATIO segment lengths apart or more
FAR_RATIO = 10.0
NEAR_BLOCK = 1 << 18        # wire pairs whose bounding spheres near_columns compares at a time
NEAR_GAP = 32               # near wires this many columns apart or fewer share a call of N_QP nodes (the far
                            # pairs between them too): a call costs as much as about a hundred pairs
ROW_BLOCK = 4               # observer rows per block of the blocked fill, at least: its tensors, the
BLOCK_ROWS = 32             # combination's taps and scratch (96 bytes per row and column) in BLOCK_BYTES,
BLOCK_BYTES = 3_000_000     # at most BLOCK_ROWS rows (block_rows): one core's cache at N = 2000 (15 rows),
                            # and fewer, longer NumPy passes and calls on small models (one thread, best
                            # of several: N = 100 took 2.5 ms in blocks of 4 rows, 1.6 in 32; N = 320
                            # 13.5 and 10.7 ms; N = 1000 and 2000 alike)
TURN_PAIRS = 8000           # a block's tensors hand the solve's turn on (_process.stepped_out) from this
                            # many row-column pairs: about half a millisecond of the module's work
LANES = 4                   # threads of the all-core fill, each computing and combining its own chunks
LANE_CALLS = 1.0            # lanes at most this over the near wires' module calls per row, at least two: on a
                            # grid of wires (1.8 calls a row of 180 pairs each, N = 1248) four lanes took
                            # 190 ms, two 134 and 160 (teams of 2 and 1), one 180; on dipole arrays (0.05)
                            # and a radial screen (none: its near wires are all near) four were the fastest
LANE_ROWS = 64              # observer rows per chunk of a lane: few module calls (few wake-ups of its
                            # team) and NumPy passes long enough that the lanes seldom wait for the
                            # interpreter lock; fewer where a chunk's tables would pass LANE_BYTES
LANE_BYTES = 12_288_000     # a lane's tables (tensors and the combination's scratch; with a ground the
                            # image's tensors and tables too): 64 rows at N = 2000 in free space, so
                            # that the lanes hold under 50 MB beside Z at any N
FILL_MIN_N = 500            # solve()'s fill on one thread below this many segments, and from there on
FILL_N_PER_THREAD = 100     # a thread per this many (_process.fill_threads): below, a lane's thread, its
                            # pool and its team cost about what they save, and whether a solve gains or
                            # loses a few per cent is the machine's noise (measured quiet, default beside
                            # one thread, best of 5 s of pairs: N = 300 0.92 to 1.05 with lanes, 0.92
                            # without; N = 500 0.78 to 0.89 with lanes, 0.87 without)
EULER_GAMMA = 0.577215664
ON_GROUND = 1e-3            # an end this fraction of its segment from z = 0 or less is on the ground (nec2c's)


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
    """Wires named by their tags in messages, as nec2c's cards name them,
    after checked_wires: each tag as an int, so that no message formats an
    object of the caller's (its __format__ could wait for another thread's
    solve while this one holds its turn)."""
    return wire_model.Names([int(w.tag) for w in wires], "wire with tag", "wires with tags", "the ")


Read = collections.namedtuple("Read", "wavelength ground names tags p1 p2 n_seg radius")


def read_model(wires, freq_mhz=None, ground=None, wavelength=None):
    """The caller's model as Structure takes it, read once: the frequency
    (check_frequency), the ground (check_ground) and the wires
    (checked_wires, wire_model.check_wires: their ends, segments and radii as
    float and int arrays, their tags as ints), after every refusal of their
    values. Everything of the caller's (its numbers of any type, a
    generator) runs here, none of it in what Structure builds from this;
    solve() reads before it takes its turn among the process's solves
    (_process.solving)."""
    wavelength = check_frequency(freq_mhz, wavelength)[1]
    ground = check_ground(ground)
    wires = checked_wires(wires)
    names = tag_names(wires)
    tags = names.ids
    p1, p2, n_seg, radius = wire_model.check_wires([w.p1 for w in wires], [w.p2 for w in wires],
                                                   [w.n_seg for w in wires], [w.radius for w in wires], names)
    return Read(wavelength, ground, names, np.array(tags, np.int64), p1, p2, n_seg, radius)


def checked_wires(wires):
    """The wires as a list (wire_model.wire_list: a lone Wire, or anything
    but an iterable of Wire, refused in one line), after refusing a tag that
    is not a whole number (of any integer type, not a bool, within int64),
    as a GW card's, naming the wire by its position in the list: a tag
    names the wire in every later message, and sources find it by it."""
    wires = wire_model.wire_list(wires, Wire)
    for i, w in enumerate(wires):
        if not wire_model._whole(w.tag) or not -2**63 <= w.tag < 2**63:
            raise ValueError(f"the wire at position {i + 1} of the list has tag {wire_model._brief(w.tag)}: a tag is a "
                             "whole number, as on a GW card")
    return wires


def check_ground(ground):
    """The ground as solve() takes it: None (free space), ("perfect",) or
    ("lossy", eps_r, sigma) with eps_r a finite number of at least 1 and sigma
    a finite number of S/m, 0 or more; anything else is refused in one line
    naming the ground. A checked ground is a tuple, its numbers floats."""
    if ground is None:
        return None
    shape = 'ground must be None, ("perfect",) or ("lossy", eps_r, sigma in S/m)'
    if not isinstance(ground, (tuple, list)) or len(ground) == 0 or not isinstance(ground[0], str):
        raise ValueError(f"{shape}, got {wire_model._brief(ground)}")
    if ground[0] == "perfect" and len(ground) == 1:
        return ("perfect",)
    if ground[0] != "lossy" or len(ground) != 3:
        raise ValueError(f"{shape}, got {wire_model._brief(ground)}")
    eps_r, sigma = ground[1:]
    value = [wire_model.real_value(v) for v in (eps_r, sigma)]
    if not (value[0] is not None and 1 <= value[0] < math.inf):
        raise ValueError(f"ground {wire_model._brief(tuple(ground))} has eps_r {wire_model._brief(eps_r)}: a "
                         "ground's relative permittivity is a finite number of at least 1")
    if not (value[1] is not None and 0 <= value[1] < math.inf):
        raise ValueError(f"ground {wire_model._brief(tuple(ground))} has sigma {wire_model._brief(sigma)}: a "
                         "ground's conductivity is a finite number of S/m, 0 or more")
    return ("lossy", value[0], value[1])


EPS_MAX_EXP = 996       # |eps_t| is held below 2^996 (6.7e299)


def permittivity(eps_r, sigma, wavelength):
    """The ground's complex relative permittivity eps_r - j 59.96 lambda sigma
    (lambda in metres), NEC-2's, its magnitude scaled down to 2^EPS_MAX_EXP,
    its phase kept, where it is larger: the imaginary part overflowed to inf
    from lambda sigma of 3e306 on, and the module's Fresnel coefficients
    gave NaN. Nothing is lost: a ground of |eps_t| beyond 1e50 is a perfect
    conductor to rounding in the reflection-coefficient image, whose
    coefficients part from the conductor's by about 2 / (sqrt|eps_t| cos
    theta), under 1e-149 / cos theta at the scaled magnitude."""
    # Powers of two apart, the product cannot overflow.
    m_l, e_l = math.frexp(wavelength)
    m_s, e_s = math.frexp(sigma)
    m_c, e_c = math.frexp(59.96)
    m_r, e_r = math.frexp(eps_r)
    e_i = e_l + e_s + e_c
    top = max(e_r, e_i if sigma else e_r)
    shift = min(0, EPS_MAX_EXP - top)
    return complex(math.ldexp(m_r, e_r + shift), -math.ldexp(m_c * m_l * m_s, e_i + shift))


def check_heights(p1, p2, n_seg, names):
    """Over a ground every wire lies in z >= 0 and meets z = 0 with an end at
    most, as nec2c requires: an end within ON_GROUND of its segment's length
    of z = 0 is on the ground (nec2c's tolerance for it, the one by which it
    joins segment ends). A wire reaching further below is refused, and so is
    one whose segment at its lower end has both ends on the ground."""
    tol = ON_GROUND * wire_model.lengths(p2 - p1) / n_seg
    low = np.minimum(p1[:, 2], p2[:, 2])
    below = low <= -tol
    flat = (low <= tol) & (low + np.abs(p2[:, 2] - p1[:, 2]) / n_seg <= tol)
    bad = np.flatnonzero(below | flat)
    if len(bad) == 0:
        return
    w = int(bad[0])
    if below[w]:
        raise ValueError(f"{names(w)} extends below the ground (to z = {low[w]:.6g} m): over a ground a wire lies "
                         "in z >= 0 and may end on it, at z = 0")
    raise ValueError(f"{names(w)} lies in the ground plane (a segment within {tol[w]:.3g} m of z = 0 at both "
                     f"ends, {ON_GROUND:g} of its length): over a ground a wire may meet z = 0 only with an end")


def warn_in_ground(p1, p2, n_seg, radius, names, stacklevel=2):
    """One UserWarning for the model, after check_heights, when a wire's
    surface reaches below z = 0 along a whole segment, naming the wire that
    lies lowest against its radius: there the wire and its image overlap and
    the thin-wire kernel, which matches the field on the surface, strains as
    on wires that touch (nec2c solves it without a word). The surface of a
    wire at an elevation theta reaches a cos theta below its axis, so a
    vertical wire standing on the ground never warns, and one standing on
    it at a slope only where its whole first segment dips in (below about
    a / h radians for segments h long). Where no wire does, an end that is
    not on the ground (ON_GROUND) yet lies less than its radius above it
    warns too, naming the wire whose end lies lowest against its radius:
    the end and its image's end are closer than the two radii together, as
    two wire ends that nearly meet, which the model check refuses in free
    space (a quarter-wave vertical of 11 segments, radius 1 mm, its foot
    0.5 mm up: 1 mm from its image's, beyond the 23 micrometres within
    which it would join it, gives 54.608-2055.8j, nec2c's digits, where it
    gives 42.079+24.486j standing on the ground). An end on the ground,
    joined to its image, stays silent."""
    d = p2 - p1
    along = wire_model.lengths(d)
    reach = radius * wire_model.lengths(d * np.array([1.0, 1.0, 0.0])) / along      # a cos theta
    # The axis rises along a wire: its lowest segment is wholly within the
    # reach where its upper end is.
    top = np.maximum(np.minimum(p1[:, 2], p2[:, 2]), 0.0) + np.abs(d[:, 2]) / n_seg
    low = top < reach
    tol = ON_GROUND * along / n_seg
    ends = np.stack([p1[:, 2], p2[:, 2]], axis=1)
    end = np.min(np.where((ends > tol[:, None]) & (ends < radius[:, None]), ends, np.inf), axis=1)
    near = end < np.inf
    count = int(np.count_nonzero(low | near))
    others = f" (and {count - 1} other wire{'s' if count > 2 else ''})" if count > 1 else ""
    if low.any():
        w = int(np.argmin(np.where(low, top / radius, np.inf)))
        warn(f"{names(w)}{others} reaches into the ground: its axis runs {top[w]:.3g} m or less above z = 0 "
             f"along a segment, {top[w] / radius[w]:.3g} of its radius {radius[w]:.3g} m, so that the wire "
             "and its image overlap, where the thin-wire kernel does not hold: its input impedance may be "
             "far off; raise the wire or take a thinner one", stacklevel=stacklevel + 1)
    elif near.any():
        w = int(np.argmin(end / radius))
        warn(f"{names(w)}{others} ends {end[w]:.3g} m above the ground, {end[w] / radius[w]:.3g} of its "
             f"radius {radius[w]:.3g} m, so that the end and its image's lie closer than the two radii "
             f"together, yet beyond the {tol[w]:.3g} m ({ON_GROUND:g} of its segment) within which an end "
             "stands on the ground and joins its image, where the thin-wire kernel does not hold: its input "
             "impedance may be far off; put the end on the ground (z = 0) or raise it by its radius or more",
             stacklevel=stacklevel + 1)


def check_frequency(freq_mhz=None, wavelength=None, deck=False):
    """(frequency in MHz, wavelength in m) as floats, the one check of
    Structure and nec2c_sources: from freq_mhz (default FREQ_MHZ), refused
    by wire_model.check_freq_mhz, or from `wavelength`, refused by
    wire_model.check_wavelength, its frequency NEC_CVEL / wavelength (inf
    below about 1.7e-306 m, where Structure solves the model in wavelengths
    and a deck for nec2c, deck=True, refuses it: wire_model.nec2c_frequency);
    both given are refused."""
    if wavelength is None:
        return wire_model.check_freq_mhz(FREQ_MHZ if freq_mhz is None else freq_mhz)
    if freq_mhz is not None:
        raise ValueError("give the frequency (freq_mhz) or the wavelength, not both")
    if deck:
        return wire_model.nec2c_frequency(wavelength)
    wavelength = wire_model.check_wavelength(wavelength)
    return NEC_CVEL / wavelength, wavelength


FREE, CHAIN, IMAGE, JUNCTION = 0, 1, 2, 3      # how a segment end meets the rest (Structure.kind)


class Structure:
    """Segment tables and NEC-2's basis functions of a set of straight wires,
    after the model check (wire_model): bad wires refused, segment ends joined
    and moved to their joined point, a UserWarning for thick wires. Over a
    ground (check_ground) a wire below it or in it is refused (check_heights),
    one whose surface reaches into it, or whose end lies within its radius
    above it, warned about (warn_in_ground), and the ends on it are put at
    z = 0, where each is joined to its image.

    The frequency is freq_mhz (default FREQ_MHZ), or NEC_CVEL / wavelength
    where `wavelength` (metres) is given. The model is checked in metres, as
    given; its tables (p1, p2, centre, length, radius) are then in
    wavelengths and k is 2 pi: the input impedance depends on the model in
    wavelengths alone (and a lossy ground's permittivity, from the wavelength
    in metres), so a model at any wavelength is solved as the one at 1 m,
    with every field, square and charge factor in the range of the doubles.
    A model far out against its own extent is measured from its midpoint,
    `origin` (metres; wire_model.model_origin), so that it is solved as the
    same model at the origin; the tables' coordinates are then measured from
    there.

    Segments are numbered as NEC-2 numbers them: `num` counts a tag's
    segments from 1 across all the wires of that tag in the order given, as
    the segment number of an EX card does; a segment of tag 0 is numbered
    among all the model's segments, as an EX card of tag 0 counts it."""

    def __init__(self, wires, freq_mhz=None, ground=None, wavelength=None):
        # `wires` may be the model read_model has read already (solve()).
        read = wires if isinstance(wires, Read) else read_model(wires, freq_mhz, ground, wavelength)
        self.wavelength, self.ground, names = read.wavelength, read.ground, read.names
        self.k = 2.0 * math.pi                            # rad per wavelength, the tables' unit of length
        p1, p2, n_seg, radius = read.p1, read.p2, read.n_seg, read.radius
        wire_model.check_scale(p1, p2, n_seg, radius, self.wavelength, names, "three-term", stacklevel=3,
                               ground=self.ground is not None)
        if self.ground is not None:
            check_heights(p1, p2, n_seg, names)
            warn_in_ground(p1, p2, n_seg, radius, names, stacklevel=3)
        # A model far out against its own extent is measured from its
        # midpoint (x and y alone over a ground), exactly, before its segment
        # ends are computed and divided by the wavelength, which would round
        # the distances between its wires there.
        self.origin = wire_model.model_origin(p1, p2, ground=self.ground is not None)
        if self.origin.any():
            p1, p2 = p1 - self.origin, p2 - self.origin
        # Segment ends joined as NEC-2 joins them, moved to their joined point.
        self.joints = wire_model.join(p1, p2, n_seg, radius, names, interior=True, origin=self.origin)
        wire_model.warn_thin(p1, p2, n_seg, radius, names, stacklevel=3)
        self.names = names
        at, label = self.joints.at, self.joints.label
        self.on_ground = np.zeros(len(at), bool)          # per joined point, by its label
        if self.ground is not None:
            h = (wire_model.lengths(p2 - p1) / n_seg)[self.joints.wire]
            self.on_ground[label[at[:, 2] <= ON_GROUND * h]] = True
            at = at.copy()
            at[self.on_ground[label], 2] = 0.0
        # From here on in wavelengths (check_scale holds them in range).
        at, radius = at / self.wavelength, radius / self.wavelength
        last = np.cumsum(n_seg + 1) - 1                   # each wire's last point
        self.p1, self.p2 = np.delete(at, last, axis=0), np.delete(at, np.r_[0, last[:-1] + 1], axis=0)
        self.radius = np.repeat(radius, n_seg)
        self.tag = np.repeat(read.tags, n_seg)
        self.n = len(self.radius)
        order = np.argsort(self.tag, kind="stable")       # a tag's segments, in the order given
        start = np.flatnonzero(np.r_[True, self.tag[order][1:] != self.tag[order][:-1]])
        self.num = np.empty(self.n, np.int64)
        self.num[order] = np.arange(self.n) - np.repeat(start, np.diff(np.r_[start, self.n])) + 1
        untagged = np.flatnonzero(self.tag == 0)
        self.num[untagged] = untagged + 1                 # tag 0 counts the whole model's segments, as on an EX card
        d = self.p2 - self.p1
        self.length = np.linalg.norm(d, axis=1)
        self.tangent = d / self.length[:, None]
        self.centre = 0.5 * (self.p1 + self.p2)
        self.wire = np.repeat(np.arange(len(n_seg)), n_seg)
        self._connect()
        self._basis()

    def segment(self, tag, num):
        """The index of segment `num` (from 1) of tag `tag`, as an EX card counts it."""
        if tag == 0 and 1 <= num <= self.n:
            return int(num) - 1                           # the model's segment num, whatever its wire's tag
        return int(np.nonzero((self.tag == tag) & (self.num == num))[0][0])

    def _connect(self):
        """How every segment end meets the rest, from the joined points of
        wire_model.join: kind[e, s] for end e (0 start, 1 end) of segment s is
        FREE (no other end there), CHAIN (the one other end there is the start
        of s + 1, for end 1, or the end of s - 1, for end 0: inside a wire, or
        wires given one after the other), IMAGE (on the ground: joined to its
        own image and to nothing else, as NEC-2 joins it) or JUNCTION (any
        other meeting). The junction ends are listed point by point: jseg and
        jend their segment and end, jgrp their point, whose ends are
        jstart[g]:jstart[g + 1]."""
        j = self.joints
        n_w = np.bincount(self.wire, minlength=j.wire[-1] + 1)
        lab = [j.label[j.k < n_w[j.wire]], j.label[j.k > 0]]    # per segment: the point of its start, of its end
        count = np.bincount(np.concatenate(lab), minlength=len(j.label))
        chain = (lab[1][:-1] == lab[0][1:]) & (count[lab[1][:-1]] == 2) & ~self.on_ground[lab[1][:-1]]
        self.kind = np.full((2, self.n), JUNCTION, np.int8)
        for e in (0, 1):
            self.kind[e, count[lab[e]] == 1] = FREE
            self.kind[e, self.on_ground[lab[e]]] = IMAGE
        self.kind[0, 1:][chain] = CHAIN
        self.kind[1, :-1][chain] = CHAIN
        ends = [np.flatnonzero(self.kind[e] == JUNCTION) for e in (0, 1)]
        jseg, jend = np.concatenate(ends), np.repeat([0, 1], [len(x) for x in ends])
        jlab = np.concatenate([lab[e][x] for e, x in enumerate(ends)])
        order = np.lexsort((jseg, jend, jlab))
        self.jseg, self.jend = jseg[order], jend[order]
        _, start, self.jgrp = np.unique(jlab[order], return_index=True, return_inverse=True)
        self.jstart = np.r_[start, len(jseg)]

    @property
    def conn(self):
        """conn[s][e]: the (segment, end) pairs that end e of segment s meets,
        from _connect's tables: [(s, e)] for an end on the ground (its own
        image). Lists of Python pairs, for looking at a model."""
        out = [[[], []] for _ in range(self.n)]
        for s in np.flatnonzero(self.kind[1] == CHAIN):
            out[s][1], out[s + 1][0] = [(int(s) + 1, 0)], [(int(s), 1)]
        for e in (0, 1):
            for s in np.flatnonzero(self.kind[e] == IMAGE):
                out[s][e] = [(int(s), e)]
        for g0, g1 in zip(self.jstart[:-1], self.jstart[1:]):
            ends = list(zip(self.jseg[g0:g1].tolist(), self.jend[g0:g1].tolist()))
            for s, e in ends:
                out[s][e] = [end for end in ends if end != (s, e)]
        return out

    def _basis(self):
        """NEC-2's basis functions, one per segment, as the coefficients of A,
        B and C on the segments they span.

        On a neighbour the basis is (1 - cos k u)/sin(2kh) scaled by the
        neighbour's charge factor 1/(ln(2/(ka)) - gamma), u from its far end; on
        the centre segment A + B sin ks + C cos ks meets Kirchhoff's law and the
        common charge density at each junction, and at a free end the end-cap
        condition I = -J1(ka)/(k J0(ka)) dI/du. An end on the ground is a
        junction with the segment's own image, a neighbour whose end at the
        ground meets it: the part of the basis on the image is the image of
        that part mirrored back onto the segment (s to -s), and the ground's
        image of the segment's current carries it there.

        A basis's part on a neighbour is its charge factor Q at that end times
        a shape u that depends on the neighbour and its end alone; so a basis
        is stored as its centre terms (`band[1]`), the terms on its chained
        neighbours s - 1 and s + 1 (`band[0]`, `band[2]`), and Q at each end
        (`q`), the junction ends' shapes in `ju`."""
        K = self.k
        h = 0.5 * self.length
        D = K * h
        sd, cd = np.sin(D), np.cos(D)
        aj = 1.0 / (np.log(2.0 / (K * self.radius)) - EULER_GAMMA)
        x = K * self.radius
        cap = (x / 2 - x**3 / 16 + x**5 / 384) / (K * (1 - x**2 / 4 + x**4 / 64))   # J1/(k J0), series
        amp = aj / np.sin(2 * D)
        # The shape on segment i of a neighbour whose junction is at end fe of
        # i, u from the other end, along i's tangent: its current flows into
        # the junction, along the tangent where fe = 1, against it where fe = 0.
        shape = [amp * np.array([-np.ones(self.n), sd, cd]), amp * np.array([np.ones(self.n), sd, -cd])]
        # Per end, the sum over the neighbours of aj tan(kh) (Kirchhoff's law
        # with a common charge density).
        g = aj * np.tan(D)
        S = np.zeros((2, self.n))
        S[0, 1:] = np.where(self.kind[0, 1:] == CHAIN, g[:-1], 0.0)
        S[1, :-1] = np.where(self.kind[1, :-1] == CHAIN, g[1:], 0.0)
        for e in (0, 1):
            S[e] = np.where(self.kind[e] == IMAGE, g, S[e])
        at_point = np.add.reduceat(g[self.jseg], self.jstart[:-1]) if len(self.jseg) else np.zeros(0)
        S[self.jend, self.jseg] = at_point[self.jgrp] - g[self.jseg]
        # Unknowns A, B, C, Q_0, Q_1 of every basis; per end two conditions
        # (the current into the junction, the charge density) or, at a free
        # end, the end cap and Q = 0; then a unit current at the centre.
        M = np.zeros((self.n, 5, 5))
        for e, sg in ((0, -1.0), (1, 1.0)):
            val = np.stack([np.ones(self.n), sg * sd, cd], axis=1)
            der = np.stack([np.zeros(self.n), K * cd, -K * sg * sd], axis=1)
            free = self.kind[e] == FREE
            M[:, 2 * e, :3] = np.where(free[:, None], val + sg * cap[:, None] * der, val)
            M[:, 2 * e, 3 + e] = np.where(free, 0.0, sg * S[e])
            M[:, 2 * e + 1, :3] = np.where(free[:, None], 0.0, der)
            M[:, 2 * e + 1, 3 + e] = np.where(free, 1.0, -K * aj)
        M[:, 4, [0, 2]] = 1.0
        rhs = np.zeros((self.n, 5, 1))
        rhs[:, 4] = 1.0
        with blas_calls():                  # NumPy's LAPACK: none may run as the process exits
            sol = np.linalg.solve(M, rhs)[:, :, 0]
        self.q = sol[:, 3:].T                                # Q at each end, (2, n)
        centre = sol[:, :3].T.copy()
        # An end on the ground: the neighbour is the segment's image, met at
        # its end 1 - e; mirrored back (s to -s), its sine term changes sign.
        for e in (0, 1):
            on = self.kind[e] == IMAGE
            mirrored = shape[1 - e][:, on] * np.array([[1.0], [-1.0], [1.0]])
            centre[:, on] += self.q[e, on] * mirrored
        self.band = np.zeros((3, 3, self.n))                 # [neighbour offset + 1, term, basis]
        self.band[1] = centre
        on = self.kind[0, 1:] == CHAIN                       # basis s + 1 on segment s, met at s's end
        self.band[0, :, 1:] = np.where(on, self.q[0, 1:] * shape[1][:, :-1], 0.0)
        on = self.kind[1, :-1] == CHAIN                      # basis s on segment s + 1, met at its start
        self.band[2, :, :-1] = np.where(on, self.q[1, :-1] * shape[0][:, 1:], 0.0)
        self.ju = np.stack(shape)[self.jend, :, self.jseg].T.reshape(3, -1)
        self.jcols = [self.jseg[self.jend == e] for e in (0, 1)]    # per end: no column twice
        self.jpick = [np.flatnonzero(self.jend == e) for e in (0, 1)]
        self.jq = self.q[self.jend, self.jseg]
        # The band by source column: segment i enters basis i - d with
        # tap[d + 1, :, i] = band[d + 1, :, i - d], zero where i - d is no basis.
        # The zeros are what lets combine() shift whole blocks of rows as one
        # flat array: the value a shift carries over a row's end is multiplied
        # by them. The coefficients are real: repeated for the real and
        # imaginary parts, they multiply complex rows viewed as floats.
        tap = np.zeros((3, 3, self.n))
        tap[0, :, :-1], tap[1], tap[2, :, 1:] = self.band[0, :, 1:], self.band[1], self.band[2, :, :-1]
        self.taps = np.repeat(tap, 2, axis=2)

    def currents(self, alpha):
        """The (A, B, C) of the current on every segment, (3, n), for the
        basis amplitudes alpha; A + C is the current at the segment's centre."""
        alpha = np.asarray(alpha)
        out = self.band[1] * alpha
        out[:, 1:] += self.band[2, :, :-1] * alpha[:-1]
        out[:, :-1] += self.band[0, :, 1:] * alpha[1:]
        if len(self.jseg):
            y = alpha[self.jseg] * self.jq
            others = np.add.reduceat(y, self.jstart[:-1])[self.jgrp] - y
            np.add.at(out.T, self.jseg, (others * self.ju).T)
        return out


def field_tensors(st, src_centre, src_tangent, image_tables=None, eps_t=None, rows=None, cols=None, n_qp=N_QP,
                  cancel=0):
    """(Phi_const, Phi_sin, Phi_cos) at the centres of the observer segments
    `rows` (default all) of the source segments `cols` (default all), each
    observer on its own wire radius (one call per radius). image_tables
    (lossy_image_tables) hold a row per observer of `rows`. cancel: the
    module's cancel_flag (a Stop's address, or 0)."""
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
            res = acc.sinusoidal_field_tensor(*args, cancel_flag=cancel)
        else:
            tabs = {name: t[sel][:, cols] for name, t in image_tables.items()}
            res = acc.sinusoidal_field_tensor_refl(*args, **tabs, eps_t=eps_t, cancel_flag=cancel)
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
    scratch stays in the core's cache. Then the junction points (Structure's
    jseg...): each end's column of the tensors weighted by its shape, their
    sum per point, and each end's basis column the point's sum less its own,
    times its Q: a pass over the junctions' ends, however many wires meet."""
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
        if len(st.jseg):
            # A junction point's ends: basis j takes Q_j u_i on every other
            # end i there, so its column gains Q_j (T - W_j), W_i the
            # tensors' columns of segment i weighted by u_i and T their sum
            # over the point.
            xs = [p[b0 - r0:b1 - r0] for p in phis]
            W = np.take(xs[0], st.jseg, axis=1) * st.ju[0]       # take: twice the pace of [:, index]
            W += np.take(xs[1], st.jseg, axis=1) * st.ju[1]
            W += np.take(xs[2], st.jseg, axis=1) * st.ju[2]
            X = np.take(np.add.reduceat(W, st.jstart[:-1], axis=1), st.jgrp, axis=1)
            X -= W
            X *= sign * st.jq
            for cols, pick in zip(st.jcols, st.jpick):
                Z[b0:b1, cols] += np.take(X, pick, axis=1)
    return Z


def combine_scratch(st, block=None):
    """Three flat arrays of a block of `block` rows (default ROW_BLOCK) for combine()."""
    return tuple(np.empty((ROW_BLOCK if block is None else block) * 2 * st.n) for _ in range(3))


def lossy_image_tables(st, img_centre, img_tangent, rows=slice(None)):
    """Specular cosine and the horizontal normal p of the plane of incidence per
    (observer, image source) pair, and the tangents' projections on p; the
    observers `rows` (default all). As NEC-2 takes them: the distance from
    the image's centre to the observer's wire surface (the observer's radius
    added in quadrature, as in its thin-wire kernel), and normal incidence
    where the two lie within 1e-6 wavelength of one vertical (the plane of
    incidence is then the tangents' own; p does not count)."""
    d = st.centre[rows, None, :] - img_centre[None, :, :]
    r = np.sqrt(np.sum(d * d, axis=2) + st.radius[rows, None] ** 2)
    hyp = np.hypot(d[..., 0], d[..., 1])
    vertical = hyp <= 1e-6                              # the tables are in wavelengths
    safe = np.where(vertical, 1.0, hyp)
    px, py = np.where(vertical, 1.0, -d[..., 1] / safe), np.where(vertical, 0.0, d[..., 0] / safe)
    return dict(cos_th=np.where(vertical, 1.0, d[..., 2] / r), px=px, py=py,
                tm_p=st.tangent[rows, None, 0] * px + st.tangent[rows, None, 1] * py,
                tn_p=img_tangent[None, :, 0] * px + img_tangent[None, :, 1] * py)


def impedance_matrix(st, ground=None):
    """NEC-2's collocation matrix over the structure's ground (a ground given
    here must be that one). The whole tensors at once: three tables of Z's
    size beside it (four more with a ground), where fill_blocked, which
    solve() takes, holds Z alone."""
    ground = ground_of(st, ground)
    Z = combine(st, field_tensors(st, st.centre, st.tangent))
    if ground is not None:
        combine(st, image_tensors(st, ground_image(st, ground)), sign=-1.0, Z=Z)
    return Z


def ground_of(st, ground):
    """The structure's ground, which a fill takes: the ends on it are joined
    to their images in the basis, so another one given is refused."""
    if ground is not None and check_ground(ground) != st.ground:
        raise ValueError(f"the structure was built over ground {st.ground!r}, not {wire_model._brief(ground)}: give "
                         "the ground to Structure(wires, freq_mhz, ground)")
    return st.ground


def ground_image(st, ground):
    """(centres, tangents, complex relative permittivity or None) of the image
    in a ground: the sources mirrored in z, their current negated (combined
    with sign -1). A perfect ground ('perfect',) takes that image as it is; a
    lossy one ('lossy', eps_r, sigma) weights it pair by pair by the Fresnel
    dyad of the ground (NEC-2's reflection-coefficient approximation)."""
    flip = np.array([1.0, 1.0, -1.0])
    if ground[0] == "perfect":
        return st.centre * flip, st.tangent * flip, None
    _, eps_r, sigma = ground
    return st.centre * flip, st.tangent * flip, permittivity(eps_r, sigma, st.wavelength)


def image_tensors(st, image, rows=slice(None), cancel=0):
    """The image's (Phi_const, Phi_sin, Phi_cos) at the observers `rows` (a
    slice, default all), N_QP nodes for every pair."""
    ic, it, eps_t = image
    if eps_t is None:
        return field_tensors(st, ic, it, rows=np.arange(st.n)[rows], cancel=cancel)
    return field_tensors(st, ic, it, lossy_image_tables(st, ic, it, rows), eps_t, rows=np.arange(st.n)[rows],
                         cancel=cancel)


def near_columns(st):
    """The source columns whose constant term takes N_QP nodes at each
    observer wire: those of the wires closer to it than FAR_RATIO segment
    lengths (of the longer segments of the two), and the columns between
    two such wires NEAR_GAP columns apart or fewer; every other pair's
    smooth remainder is resolved by N_QP_FAR. Per wire u, runs [c0, c1) of
    columns: c0[start[u]:start[u + 1]], c1[...]; and `kind`, one number per
    wire, equal for wires with the same runs (rows whose wires share it take
    their near pairs in one call per run).
    The pairs are found a block of observer wires at a time, against every
    wire, in the order of (u, v): by their bounding spheres first, which
    settle all but the pairs whose spheres straddle the reach (a junction of
    many wires is all near pairs, and measuring each would cost more than
    its fill)."""
    n_wires = st.wire[-1] + 1
    first = np.searchsorted(st.wire, np.arange(n_wires + 1))
    p, q = st.p1[first[:-1]], st.p2[first[1:] - 1]
    seg = np.maximum.reduceat(st.length, first[:-1])
    centre, extent = 0.5 * (p + q), 0.5 * np.linalg.norm(q - p, axis=1)
    us, vs = [], []
    step = max(1, NEAR_BLOCK // n_wires)
    for r0 in range(0, n_wires, step):
        rows, cols = np.arange(r0, min(r0 + step, n_wires))[:, None], np.arange(n_wires)[None]
        reach = FAR_RATIO * np.maximum(seg[rows], seg[cols])
        apart, spread = np.linalg.norm(centre[rows] - centre[cols], axis=2), extent[rows] + extent[cols]
        near = apart - spread < reach
        # Every point of one wire lies within apart + spread of every point of
        # the other: below the reach the pair is near without measuring it.
        u, v = np.nonzero(near & ~(apart + spread < reach))
        gu = rows[u, 0]
        far = wire_model.segment_distance(p[gu], q[gu], p[v], q[v])[0] >= FAR_RATIO * np.maximum(seg[gu], seg[v])
        near[u[far], v[far]] = False
        u, v = np.nonzero(near)
        us.append(rows[u, 0])
        vs.append(v)
    u, v = np.concatenate(us), np.concatenate(vs)
    new_run = np.r_[True, (u[1:] != u[:-1]) | (first[v[1:]] - first[v[:-1] + 1] > NEAR_GAP)]
    run_u, c0 = u[new_run], first[v[new_run]]
    c1 = first[v[np.r_[new_run[1:], True]] + 1]
    start = np.searchsorted(run_u, np.arange(n_wires + 1))
    kinds = {}
    kind = np.array([kinds.setdefault((tuple(c0[a:b]), tuple(c1[a:b])), len(kinds))
                     for a, b in zip(start[:-1], start[1:])])
    return start, c0, c1, kind


@functools.lru_cache(maxsize=8)
def gauss(n):
    return np.polynomial.legendre.leggauss(n)


def fill_blocked(st, workers=1, ground=None, stop=None):
    """The matrix by blocks of block_rows(st) observer rows: far pairs on
    N_QP_FAR nodes, the near wire pairs' part of the block recomputed on N_QP,
    each block combined while its tensors are in cache; with a ground (as
    impedance_matrix) the image's tensors of the block (N_QP nodes)
    subtracted as it is combined. No table of Z's size exists beside Z.
    stop: a _process.Stop whose word the module's calls poll (a solve's
    step: Ctrl-C on the main thread, a failing lane), None for none.

    With workers > 1 and more than one chunk of lane_rows(st, ground) rows,
    up to LANES threads each take every LANES-th chunk, compute its tensors
    on their share of the workers as the module's threads (the module
    releases the interpreter lock for the whole call) and combine it. The combination is a few dozen NumPy passes per
    block: on short passes Python threads would only hand the interpreter
    lock back and forth, so the lanes are few and their blocks longer. Z is
    the same for any workers. A lane that fails stops the others before their
    next chunk, and the failure is raised once their running chunks are done,
    with no lane left running; its module calls then end at their next
    work item (the stop's word)."""
    ground = ground_of(st, ground)
    stop = Stop() if stop is None else stop
    Z = np.empty((st.n, st.n), complex)
    start, near_c0, near_c1, kind = near_columns(st)
    all_near = (start[1:] - start[:-1] == 1) & (near_c0[start[:-1]] == 0) & (near_c1[start[1:] - 1] == st.n)
    uniform = np.all(st.radius == st.radius[0])
    image = None if ground is None else ground_image(st, ground)
    # Per row, once for the fill: a block's NumPy reductions of its own
    # rows cost as much as a dipole array's near pairs (8 us a block).
    row_kind = kind[st.wire]
    cuts = np.flatnonzero(np.r_[True, row_kind[1:] != row_kind[:-1], True]).tolist()
    far_before = np.r_[0, np.cumsum(~all_near[st.wire])].tolist()      # rows with far pairs before each row

    def rule(a, b, c0, c1, n_qp):
        """Tensors of the observer rows a:b and the source columns c0:c1 on n_qp nodes."""
        if uniform:
            return acc.sinusoidal_field_tensor(st.centre[a:b], st.tangent[a:b], st.centre[c0:c1], st.tangent[c0:c1],
                                               st.length[c0:c1], float(st.radius[0]), st.k, ETA, *gauss(n_qp),
                                               cancel_flag=stop.address)
        return field_tensors(st, st.centre, st.tangent, rows=np.arange(a, b), cols=np.arange(c0, c1), n_qp=n_qp,
                             cancel=stop.address)

    def tensors(r0, r1):
        """The rows' free-space tensors, their near wire pairs on N_QP nodes
        (rows of wires with the same near columns in one call per run of
        columns), and the image's tensors (None without a ground)."""
        if far_before[r1] == far_before[r0]:
            phis = rule(r0, r1, 0, st.n, N_QP)
        else:
            phis = rule(r0, r1, 0, st.n, N_QP_FAR)
            cut = [r0] + cuts[bisect.bisect_right(cuts, r0):bisect.bisect_left(cuts, r1)] + [r1]
            for a, b in zip(cut[:-1], cut[1:]):
                w = st.wire[a]
                for c0, c1 in zip(near_c0[start[w]:start[w + 1]], near_c1[start[w]:start[w + 1]]):
                    for p, q in zip(phis, rule(a, b, c0, c1, N_QP)):
                        p[a - r0:b - r0, c0:c1] = q
        return phis, None if image is None else image_tensors(st, image, slice(r0, r1), stop.address)

    def add_rows(phis, r0, r1, scratch, block):
        phis, image_phis = phis
        combine(st, phis, Z=Z, rows=slice(r0, r1), add=False, scratch=scratch, block=block)
        if image_phis is not None:
            combine(st, image_phis, sign=-1.0, Z=Z, rows=slice(r0, r1), scratch=scratch, block=block)

    rows = lane_rows(st, ground)
    if workers <= 1 or st.n <= rows:
        # One chunk: a lane beside the calling thread would only wait for it.
        block = block_rows(st)
        scratch = combine_scratch(st, block)
        for r0 in range(0, st.n, block):
            r1 = min(r0 + block, st.n)
            with stepped_out(block * st.n >= TURN_PAIRS):
                phis = tensors(r0, r1)
            add_rows(phis, r0, r1, scratch, block)
        return Z
    chunks = [(r0, min(r0 + rows, st.n)) for r0 in range(0, st.n, rows)]
    # The near wires' module calls per row: one per wire and run of its near
    # columns, each a few microseconds of the module's work and as much
    # Python, which the lanes run one at a time.
    calls = np.sum((start[1:] - start[:-1])[~all_near]) / st.n
    lanes = min(LANES, workers, len(chunks), max(2, int(LANE_CALLS / calls)) if calls else LANES)
    team = max(1, workers // lanes)

    def lane(i):
        scratch = combine_scratch(st, rows)
        for r0, r1 in chunks[i::lanes]:
            if tasks.stopped:
                return
            with limit_openmp(team):                # this thread's OpenMP team
                phis = tensors(r0, r1)
            add_rows(phis, r0, r1, scratch, rows)

    with stepped_out(), Tasks(lanes, stop) as tasks:
        tasks.wait([tasks.submit(lane, i) for i in range(lanes)])
    return Z


def block_rows(st):
    """Observer rows per block of the fill on one thread: as many as fit
    BLOCK_BYTES (96 bytes per row and column), ROW_BLOCK to BLOCK_ROWS."""
    return max(ROW_BLOCK, min(BLOCK_ROWS, BLOCK_BYTES // (96 * st.n)))


def lane_rows(st, ground=None):
    """Observer rows per chunk of a lane: LANE_ROWS, fewer where the chunk's
    tables (its three tensors and the combination's scratch, 96 bytes per
    row and column; with a ground the image's tensors and tables, 144 more;
    the junctions' columns and their sums, 64 bytes per row and junction
    end) would pass LANE_BYTES; at least ROW_BLOCK."""
    per_row = (96 if ground is None else 240) * st.n + 64 * len(st.jseg)
    return max(ROW_BLOCK, min(LANE_ROWS, LANE_BYTES // per_row))


def feed_segments(st, sources):
    """(segment indices, voltages) of the sources, each (tag, segment number
    from 1) or (tag, segment number, voltage) as nec2c's EX card (voltage 1 V
    when absent; tag 0: the segment counted over the whole model, in the
    order of the wires, as an EX card of tag 0 counts it). Refuses no source
    at all, a tag that no wire has, a segment outside its wire, two sources
    on one segment, a voltage that is not finite and every source at 0 V."""
    sources = wire_model.ex_sources(sources)        # [(tag, segment, voltage)], or a one-line refusal
    feeds, volts = [], []
    for tag, num, voltage in sources:
        if tag == 0:
            if not 1 <= num <= st.n:
                raise ValueError(f"a source of tag 0 is on segment {wire_model._brief(num)} of the model, outside its "
                                 f"{st.n} segments (1 to {st.n}: tag 0 counts every wire's segments in the order "
                                 "given, as an EX card)")
            seg, whose = num - 1, "model (tag 0)"
        else:
            on_tag = np.flatnonzero(st.tag == tag)
            if len(on_tag) == 0:
                raise ValueError(f"a source is on tag {wire_model._brief(tag)}, which no wire has")
            n, n_wires = len(on_tag), len(np.unique(st.wire[on_tag]))
            whose = f"wire with tag {tag}" if n_wires == 1 else f"tag {tag}"
            if not 1 <= num <= n:
                across = ("" if n_wires == 1 else
                          f", counted across its {n_wires} wires in the order given, as an EX card")
                raise ValueError(f"{whose} has its source on segment {wire_model._brief(num)}, outside its {n} "
                                 f"segments (1 to {n}{across}: segments count from 1, as in NEC-2)")
            seg = st.segment(tag, num)
        if seg in feeds:
            raise ValueError(f"two sources on segment {num} of the {whose}")
        feeds.append(seg)
        volts.append(voltage)
    wire_model.check_voltages(volts, [f"wire with tag {st.tag[seg]}" for seg in feeds])
    return np.array(feeds, dtype=np.int64), np.array(volts, dtype=complex)


def input_impedances(st, Z, sources, overwrite_Z=False):
    """The input impedance V/I of every source (tag, segment number from 1[,
    voltage]), all sources driving: a complex128 array in the order of
    `sources`, I the current at the centre of the source's segment, as nec2c
    prints it per source. overwrite_Z=True factors Z in its own memory
    (destroying it), so that no second matrix of its size is made. Sources
    that deliver negative power in total, which no passive antenna can, give
    a UserWarning (wire_model.warn_negative_power)."""
    sources = wire_model.ex_sources(sources)      # read once: a generator of sources too
    z, negative = _impedances(st, Z, sources, feed_segments(st, sources), overwrite_Z)
    if negative is not None:
        warnings.warn(negative, UserWarning, stacklevel=2)
    return z


def _impedances(st, Z, sources, feeds, overwrite_Z):
    """(input_impedances, the negative-power warning's message or None) of
    the sources read (ex_sources) and their feed_segments."""
    feeds, volts = feeds
    volts = wire_model.scaled_voltages(volts)     # one power of two: V / I alike, no overflow or subnormals
    rhs = np.zeros(st.n, complex)
    rhs[feeds] = -volts / st.length[feeds]        # applied field V/length along each source segment
    alpha = lu_solve(Z, rhs, overwrite=overwrite_Z)
    abc = st.currents(alpha)
    current = (abc[0] + abc[2])[feeds]            # A + C: the current at the centre of each source's segment
    negative = wire_model.negative_power(volts, current, lambda s: source_name(st, *sources[s][:2]), st.p1, st.p2,
                                         st.radius, st.wire, st.names, "three-term",
                                         st.ground is not None and st.ground[0] == "lossy")
    return volts / current + 0.0, negative        # + 0.0: a 0 V source's 0 / I without negative zeros


def source_name(st, tag, num):
    """A source (tag, segment number from 1) in a message, as feed_segments names it."""
    if tag == 0:
        return f"the source on segment {num} of the model (tag 0)"
    one = len(np.unique(st.wire[st.tag == tag])) == 1
    return f"the source on segment {num} of {'the wire with tag' if one else 'tag'} {tag}"


def input_impedance(st, feed, Z):
    """The input impedance of one 1 V source on segment index `feed`, a complex."""
    return complex(input_impedances(st, Z, [(int(st.tag[feed]), int(st.num[feed]))])[0])


def solve(wires, sources, wavelength=1.0, ground=None):
    """The input impedance V/I of every source on the wires (metres) at
    `wavelength` (metres; the frequency NEC_CVEL / wavelength MHz), as
    input_impedances: a complex128 array, one entry per source in the order of
    `sources`. ground None, ('perfect',) or ('lossy', eps_r, sigma in S/m)
    (check_ground; ends on it join their images). A bad model or source is
    refused with ValueError before the fill (wire_model's check_wavelength;
    Structure, with check_scale: segments and radii outside the range where
    the formulation holds, ends or segment ends that the doubles round by
    enough to move a dipole's input impedance by more than 1e-5, a Yagi's
    more, its elements' shares adding; feed_segments). The fill is fill_blocked's on the
    threads its size pays for, no more than the calling thread's OpenMP count
    and its share of the cores other work leaves idle (_process.run_fill), and
    Z is factored in its own memory (lu_solve, on BLAS threads for its size
    and the idle cores): the process holds one matrix of its size. Sources
    that deliver negative power in total give a UserWarning naming why
    (input_impedances), once the solve is done.

    Everything that reads what the caller passed (its wires, sources,
    wavelength and ground, which may be objects, generators or numbers of any
    type) runs before the solve's turn among the process's solves
    (_process.solving), and each warning of the model steps out of it
    (_process.warn): a warnings hook or a generator may wait for another
    thread's solve."""
    read = read_model(wires, ground=ground, wavelength=wavelength)
    sources = wire_model.ex_sources(sources)      # read once: a generator of sources too
    with solving():
        st = Structure(read)
        feeds = feed_segments(st, sources)        # refused before the fill
        Z = run_fill(lambda threads, stop: fill_blocked(st, threads, None, stop), st.n, FILL_MIN_N,
                     FILL_N_PER_THREAD, own_threads=True)
        z, negative = _impedances(st, Z, sources, feeds, overwrite_Z=True)
    if negative is not None:
        warnings.warn(negative, UserWarning, stacklevel=2)
    return z


# --- geometry builders ----------------------------------------------------------
#
# Sizes, positions and radii are fractions of `wavelength` (m); the wires are in metres.
# A builder refuses a size that is not a positive number, a count that is not a
# whole number of 1 or more, and wires that check_wires would refuse, at once.

def built(wires):
    """The wires, after checked_wires (their tags) and wire_model.check_wires."""
    wires = checked_wires(wires)
    wire_model.check_wires([w.p1 for w in wires], [w.p2 for w in wires], [w.n_seg for w in wires],
                           [w.radius for w in wires], tag_names(wires))
    return wires


def dipole(wavelength=1.0, length=0.5, n_seg=21, radius=1e-3, centre=(0.0, 0.0, 0.0), tilt=0.0, tag=1):
    """A straight dipole `length` long about `centre`, along z tilted by `tilt`
    degrees towards x: one wire."""
    wavelength, length, radius = wire_model.sizes(wavelength=wavelength, length=length, radius=radius)
    wire_model.counts(n_seg=n_seg)
    tilt, = wire_model.angles(tilt=tilt)
    c = wire_model.position("centre", centre)
    half = 0.5 * length * np.array([math.sin(math.radians(tilt)), 0.0, math.cos(math.radians(tilt))])
    return built([Wire(tuple((c - half) * wavelength), tuple((c + half) * wavelength), n_seg, radius * wavelength,
                       tag)])


def inverted_v(wavelength=1.0, arm=0.25, droop=30.0, n_arm=10, radius=1e-3):
    """Two arms `arm` long meeting at the apex at the origin, each `droop`
    degrees below the horizontal: tag 1 from the left tip up to the apex, tag 2
    from the apex down to the right tip (a positive voltage on either drives
    the current the same way round). Its apex segments are (1, n_arm) and (2, 1)."""
    wavelength, arm, radius = wire_model.sizes(wavelength=wavelength, arm=arm, radius=radius)
    wire_model.counts(n_arm=n_arm)
    droop, = wire_model.angles(droop=droop)
    dx, dz = arm * math.cos(math.radians(droop)) * wavelength, -arm * math.sin(math.radians(droop)) * wavelength
    a = radius * wavelength
    return built([Wire((-dx, 0.0, dz), (0.0, 0.0, 0.0), n_arm, a, 1),
                  Wire((0.0, 0.0, 0.0), (dx, 0.0, dz), n_arm, a, 2)])


def square_loop(wavelength=1.0, side=0.25, n_side=11, radius=1e-3):
    """A square loop of four wires (tags 1 to 4) joined at its corners, in the
    xz plane; segment 1 of tag 1 touches a corner, segment n_side // 2 + 1 is
    mid-side."""
    wavelength, side, radius = wire_model.sizes(wavelength=wavelength, side=side, radius=radius)
    wire_model.counts(n_side=n_side)
    c = [np.array(p, float) * side * wavelength for p in ((0, 0, 0), (1, 0, 0), (1, 0, 1), (0, 0, 1))]
    return built([Wire(tuple(c[i]), tuple(c[(i + 1) % 4]), n_side, radius * wavelength, i + 1) for i in range(4)])


def dipole_grid(wavelength=1.0, side=10, spacing=0.6, length=0.48, n_seg=20, radius=1e-3):
    """side x side parallel dipoles along z, the one at (spacing i, spacing j, 0)
    with tag side i + j + 1 (i, j from 0: tags 1 to side^2)."""
    wire_model.counts(side=side, n_seg=n_seg)
    spacing, = wire_model.sizes(spacing=spacing)
    wire_model.check_size(side * side * n_seg)          # before building a model too large to solve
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
    distant segments). ground: None, ("perfect",) (GN 1) or ("lossy", eps_r,
    sigma) (GN 0, the reflection-coefficient image); over a ground the deck
    carries GE 1, which joins the ends on it to their images. The numbers go
    into the deck as wire_model.nec2c_card writes them; a source of 0 V has no
    EX card, which nec2c would read as 1 V (wire_model.nec2c_excitations), and
    its input impedance is 0, as solve() gives it. Before nec2c runs, the
    frequency is refused as Structure refuses it (check_frequency: a
    negative one keeps nec2c running without end), the ground as solve()
    refuses it (check_ground: nec2c gave 89+48j for an eps_r of NaN), the
    wires as solve() refuses a bad wire (checked_wires,
    wire_model.check_wires, check_heights over a ground), the sources as solve() refuses them
    (wire_model.ex_sources, check_voltages), and a model nec2c cannot run:
    a wavelength whose frequency leaves the doubles
    (wire_model.nec2c_frequency) and segments nec2c refuses or runs without
    end on (wire_model.check_nec2c_segments)."""
    freq_mhz = check_frequency(freq_mhz, wavelength, deck=True)[0]
    ground = check_ground(ground)
    wires = checked_wires(wires)
    names = tag_names(wires)
    p1, p2, n_seg, radius = wire_model.check_wires([w.p1 for w in wires], [w.p2 for w in wires],
                                                   [w.n_seg for w in wires], [w.radius for w in wires], names)
    if ground is not None:
        check_heights(p1, p2, n_seg, names)       # nec2c stops on a wire below it with a bare exit status
    sources = wire_model.ex_sources(sources)
    wire_model.check_voltages([v for _, _, v in sources],
                              [wire_model.ex_source_name(tag, num) for tag, num, _ in sources])
    wire_model.check_nec2c_segments(p1, p2, n_seg, names)
    exe = shutil.which("nec2c")
    if exe is None:
        return None
    lines = ["CM three-term example", "CE"]
    lines += [wire_model.nec2c_card("GW", (w.tag, n), (*a, *b, r))
              for w, a, b, n, r in zip(wires, p1, p2, n_seg, radius)]
    lines.append("GE %d" % (1 if ground else 0))
    if kh:
        lines.append("KH 0 0 0 0 1000.")
    if ground is not None:
        lines.append("GN 1" if ground[0] == "perfect" else wire_model.nec2c_card("GN", (0, 0, 0, 0), ground[1:]))
    excitations, written = wire_model.nec2c_excitations(sources)
    lines += excitations
    lines += [wire_model.nec2c_card("FR", (0, 1, 0, 0), (freq_mhz, 0.0)), "XQ", "EN"]
    with tempfile.TemporaryDirectory() as d:
        deck, out = os.path.join(d, "deck.nec"), os.path.join(d, "out.txt")
        with open(deck, "w") as f:
            f.write("\n".join(lines) + "\n")
        subprocess.run([exe, "-i", deck, "-o", out], check=True, capture_output=True, timeout=3600)
        with open(out) as f:
            text = f.read()
    rows = wire_model.nec2c_impedances(text)
    # An EX card's segment m of a tag is the tag's m-th segment in the order
    # of the wires (of tag 0, the model's m-th); nec2c prints it by its number
    # over all wires.
    numbers = {}
    for w, f in zip(wires, np.cumsum([0] + [w.n_seg for w in wires])):
        numbers.setdefault(w.tag, []).extend(range(int(f) + 1, int(f) + w.n_seg + 1))
    z = np.array([rows[num if tag == 0 else numbers[tag][num - 1]] if w else 0j
                  for (tag, num, _), w in zip(sources, written)])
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
        line = f"  {label:<42s} {wire_model.impedance_text(value, '.4E', ' ')}"
        if theirs is not None:
            line += f"   nec2c {wire_model.impedance_text(theirs[s], '.4E', ' ')}"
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
    # All cores: the calling thread's OpenMP count, which is what the user
    # allows (OMP_NUM_THREADS, OMP_THREAD_LIMIT or the affinity mask where
    # set), or less where they limited it in the process (threadpool_limits).
    cores = openmp_threads()
    Z, cpu1, wall1 = run_step(1, lambda stop: timed(lambda: fill_blocked(st, stop=stop)))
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
        print(f"  nec2c FILL, {deck:<27} (1 thread, CPU): {nec[1]:6.3f} s   Z_in "
              f"{wire_model.impedance_text(nec[0], '.4E', ' ')}")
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
    return wire_model.peak_memory(), 16 * (20 * n) ** 2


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

    print(f"\nOver ground at {FREQ_MHZ:g} MHz (nec2c: GE 1): lossy (eps_r 13, sigma 5 mS/m) by the "
          "reflection-coefficient image (GN 0), or perfect where marked (GN 1); 1 V on segment 1 (the foot) "
          "unless marked:")
    over = dipole(lam, centre=(0.0, 0.0, 0.55))
    ground = GROUND
    show("vertical dipole 0.3 wl up (fed mid-wire)", solve(over, [(1, 11)], lam, ground),
         nec2c_sources(over, [(1, 11)], ground, wavelength=lam))
    # The radials stand clear of the ground; the monopole and the inverted L
    # stand on it, their ends at z = 0 joined to their images.
    a = 1e-3 * lam
    raised = [Wire((0.0, 0.0, 0.1 * lam), (0.0, 0.0, 0.35 * lam), 10, a, 1)] + [
        Wire((0.0, 0.0, 0.1 * lam), (0.25 * lam * c, 0.25 * lam * s, 0.1 * lam), 10, a, 2 + i)
        for i, (c, s) in enumerate(((1, 0), (0, 1), (-1, 0), (0, -1)))]
    monopole = [Wire((0.0, 0.0, 0.0), (0.0, 0.0, 0.25 * lam), 11, a, 1)]
    inverted_l = [Wire((0.0, 0.0, 0.0), (0.0, 0.0, 0.1 * lam), 5, a, 1),
                  Wire((0.0, 0.0, 0.1 * lam), (0.3 * lam, 0.0, 0.1 * lam), 15, a, 2)]
    for name, wires, gnd in (("vertical, 4 radials 0.1 wl up", raised, ground),
                             ("quarter-wave monopole on the ground", monopole, ground),
                             ("inverted L on the ground (0.1 + 0.3 wl)", inverted_l, ground),
                             ("the monopole on a perfect ground (GN 1)", monopole, ("perfect",))):
        show(name, solve(wires, [(1, 1)], lam, gnd), nec2c_sources(wires, [(1, 1)], gnd, wavelength=lam))

    print(f"\nFill of a 10 x 10 array of half-wave dipoles, 20 segments each (N = 2000), {FREQ_MHZ:g} MHz:")
    fill_timing(dipole_grid(lam), lam)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--memory-case"]:         # one case, for memory_table: segments, free or lossy
        print(*memory_case(int(sys.argv[2]), GROUND if sys.argv[3:4] == ["lossy"] else None))
    elif sys.argv[1:2] == ["--memory"]:            # e.g. --memory 4000 6000
        memory_table([int(n) for n in sys.argv[2:]] or [4000])
    else:
        main()
