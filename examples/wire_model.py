"""The model check of the worked examples (wire_antennas.py, nec2_threeterm.py):
one piece of code refuses the models they cannot solve right and joins wire
ends, so that the two examples cannot part on what a model means.

Refusals. A one-line ValueError naming the wire (as its example numbers it) or
the argument: no wires; an end that is not a sequence of three finite numbers
(a tuple, a list or an array; converted here, once); a wire of zero length; a
radius that is not a positive finite number; a segment count that is not a
whole number of 1 or more; a wavelength that is not a positive finite number
(check_wavelength, the one check of both examples and their builders), and
a three-term freq_mhz likewise (check_freq_mhz, of its Structure and its
nec2c runner); a source voltage that is not a finite number (one beyond the
doubles shown as given, by _brief: Decimal("1e400") as "about 1e400", not
inf); every source at 0 V; segments or radii outside the range where the
examples' formulations hold, a wire so far out along the coordinates it runs
along that the doubles' rounding of its ends or segment ends can move a
dipole's input impedance by more than ROUNDING_MAX (several wires' roundings
add: a Yagi's more), or a model wider than the doubles
let them solve (check_scale); ends that nearly meet; ends joined through a chain of ends
farther apart than the tolerance; wires that touch away from a joined point,
or run along each other, as given or once joined. The nec2c runners refuse,
besides, what nec2c cannot run though the examples solve it: a wavelength
whose frequency leaves the doubles (nec2c_frequency) and segments nec2c
refuses or runs without end on (check_nec2c_segments).

Joining. Two ends (wire ends; segment ends too where a model joins those, as
NEC-2 does) are one point when they lie within JOIN = 1e-3 of the shorter of the
two segments that end there, by their (Euclidean) distance. Nothing is rounded
to a grid, so the joining depends on the ends' distances alone, not on where
the model sits. NEC-2 joins segment ends within 1e-3 of the length of the
segment whose end it tests (its SMIN) and moves them to their mean; the two
lengths differ where segments of different lengths meet, and there nec2c joins
one end to the other but not the other way round: taking the shorter keeps the
join symmetric. (nec2c also measures the distance as the sum of the
coordinates' differences, so that it does not join ends that lie a little
under the tolerance apart along a diagonal: those are joined here.)
The ends of one joined point must all lie within the tolerance of each other
(JOIN of the shorter segment of each two): a chain of ends, each within it of
the next, that reaches farther is refused, naming two ends of the chain too
far apart. nec2c aborts on such a deck (three wire ends 4e-5 m apart in a row
on segments of 0.05 m: the first and last 8e-5 m apart, beyond its 5e-5), and
joining the whole chain would move an end by more than the tolerance. So a
joined end moves by at most the tolerance to its joined point.
The three-term example moves joined segment ends to their mean, as nec2c does,
and gives nec2c's digits with ends up to the tolerance apart; the B-spline
example keeps every wire straight between the ends it was given, its junction
basis carrying the current across: an end moved by a fraction f of a segment
moves either example's input impedance by about 0.1 to 0.25 f (measured on a
delta loop).
Ends of different wires closer than the two radii together, so that the wires
touch, yet beyond the tolerance are refused as ends that nearly meet: joining
them would leave a gap in the model's current, leaving them apart would lose a
junction. Wires closer than the two radii together must meet at a joined point
and touch only next to it (on their segments at that point): two wires that
touch elsewhere (an end on the middle of a wire, wires that cross, wires
joined at one point that cross further along) are refused, and so are two
wires along one stretch. The joined model is checked as well: two wires joined
at two points or more run along each other between them once joined (two
straight wires through two points are one line), however far apart their
radii keep them, and are refused; nec2c joins such wires too, every pair of
facing segment ends, and solves the wires lying on each other.

Thin wires. Both examples take the thin-wire kernel: the current flows on the
wire's axis and the field is matched on its surface. NEC-2's user's guide
(G. J. Burke, A. J. Poggio, "Numerical Electromagnetics Code (NEC) - Method of
Moments", Part III, 1981, its wire-modelling guidelines) asks for segments
longer than about 8 radii for errors under about 1 % with that kernel, and
allows down to about 2 radii with its extended thin-wire kernel (the EK card),
which these examples do not have. Measured on a half-wave dipole of 21
segments, the radius swept, against nec2c with the extended kernel: the two
examples' input impedances lie within 0.6 % of it at 16 radii, 1.0 % at 8,
1.9 % at 4, 7 % at 2 and 35 % (three-term, which is nec2c's own thin-wire
kernel) or 13 % (B-spline) at 1, the reactance there of the other sign; at a
fixed radius, refining the segments below 2 radii moves the input impedance
more at every step, away from the trend above, and below about 0.5 radii it
collapses towards 0 ohm (0.84-10.6j for the three-term example and nec2c alike
at 0.48 radii, where the extended kernel gives 34-52j; -0.32-0.31j, a negative
resistance, for the B-spline example at 0.08 radii).
warn_thin warns, once per model, where segments are shorter than THIN = 2
radii, naming the wire where they are shortest against its radius.

Passivity. A passive antenna takes power from its sources: where the sources
of a solved model deliver negative power in total, sum Re(V conj I) / 2
(one source may rightly take power back from the others in an array),
warn_negative_power warns, naming the source that takes the most back and
the causes the model shows: a lossy ground within NEAR_GROUND = 0.1
wavelength of a wire, whose reflection-coefficient image fails there (a
horizontal dipole of 0.48 wavelength over five lossy grounds, at wavelengths
of 1 to 86 m and heights sampled every 0.0025 wavelength, went negative at
heights of 0.0005 to 0.029 wavelength and at none from 0.031 to 0.1; nec2c
gives the same digits, and with its Sommerfeld ground, GN 2, 74.1-0.67j
where both give -79.06+451.7j), segments shorter than SHORT (rounding) or
than THIN radii (the thin-wire kernel).

Scale. Both examples check the model in metres, as given, then solve it in
wavelengths: its coordinates and radii divided by the wavelength once, k =
2 pi (a lossy ground's permittivity from the wavelength in metres). The
input impedance depends on the model in wavelengths alone, so any wavelength
gives the answer at 1 m: on a half-wave dipole of 21 segments built by each
example's dipole() at wavelengths of 1e-300 m to 1e300 m in steps of 1e50,
and at the edges, in free space and (three-term) 0.6 wavelength over a lossy
ground of the same eps_r - j 59.96 lambda sigma, the input impedance is its
value at 1 m bit for bit (B-spline: the builder's ends, 0.25 wavelength, are
exact in binary, and the radius's one rounding does not show) or to 9e-13
(three-term: one rounding of each coordinate through its solve) from 1e-305
m up to the largest double, 1.8e308 m; the three-term dipole to 1.7e-12 at
224 wavelengths over that range. Other models keep their value to rounding,
not bit for bit: there to 3.6e-12 (three-term) and, in the B-spline example,
to 8.6e-7 on a slanted dipole, whose coordinates' rounding moves two of a
wire's segments 3 or 10 segment lengths apart across a step of the fill's
quadrature ladder (LADDER_RATIO). Below about 1e-305 m the builder's
radius of 1e-3 wavelength is a subnormal number with fewer digits, and the
answer is that of the radius it holds (3e-14 off at 1e-307 m, 5e-8 at
1e-310 m, 5e-4 at 1e-320 m; a radius of 0, refused, at 5e-324 m). The model
check measures every length without squares that leave the doubles
(lengths(): a vector scaled by a power of two first where they would), so
it joins, refuses and words a model 1e-300 m or 1e300 m across as one 1 m
across.

Within that, check_scale refuses what the formulations cannot hold,
measured on a dipole of 0.5 m and radius 1 mm, of 5, 21 and 81 segments,
the wavelength swept, against each example's own value at 8 (three-term) or
5 (B-spline) times the segments and against nec2c:
- Segments longer than SEG_MAX = 0.25 wavelength are refused. On 5 segments
  each example's input impedance is 2 to 5 % from its own converged value
  with segments of 0.1 wavelength, 30 % at 0.15, 76 to 153 % at 0.25 and 104
  to 343 % at 0.4 and 0.45. The three-term basis divides by sin(k h), which
  is 0 at h = 0.5 wavelength (0.49 gave 447-0.1j where 0.45 and 0.51 gave
  164+40j and 229+275j), and it gave NaN at 2 and 10 wavelengths, "SVD did
  not converge" from 1e100 on; the B-spline example gave 9e102 ohm at 1e100
  wavelengths and NaN at 1e300 (a wavelength of 1e-300 m).
- Segments shorter than a floor are refused, and shorter than SHORT warned
  about (UserWarning, once per model): the input impedance of a wire short
  against the wavelength is almost all reactance, and its small resistance
  goes first as the segments shrink. Three-term: the resistance stays within
  0.1 % of nec2c's down to segments of 1e-4 wavelength (SHORT), 1.6 % off at
  3e-5 and negative at 1e-5 (5 segments) or 4.8e-6 (21); the reactance stays
  within 1.5 % down to 1.2e-7, is 2 % (21 segments) to 53 % (81) off near
  4e-8, of the wrong sign at 1.2e-8 (81 segments), and NaN below about 2e-9:
  refused below 1e-7. B-spline: the resistance stays within 1 % down to
  segments of 2e-8 wavelength (SHORT) on 5 segments (1.4e-9 on 21), 16 % off
  at 6e-9, negative below 4e-10; the reactance (times the length, against
  its value at segments of 1e-6) holds to 1e-6 down to segments of 1e-51
  wavelength at degree 3, at any radius the checks take, and to 1e-61 at
  degrees 1 and 2, and is NaN from 1e-52 at degree 3, where the module's
  kernels take powers of the segment length (in wavelengths, as solved)
  that leave the doubles: refused below 1e-50.
- Radii beyond RADIUS_MAX = 0.1 wavelength are refused: the three-term
  charge factor 1 / (ln(2 / ka) - 0.5772) is singular at ka = 1.12 (0.18
  wavelength); at 0.1 wavelength both examples and nec2c give under 0.3 ohm
  on a half-wave dipole, and radii of 1e100 to 1e155 wavelength ended in
  "SVD did not converge" (three-term) or an OverflowError (B-spline).
- Radii below RADIUS_MIN = 1e-100 of the segment length are refused: the
  input impedance of a half-wave dipole tends to its thin-wire limit smoothly
  down to radii of 1e-150 segment (73.3+42.6j), and is NaN at 1e-155
  (three-term) and 1e-200 (B-spline, nec2c), where the radius squared leaves
  the range of normal doubles.
- A model far out against its own extent (the midpoint of its bounding box,
  along an axis, further from the origin than FAR_RATIO = 1024 times its
  largest spread; over a ground along x and y alone) is measured from that
  midpoint, exactly (model_origin), before the examples divide its
  coordinates by the wavelength and compute its segment ends: dividing them
  rounded the distances between its wires (two parallel 0.48-wavelength
  dipoles 0.5 wavelength apart at x = 1e14 m, 4.9e-4 off; at 1e15 m, 9.8e-3).
  It gives the same model's answer at the origin, bit for bit where that is
  the same doubles.
- A wire whose ends, or segment ends, the doubles round by so much that the
  input impedance can move by more than ROUNDING_MAX = 1e-5 (nec2c prints
  5 digits) is refused (_check_held), along the coordinates that change
  along the wire (one that does not is the same double at every point: a
  dipole along z at x = 1e15 m gives its value at the origin bit for bit).
  Each such coordinate is rounded by up to half the doubles' spacing there,
  and the length of the vector of those spacings, "held", bounds how far the
  wire's length moves. Measured with the check switched off at 33,900
  placements (along the wire, across it, diagonal, random, UTM northings of
  1e6 to 1e7 m, Earth-centred points 6.36e6 m out; the wavelength drawn so
  that held sweeps 1e-10 to 1e-4 wavelength) of dipoles of 5 to 321
  segments and 2.5 to 100 radii a segment, a dipole fed on a wire of one
  segment, a V and a loop of 16 one-segment wires, in free space and
  (three-term) over a perfect and a lossy ground, against the same wires
  at the origin:
  - The ends as given, held to more than HELD_WAVE = 3e-7 wavelength. A
    model measured from its midpoint, as a lone model far out is, is the
    same doubles as at the origin but for its ends as given, and its input
    impedance moves with its lengths in wavelengths, not in segments: to
    first order, with every end rounded the worst way, by 20 to 21 times
    held / wavelength on half-wave dipoles of 3 to 161 segments, 26 at 0.48
    wavelength, 7 to 16 on dipoles of 0.1, 0.75, 1 and 1.5 wavelength, 20
    to 26 on the dipole fed on its one-segment wire, a folded dipole, a
    square loop and a two-element beam, 29 to 30 on the V and the loop, 17
    to 25 over a ground: 9e-6 at most at the bound. The bound is each
    wire's, and the shares of several wires add, the more where a low input
    impedance moves more with the elements' lengths: a three-element Yagi
    (0.495, 0.473 and 0.44 wavelength, 0.2 and 0.15 apart, 21 segments)
    moves 82 times held / wavelength (2.4e-5 at the bound; its driven
    element alone 49 times), one of another design 108 (3.3e-5), a
    ten-element Yagi of 20 ohm 222 (6.7e-5). So ROUNDING_MAX holds a
    dipole, a loop, a V or a two-element beam, not a Yagi: 1.41e8 m out
    along its elements at 3 GHz, the three-element Yagi is held to 2.98e-7
    wavelength, solved, and 1.4e-5 (three-term) and 1.5e-5 (B-spline) off.
    Bounding the wires' roundings together would not hold it either (its
    driven element alone), and would refuse models of many wires that
    rounding leaves alone: a vertical over 1300 one-segment radials at 150
    MHz at a UTM northing of 9e6 m, its wires held to 1.2e-6 wavelength
    together, gives its value at the origin to 4e-11. Placed, the three-term example
    within 6e-6 up to 3e-7 wavelength, 2.2e-5 up to 1e-6; the B-spline
    example likewise, beside the steps of its quadrature ladder (above),
    whose side any rounding picks wherever the model lies (a dipole moved
    by 1 m moves as much): 7.8e-6 on 11 segments of 45 radii, 7.9e-5 on 11
    of 2.5 radii, 1.9e-5 on 15 of 2.5, 5.1e-6 on 21 of 2.5 (4.2e-6 and
    4.5e-6 at 3 and 4 radii, 1.2e-6 at 24), within 2e-6 from 31 segments
    on. A UTM northing from 8.39e6 m holds ends to 1.86e-9 m, so that
    wavelengths from 6.2 mm solve there (4.7 mm at Earth-centred points),
    whatever their segments; the bound before, 1e-6 of a segment, refused
    segments under 1.86 mm there.
  - Its segment ends as computed, p1 + t (p2 - p1), measured from the point
    the model is solved from (model_origin), held to more than HELD_SEGMENT
    = 5e-8 of its segment length. In a model of parts far apart, which
    keeps the origin 0, every segment end and point computed out there
    carries the rounding: on the same placements beside a dipole at the
    origin, the three-term example within 4e-6 up to 5e-8 of a segment, 4.7e-6
    up to 1e-7, and from 1.6e-7 on up to 5.9e-5 (9e-5 below 3e-6: the bound
    before, 1e-6, let that through); the B-spline example within its
    ladder's steps up to 1e-6, 9.7e-6 up to 3e-6 and 1.9e-5 from 6e-6 on
    (beyond 1e-6 its fill takes each part from its own origin,
    SPACING_MAX). A model of parts far apart at a UTM northing of 9e6 m
    solves with segments from 3.7 cm: its parts solve as models of their
    own.
  Coordinates that stay the same along a wire are taken as given: two
  parallel wires far out are as far apart as the doubles given say, and
  are solved so (a pair at x = 1e15 m gives the pair at the origin, bit for
  bit, where their distance is the same double).
- Models more than EXTENT_MAX = 1e154 wavelength across (over a ground, with
  their image) are refused: the module's kernels square the distances
  between segments (in wavelengths, as solved), which leave the doubles from
  1.34e154 on. Two dipoles up to 1.34e154 wavelength apart give the lone
  dipoles' input impedances (their coupling is below rounding), in free
  space and over ground, and NaN from 1.35e154.
"""
import collections.abc
import ctypes
import dataclasses
import decimal
import math
import numbers
import os
import sys

import numpy as np
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import connected_components
from scipy.spatial import cKDTree

# The examples' process helpers lie beside this file: its warnings step out
# of a solve's turn (_process.warn).
_HERE = os.path.dirname(os.path.abspath(__file__))
if _HERE not in sys.path:
    sys.path.insert(0, _HERE)
import _process  # noqa: E402

JOIN = 1e-3         # ends join within this fraction of the shorter segment that ends there
THIN = 2.0          # segment length / radius below which a model is warned about
SEG_MAX = 0.25      # segment length / wavelength above which a model is refused
RADIUS_MAX = 0.1    # radius / wavelength above which a model is refused
RADIUS_MIN = 1e-100  # radius / segment length below which a model is refused
EXTENT_MAX = 1e154  # the model's extent / wavelength above which it is refused
ROUNDING_MAX = 1e-5  # the relative change of a dipole's input impedance that the doubles' rounding of a far wire may cause
HELD_WAVE = 3e-7    # how far the doubles round a wire's ends as given / wavelength above which it is refused
HELD_SEGMENT = 5e-8  # ... its segment ends, computed where the model is solved / its segment length, likewise
SPACING_MAX = 1e-6  # the doubles' spacing at a model's coordinates / its shortest segment above which the B-spline fill
                    # computes its parts far apart from their own origins (wire_antennas.segment_sites)
FAR_RATIO = 1024.0  # a model whose midpoint lies further out than this times its extent is measured from it
# Segment length / wavelength below which each example warns (its resistance
# goes first) and below which it refuses (its reactance goes too, or
# overflows): measured, see the module's docstring.
SHORT = {"B-spline": 2e-8, "three-term": 1e-4}
FLOOR = {"B-spline": 1e-50, "three-term": 1e-7}
NEAR_GROUND = 0.1   # wavelength over a lossy ground within which a wire strains its reflection-coefficient image
CHUNK = 1 << 15     # pairs measured at a time: temporaries of a megabyte, reused instead of faulted in


class Names:
    """How an example names its wires in messages: `ids[i]` after the word
    for one wire ("wire 3", "wire with tag 3") or for two ("wires 3 and 5");
    `the`, the article it takes after "of" ("the wire with tag 3")."""

    def __init__(self, ids, one="wire", many="wires", the=""):
        self.ids, self.one, self.many, self.the = list(ids), one, many, the

    def __call__(self, i):
        return f"{self.one} {self.ids[i]}"

    def of(self, i):
        return self.the + self(i)

    def pair(self, i, j):
        return f"{self.many} {self.ids[i]} and {self.ids[j]}"


def _where(p):
    return (np.round(np.asarray(p, float), 6) + 0.0).tolist()          # + 0.0: no negative zeros


def _real(v):
    """A real number of any numeric type (Python's, NumPy's, fractions,
    decimals), not a bool: every argument that is a real number takes them
    all, as a source's voltage does (a Decimal is no numbers.Real, as it
    does not mix with floats: real_value converts it)."""
    return isinstance(v, (numbers.Real, decimal.Decimal)) and not isinstance(v, (bool, np.bool_))


def real_value(v):
    """v as a float where it is a real number of any numeric type (not a
    bool): inf for one beyond the doubles (an int of 400 digits, a long
    double, a Decimal), NaN for a Decimal's signalling NaN; None for anything
    else."""
    if not _real(v):
        return None
    try:
        return float(v)
    except OverflowError:
        return math.inf if v > 0 else -math.inf
    except ValueError:                                  # Decimal("sNaN") refuses float()
        return math.nan


def _or_nan(x):
    return math.nan if x is None else x


def _whole(v):
    """A whole number of any integer type, not a bool."""
    return isinstance(v, (numbers.Integral, np.integer)) and not isinstance(v, (bool, np.bool_))


def lengths(d):
    """The Euclidean lengths of the vectors d (..., 3), without squares that
    leave the range of doubles: a vector whose sum of squares does (below
    2^-960 or inf) is scaled by the power of two that brings its largest
    component near 1 (exactly), measured, and scaled back. Every other one
    is np.linalg.norm's sum, bit for bit; a model 1e-200 m or 1e200 m across
    is measured as one 1 m across (np.linalg.norm gave 0 and inf)."""
    d = np.asarray(d, dtype=float)
    shape, d = d.shape[:-1], d.reshape(-1, d.shape[-1])
    with np.errstate(over="ignore", under="ignore", invalid="ignore"):
        squares = np.sum(d * d, axis=-1)
    out = np.sqrt(squares)
    # A sum of squares of 2^-960 or more is the largest square's to 1e-17 even
    # where the others underflowed; below (but for a vector of zeros: ends
    # given the same coordinates), or at inf, the vector is scaled.
    zero = np.flatnonzero(squares == 0)
    redo = np.concatenate([np.flatnonzero((squares > 0) & (squares < 2.0 ** -960) | (squares == np.inf)),
                           zero[np.any(d[zero] != 0, axis=-1)]])
    if len(redo):
        d = d[redo]
        e = np.frexp(np.max(np.abs(d), axis=-1))[1]
        s = np.ldexp(d, -e[..., None])
        out[redo] = np.ldexp(np.sqrt(np.sum(s * s, axis=-1)), e)
    return out.reshape(shape)


def _scaled_rows(*vectors):
    """The vectors (each (..., 3)) scaled together, row by row, by the power
    of two that brings the row's largest component near 1, and that power's
    exponent: products of them (dot products, squares) then stay in range."""
    e = np.frexp(np.max(np.abs(np.concatenate(vectors, axis=-1)), axis=-1))[1]
    return [np.ldexp(v, -e[..., None]) for v in vectors], e


def ratio_text(x, y):
    """x / y for a message (3 significant digits), also where the quotient
    leaves the doubles (a segment of 1e-300 m at a wavelength of 1e100 m:
    1e-400, not 0)."""
    with np.errstate(over="ignore", under="ignore", divide="ignore", invalid="ignore"):
        q = float(x) / float(y) if float(y) != 0 else math.inf
    if q == 0 and x != 0 or math.isinf(q) or 0 < abs(q) < 2.2250738585072014e-308:
        return _power_text(math.log10(abs(float(x))) - math.log10(abs(float(y))))
    return f"{q:.3g}"


def _power_text(exponent):
    """10 ** exponent for a message (3 significant digits), at any exponent."""
    whole = math.floor(exponent)
    mantissa = round(10 ** (exponent - whole), 2)
    if mantissa >= 10:
        mantissa, whole = mantissa / 10, whole + 1
    return f"{mantissa:g}e{whole:+03d}"


def check_wavelength(wavelength):
    """The wavelength (metres) as a float, after refusing anything but a
    positive finite real number, by its name: the one check of both examples'
    solve() and their builders (True is not a wavelength of 1 m)."""
    value = _or_nan(real_value(wavelength))
    if 0 < value < math.inf:
        return value
    raise ValueError(f"wavelength must be a positive number of metres, got {_brief(wavelength)}")


NEC_CVEL = 299.8        # nec2c's speed of light, 1e6 m/s: a deck's frequency is NEC_CVEL / wavelength MHz


def check_freq_mhz(freq_mhz):
    """(frequency, wavelength NEC_CVEL / frequency) as floats, after refusing
    a freq_mhz that is not a positive finite real number, or whose
    wavelength leaves the doubles (below about 1.7e-306 MHz), by its name:
    the one check of the three-term example's Structure and its nec2c
    runner, so that a frequency nec2c would run without end on (-1) or
    give NaN at (0) is refused in the words solve() uses."""
    f = _or_nan(real_value(freq_mhz))
    if not 0 < f < math.inf:
        raise ValueError(f"freq_mhz must be a positive number of MHz, got {_brief(freq_mhz)}")
    wavelength = NEC_CVEL / f
    if wavelength == math.inf:
        shown = _brief(freq_mhz)
        raise ValueError(f"freq_mhz {shown} is a wavelength of {NEC_CVEL:g} / {shown} m, beyond the doubles")
    return f, wavelength


def nec2c_frequency(wavelength):
    """(frequency NEC_CVEL / wavelength in MHz, wavelength in m) as floats
    for a deck for nec2c, after check_wavelength and refusing a wavelength
    whose frequency leaves the doubles (below about 1.7e-306 m): solve()
    takes such a wavelength, solving the model in wavelengths, but a deck's
    FR card cannot carry the frequency (the runners wrote "inf": nec2c gave
    NaN on a dipole of 1 m, and ran on past 400 s on one at 1e-310 m, whose
    segments it cannot run either: check_nec2c_segments). The frequency of a
    wavelength up to the largest double is a normal double (1.7e-306 MHz or
    more), which the FR card carries as written."""
    value = check_wavelength(wavelength)
    f = NEC_CVEL / value
    if f == math.inf:
        shown = _brief(wavelength)
        raise ValueError(f"wavelength {shown} m is a frequency of {NEC_CVEL:g} / {shown} MHz, beyond the doubles, "
                         "which a deck for nec2c cannot carry: give nec2c the model scaled to a longer wavelength "
                         "(its input impedance depends on the model in wavelengths alone)")
    return f, value


def sizes(**values):
    """The arguments as floats, in the order given, after refusing one that
    is not a positive finite number, by its name (a wavelength by
    check_wavelength)."""
    out = []
    for name, v in values.items():
        if name == "wavelength":
            out.append(check_wavelength(v))
            continue
        out.append(_or_nan(real_value(v)))
        if not 0 < out[-1] < math.inf:
            raise ValueError(f"{name} must be a positive number, got {_brief(v)}")
    return out


def angles(**values):
    """The angles (degrees) as floats, in the order given, after refusing
    one that is not a finite real number, by its name."""
    out = [_or_nan(real_value(v)) for v in values.values()]
    for (name, v), x in zip(values.items(), out):
        if not -math.inf < x < math.inf:
            raise ValueError(f"{name} must be a finite number of degrees, got {_brief(v)}")
    return out


def counts(**values):
    """Refuses an argument that is not a whole number of 1 or more, by its name."""
    for name, v in values.items():
        if not _whole(v) or v < 1:
            raise ValueError(f"{name} must be a whole number, 1 or more, got {_brief(v)}")


def flags(**values):
    """Refuses an argument that is not True or False (a NumPy bool too), by
    its name: a string such as "no" would count as True."""
    for name, v in values.items():
        if not isinstance(v, (bool, np.bool_)):
            raise ValueError(f"{name} must be True or False, got {_brief(v)}")


def choice(name, value, options):
    """Refuses `value` unless it is one of `options` (strings), by its name."""
    if not (isinstance(value, str) and value in options):
        raise ValueError(f"{name} must be one of {', '.join(map(repr, options))}, got {_brief(value)}")


def position(name, value):
    """A builder's position (x, y, z) as three floats, after refusing anything
    but a sequence of three finite real numbers, by its name."""
    xyz = _point(value)
    if xyz is None or not np.all(np.isfinite(xyz)):
        raise ValueError(f"{name} must be three finite numbers (x, y, z), got {_brief(value)}")
    return xyz


def _memory():
    try:
        return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (AttributeError, ValueError, OSError):
        return 1 << 64


MEMORY = _memory()          # bytes of this machine's memory: a matrix beyond it cannot be solved


def _big(n, unit=""):
    """A positive int for a message: in full up to 12 digits, else its order."""
    return f"{n:,}{unit}".replace(",", " ") if n < 10**12 else f"about 1e{_exponent10(n)}{unit}"


def _exponent10(n):
    """The exponent of the power of ten at or below the positive int n, from
    its bits: Python refuses the decimal digits of an int above 4300 of them."""
    k = int((n.bit_length() - 1) * 0.30102999566398120)      # log10(2): at or below the exponent
    while 10 ** (k + 1) <= n:
        k += 1
    return k


def check_size(segments):
    """Refuses a model of `segments` segments (an int of any size; about the
    unknowns of either example) whose matrix, 16 bytes an entry, would not
    fit in this machine's memory (MEMORY): it cannot be solved, and building
    its tables first would take the machine's memory and minutes."""
    segments = int(segments)
    if 16 * segments * segments > MEMORY:
        size = 16 * segments * segments
        size = f"{size / 2**30:.3g} GiB" if size < 10**300 else _big(size, " bytes")
        raise ValueError(f"the model has {_big(segments)} segments: its matrix (16 bytes an entry) would take {size}, "
                         f"beyond the {MEMORY / 2**30:.3g} GiB of this machine's memory; take fewer segments")


def _point(p):
    """Three floats from a sequence or array of three real numbers (of any
    numeric type, as real_value takes them: one beyond the doubles is
    infinite), else None."""
    if isinstance(p, np.ndarray):
        if p.dtype.kind not in "iuf" or p.size != 3:
            return None
        values = p.ravel().tolist()
    elif isinstance(p, collections.abc.Sequence) and not isinstance(p, (str, bytes)) and len(p) == 3:
        values = list(p)
        if not all(_real(c) for c in values):
            return None
    else:
        return None
    return np.array([real_value(c) for c in values])


def _brief(x):
    """x for a one-line message, any value a user gave: its repr where short;
    a number whose repr is long, or a real number beyond the doubles, as its
    order of magnitude (an int of 400 digits as "about 1e400", as _big gives
    it, and so Decimal("1e400"), not as the inf it would be read as), and so
    in a tuple or list of a few numbers or names (a point, a source, a
    ground); else its type (an array's shape). Every message that shows a
    user's value shows it so."""
    beyond = _beyond(x)
    if beyond is not None:
        return beyond
    try:
        text = repr(x)
    except ValueError:                                  # an int of more digits than Python prints, or holding one
        text = None
    if text is not None and len(text) <= 60 and "\n" not in text:
        return text
    if _whole(x):
        return f"about {'-' if x < 0 else ''}1e{_exponent10(abs(int(x)))}"
    value = real_value(x)
    if value is not None and 0 < abs(value) < math.inf:
        return f"about {value:.3g}"
    if type(x) in (tuple, list) and len(x) <= 4 and all(isinstance(item, (str, numbers.Number)) for item in x):
        items = ", ".join(_brief(item) for item in x)
        text = f"({items}{',' if len(x) == 1 else ''})" if type(x) is tuple else f"[{items}]"
        if len(text) <= 60:
            return text
    if isinstance(x, np.ndarray):
        return f"an array of shape {x.shape}"
    kind = type(x)
    return f"a {kind.__qualname__}" if kind.__module__ == "builtins" else f"a {kind.__module__}.{kind.__qualname__}"


def _beyond(x):
    """A finite real number beyond the doubles (an int, a Decimal, a Fraction
    or a long double whose float is inf) by its order of magnitude, "about
    1e400" (from its whole part, exact: int() of each); None for any other
    value."""
    if not _real(x) or isinstance(x, (float, np.floating)) and not isinstance(x, np.longdouble):
        return None
    try:
        if math.isfinite(float(x)):
            return None
    except OverflowError:
        pass
    except ValueError:                                  # Decimal("sNaN")
        return None
    try:
        n = int(x)
    except (OverflowError, ValueError):                 # an infinite or NaN Decimal or long double
        return None
    return f"about {'-' if n < 0 else ''}1e{_exponent10(abs(n))}"


def _point_text(p, xyz):
    """A point that _point read as xyz, for a message: the floats, but a
    coordinate beyond the doubles as given, by _brief (an int of 5000
    digits as "about 1e5000", not as the inf it was read as)."""
    given = p.ravel().tolist() if isinstance(p, np.ndarray) else list(p)
    return "[" + ", ".join(_brief(c) if math.isinf(x) and c != x else repr(x + 0.0)       # + 0.0: no -0.0
                           for c, x in zip(given, xyz.tolist())) + "]"


def _is_wire(w, cls):
    """w is a cls, or a record of a class of that name with its fields (the
    example's module loaded a second time, by its path)."""
    if isinstance(w, cls):
        return True
    return (type(w).__name__ == cls.__name__ and dataclasses.is_dataclass(w) and not isinstance(w, type)
            and [f.name for f in dataclasses.fields(w)] == [f.name for f in dataclasses.fields(cls)])


def wire_list(wires, cls):
    """The wires as a list of the example's Wire (cls), after refusing in one
    line a lone Wire (one wire goes in a list), anything that is not an
    iterable of Wire (None, a number, a string, a dict; any iterable is taken,
    a generator too, read once) and an item that is not a Wire, by its
    position in the list (from 1). An empty list is check_wires' to refuse."""
    kind = cls.__name__
    if _is_wire(wires, cls):
        raise ValueError(f"wires must be a list of {kind}, got a {kind}: one wire goes in a list, [wire]")
    if (not isinstance(wires, collections.abc.Iterable) or isinstance(wires, (str, bytes, collections.abc.Mapping))
            or isinstance(wires, np.ndarray) and wires.ndim != 1):
        raise ValueError(f"wires must be a list of {kind}, got {_brief(wires)}")
    wires = list(wires)
    for i, w in enumerate(wires):
        if not _is_wire(w, cls):
            raise ValueError(f"wires must be a list of {kind}, got {_brief(w)} at position {i + 1} of the list")
    return wires


def check_wires(starts, ends, n_segs, radii, names):
    """(p1, p2, n, a): the wires' ends (n_wires, 3), segment counts and radii
    as arrays, after refusing a model without wires and, wire by wire, an end
    that is not a sequence (tuple, list, array) of three finite real numbers,
    a segment count that is not a whole number of 1 or more, a radius that is
    not a positive finite number, and a wire of zero length."""
    if len(starts) == 0:
        raise ValueError("the model has no wires")
    p1, p2, a = np.zeros((len(starts), 3)), np.zeros((len(starts), 3)), np.zeros(len(starts))
    for i, (start, end, n, r) in enumerate(zip(starts, ends, n_segs, radii)):
        for which, p, out in (("start", start, p1), ("end", end, p2)):
            xyz = _point(p)
            if xyz is None:
                raise ValueError(f"{names(i)} has its {which} at {_brief(p)}: an end is three coordinates (x, y, z) "
                                 "in metres")
            if not np.all(np.isfinite(xyz)):
                raise ValueError(f"{names(i)} has its {which} at {_point_text(p, xyz)}: coordinates must be "
                                 "finite numbers of metres")
            out[i] = xyz
        if not _whole(n) or n < 1:
            raise ValueError(f"{names(i)} has {_brief(n)} segments: a wire takes a whole number of segments, 1 or "
                             "more")
        a[i] = _or_nan(real_value(r))
        if not 0 < a[i] < math.inf:
            raise ValueError(f"{names(i)} has radius {_brief(r)}: a wire's radius must be a positive number of "
                             "metres")
        if np.array_equal(p1[i], p2[i]):
            raise ValueError(f"{names(i)} has zero length: its start and end are the same point")
    check_size(sum(int(n) for n in n_segs))
    return p1, p2, np.array([int(n) for n in n_segs], dtype=np.int64), a


def check_scale(p1, p2, n, a, wavelength, names, example, stacklevel=2, ground=False):
    """Refuses, naming the wire, segments longer than SEG_MAX wavelength or
    shorter than FLOOR[example], radii beyond RADIUS_MAX wavelength or below
    RADIUS_MIN of the wire's segment length, a wire whose ends or segment
    ends the doubles round by enough to move the input impedance by more
    than ROUNDING_MAX (_check_held: beyond HELD_WAVE wavelength, or
    HELD_SEGMENT of a segment), and a model more than EXTENT_MAX wavelength
    across
    (ground=True: with its image in z = 0); one UserWarning for the model
    where segments are shorter than SHORT[example] wavelength, naming the
    wire whose segments are shortest. After check_wires; `example` is
    "B-spline" or "three-term"."""
    h = lengths(p2 - p1) / n
    with np.errstate(over="ignore", under="ignore", divide="ignore"):
        per_wave, thick, thin = h / wavelength, a / wavelength, a / h
    at = f"at a wavelength of {wavelength:g} m, "
    w = int(np.argmax(per_wave))
    if not per_wave[w] <= SEG_MAX:
        raise ValueError(f"{at}{names(w)} has segments {ratio_text(h[w], wavelength)} wavelength long, beyond the "
                         f"{SEG_MAX:g} wavelength where a segment resolves the current: give it more segments (NEC-2 "
                         "asks for 0.1 wavelength or less)")
    w, floor = int(np.argmin(per_wave)), FLOOR[example]
    if not per_wave[w] >= floor:
        raise ValueError(f"{at}{names(w)} has segments {ratio_text(h[w], wavelength)} wavelength long, below the "
                         f"{floor:g} wavelength where the {example} example's input impedance holds: take fewer, "
                         "longer segments")
    w = int(np.argmax(thick))
    if not thick[w] <= RADIUS_MAX:
        raise ValueError(f"{at}{names(w)} has radius {a[w]:.3g} m, {ratio_text(a[w], wavelength)} wavelength, "
                         f"beyond the {RADIUS_MAX:g} wavelength where the thin-wire kernel holds: give it a thinner "
                         "wire")
    w = int(np.argmin(thin))
    if not thin[w] >= RADIUS_MIN:
        raise ValueError(f"{names(w)} has radius {a[w]:.3g} m, {ratio_text(a[w], h[w])} of its segment length, "
                         f"below the {RADIUS_MIN:g} of it where the thin-wire kernel holds: give it a thicker wire")
    _check_held(p1, p2, h, names, wavelength, at, ground)
    _check_extent(p1, p2, wavelength, at, ground)
    short = np.flatnonzero(per_wave < SHORT[example])
    if len(short):
        w = int(short[np.argmin(per_wave[short])])
        others = f" (and {len(short) - 1} other wire{'s' if len(short) > 2 else ''})" if len(short) > 1 else ""
        _process.warn(f"{at}{names(w)}{others} has segments {ratio_text(h[w], wavelength)} wavelength long, below "
                      f"the {SHORT[example]:g} wavelength under which the {example} example loses the resistance "
                      "of a wire this short to rounding: its input impedance's real part may be far off",
                      stacklevel=stacklevel + 1)


def _check_held(p1, p2, h, names, wavelength, at, ground):
    """Refuses, naming the wire, one whose ends or segment ends the doubles
    round by so much that the input impedance can move by more than
    ROUNDING_MAX (a dipole's: each wire is bounded alone, and the shares
    of several wires add), along the coordinates that change along the wire (one
    that does not, as x on a wire along z at x = 1e15 m, is the same double
    at every point, and is held exactly). Each coordinate is rounded by up
    to half the doubles' spacing there (3e12 - 0.24 is a double 2.3e-4 m
    off): a wire's end moves by up to half the length of the vector of
    those spacings (`rounding`, the figure the messages give), and so its
    length by up to that length.
    - Its ends as given (wherever the model is solved from: measuring a
      model from its midpoint makes its segment ends exact, but cannot
      restore ends that the input rounded): refused beyond HELD_WAVE
      wavelength. The input impedance moves with the model's lengths in
      wavelengths, not in segments: by at most 30 times that share of a
      wavelength on the dipoles, loops and two-element beam measured, by
      82 to 222 times on Yagis, whose elements' shares add (see the
      module's docstring).
    - Its segment ends as computed, p1 + t (p2 - p1), measured from the
      point the model is solved from (model_origin: the origin 0 in a model
      of parts far apart): refused beyond HELD_SEGMENT of its segment
      length, where the three-term example's fill is the more sensitive."""
    changes = p1 != p2

    def held(q1, q2):
        far = np.max(np.where(changes, np.maximum(np.abs(q1), np.abs(q2)), 0.0), axis=1)
        return far, lengths(np.where(changes, np.spacing(np.maximum(np.abs(q1), np.abs(q2))), 0.0))

    far, rounding = held(p1, p2)
    with np.errstate(over="ignore", under="ignore", divide="ignore"):
        per_wave = rounding / wavelength
    w = int(np.argmax(per_wave))
    if per_wave[w] > HELD_WAVE:
        raise ValueError(f"{at}{names(w)} runs through coordinates of {far[w]:.3g} m, where the doubles hold its ends "
                         f"only to {rounding[w]:.3g} m, {ratio_text(rounding[w], wavelength)} wavelength: beyond "
                         f"{HELD_WAVE:g} wavelength that rounding can move the input impedance by more than "
                         f"{ROUNDING_MAX:g}: move the model nearer the origin (only the distances between its points "
                         "count)")
    origin = model_origin(p1, p2, ground)
    far, rounding = held(p1 - origin, p2 - origin)
    with np.errstate(over="ignore", under="ignore", divide="ignore"):
        ratio = rounding / h
    w = int(np.argmax(ratio))
    if ratio[w] > HELD_SEGMENT:
        raise ValueError(f"{names(w)} runs through coordinates of {far[w]:.3g} m in a model too wide to be measured "
                         f"from its midpoint, where the doubles hold the segment ends computed there only to "
                         f"{rounding[w]:.3g} m, {ratio_text(rounding[w], h[w])} of its segments' length ({h[w]:.3g} "
                         f"m): beyond {HELD_SEGMENT:g} of it that rounding can move the input impedance by more than "
                         f"{ROUNDING_MAX:g}: solve the parts of the model that lie far apart as models of their own "
                         "(each measured from its own midpoint) or give the wire fewer, longer segments")


def model_origin(p1, p2, ground=False):
    """The point (metres, 3 doubles) the examples measure a model from,
    after check_scale: along each axis where the midpoint of its bounding
    box lies further from the origin than FAR_RATIO times the model's extent
    (the largest spread of its ends along any axis), that midpoint, else 0;
    over a ground (ground=True) x and y alone, the ground being z = 0. The
    module measures a call's points so (docs/guide.md); the examples do it
    before dividing by the wavelength and computing segment ends, which would
    otherwise round the distances between the model's wires there (two
    parallel dipoles 0.5 wavelength apart at x = 1e15 m: 1 % off). Along such
    an axis every end lies within a factor 2 of the midpoint, so that its
    difference from it is exact (Sterbenz), and the model is solved as the
    same doubles at the origin; nearer models keep 0, and their bits."""
    lo, hi = np.minimum(p1, p2).min(axis=0), np.maximum(p1, p2).max(axis=0)
    mid = 0.5 * lo + 0.5 * hi
    with np.errstate(over="ignore"):              # a model near the doubles' edge stays where it is
        origin = np.where(np.abs(mid) > FAR_RATIO * np.max(hi - lo), mid, 0.0)
    if ground:
        origin[2] = 0.0
    return origin


def _check_extent(p1, p2, wavelength, at, ground):
    """Refuses a model whose bounding box (over a ground, with its image's)
    is more than EXTENT_MAX wavelength across: every distance between its
    points then has a square in the doubles. The box is measured scaled by a
    power of two, and so is the wavelength: a model near 1e308 m, or at a
    wavelength far below its size, is measured too."""
    ends = np.concatenate([p1, p2])
    lo, hi = ends.min(axis=0), ends.max(axis=0)
    if ground:
        lo[2], hi[2] = min(lo[2], -hi[2]), max(hi[2], -lo[2])
    e = int(np.frexp(np.max(np.abs(np.concatenate([lo, hi]))))[1])
    span = float(lengths(np.ldexp(hi, -e) - np.ldexp(lo, -e)))
    m, e_wave = math.frexp(wavelength)
    with np.errstate(over="ignore", under="ignore"):
        extent = float(np.ldexp(span / m, e - e_wave))
    if extent > EXTENT_MAX:
        text = (f"{extent:.3g}" if extent < math.inf else
                _power_text(math.log10(span / m) + (e - e_wave) * math.log10(2)))
        image = " with its image in the ground" if ground else ""
        raise ValueError(f"{at}the model spans {text} wavelength{image}, beyond the {EXTENT_MAX:g} wavelength "
                         "within which the squares of its distances stay in the doubles: solve its parts that lie "
                         "this far apart as models of their own (their coupling is below rounding)")


def voltage(v, name):
    """A source's voltage as a complex, after refusing anything but a number
    (complex allowed; not a bool, a string or None), naming the wire (`name`)
    that carries the source; check_voltages refuses one that is not finite."""
    if isinstance(v, numbers.Number) and not isinstance(v, (bool, np.bool_)):
        # A real number beyond the doubles is shown as given (by _brief), not
        # as the inf a Decimal of 1e400 converts to or as an OverflowError.
        beyond = _beyond(v) is not None
        try:
            z = complex(v)
        except OverflowError:
            beyond = True
        except (TypeError, ValueError):
            z = None
        if beyond:
            raise ValueError(f"{name} has a source of {_brief(v)} V: a source's voltage must be a finite number")
        if z is not None:
            return z
    raise ValueError(f"{name} has a source of voltage {_brief(v)}: a source's voltage is a number of volts "
                     "(complex allowed)")


def check_voltages(volts, names):
    """Refuses a source voltage that is not a finite number (names[s]: the
    wire of source s) and a model whose every source is at 0 V."""
    for v, name in zip(volts, names):
        if not (math.isfinite(v.real) and math.isfinite(v.imag)):
            raise ValueError(f"{name} has a source of {v.real if v.imag == 0 else v!r} V: a source's voltage "
                             "must be a finite number")
    if all(v == 0 for v in volts):
        raise ValueError("every source is at 0 V: nothing drives the wires; give a source a voltage")


def scaled_voltages(volts):
    """The source voltages times the power of two that brings the largest
    part near 1, exactly: V / I is the same for voltages scaled alike, and
    the solve's right-hand side and currents then stay far from overflow
    (1e308 V) and from the subnormals (5e-324 V). After check_voltages."""
    volts = np.asarray(volts, dtype=complex)
    largest = float(np.max(np.maximum(np.abs(volts.real), np.abs(volts.imag))))
    e = math.frexp(largest)[1]
    return np.ldexp(volts.real, -e) + 1j * np.ldexp(volts.imag, -e)


def ex_sources(sources):
    """A model's sources as given to the three-term solve(), a list of
    (tag, segment) or (tag, segment, voltage) as EX cards (1 V where the
    voltage is absent): [(tag, segment, complex voltage)], after refusing no
    source, a lone source not in a list, anything but an iterable of sources
    (a dict too: its values would be lost; a set: the input impedances come
    in the order of the sources, which a set does not keep), a source that
    is not such a sequence, a tag or a segment that is not a whole number and
    a voltage that is not a number (voltage, naming the tag's wire); a
    voltage that is not finite and every source at 0 V are refused by
    check_voltages. Tag 0 counts the segments of the whole model, as on an
    EX card."""
    sequence = (collections.abc.Sequence, np.ndarray)
    lone = (isinstance(sources, sequence) and not isinstance(sources, (str, bytes)) and len(sources) in (2, 3)
            and _whole(sources[0]) and _whole(sources[1]))
    if (lone or not isinstance(sources, collections.abc.Iterable)
            or isinstance(sources, (str, bytes, collections.abc.Mapping))):
        raise ValueError(f"sources must be a list of (tag, segment) or (tag, segment, voltage), as EX cards, got "
                         f"{_brief(sources)}" + (f": one source goes in a list, [{_brief(sources)}]" if lone else ""))
    if isinstance(sources, (set, frozenset)):
        raise ValueError(f"sources must be a list of (tag, segment) or (tag, segment, voltage), as EX cards, got "
                         f"{_brief(sources)}: a set keeps no order, and the input impedances come in the order of "
                         "the sources")
    out = []
    for src in sources:
        if (not isinstance(src, sequence) or isinstance(src, (str, bytes))
                or isinstance(src, np.ndarray) and src.ndim != 1 or len(src) not in (2, 3)):
            raise ValueError(f"a source is (tag, segment) or (tag, segment, voltage), as an EX card, got "
                             f"{_brief(src)}")
        if not _whole(src[0]):
            raise ValueError(f"a source's tag must be a whole number, got {_brief(src[0])}")
        if not _whole(src[1]):
            raise ValueError(f"a source's segment must be a whole number (from 1, as on an EX card), got "
                             f"{_brief(src[1])}")
        tag, num = int(src[0]), int(src[1])
        out.append((tag, num, voltage(src[2], ex_source_name(tag, num)) if len(src) > 2 else 1.0 + 0j))
    if not out:
        raise ValueError("no source: give at least one (tag, segment) to feed, as an EX card")
    return out


def ex_source_name(tag, num):
    """An EX card's source (tag, segment from 1) in a message about its
    voltage: by its tag's wire, or by its place in the model for tag 0."""
    return f"wire with tag {_brief(tag)}" if tag else f"the source on segment {_brief(num)} of the model (tag 0)"


def nodes(p1, p2, n):
    """The segment ends of every wire, start to end: (n + 1, 3) arrays."""
    return [a + np.linspace(0.0, 1.0, m + 1)[:, None] * (b - a) for a, b, m in zip(p1, p2, n)]


def segment_distance(p0, p1, q0, q1):
    """Closest distance between the straight segments p0-p1 and q0-q1 (arrays of
    shape (..., 3)), and the parameters along p and along q of the closest
    points. Each pair is measured scaled by a power of two (exactly), so
    that its squares and their products stay in range at any size."""
    (d1, d2, r), scale = _scaled_rows(p1 - p0, q1 - q0, p0 - q0)
    a, e = np.sum(d1 * d1, -1), np.sum(d2 * d2, -1)
    b, c, f = np.sum(d1 * d2, -1), np.sum(d1 * r, -1), np.sum(d2 * r, -1)
    denom = a * e - b * b
    parallel = denom <= 1e-12 * a * e
    s = np.where(parallel, 0.0, np.clip((b * f - c * e) / np.where(parallel, 1.0, denom), 0.0, 1.0))
    t = (b * s + f) / e
    s = np.where(t < 0.0, np.clip(-c / a, 0.0, 1.0), np.where(t > 1.0, np.clip((b - c) / a, 0.0, 1.0), s))
    t = np.clip(t, 0.0, 1.0)
    gap = r + s[..., None] * d1 - t[..., None] * d2
    return np.ldexp(lengths(gap), scale), s, t


def point_distance(p, q0, q1):
    """Distances of the points p (..., 3) from the straight segments q0-q1
    (one segment, or one per point), scaled as segment_distance scales."""
    (d, r), scale = _scaled_rows(*np.broadcast_arrays(q1 - q0, p - q0))
    t = np.clip(np.sum(r * d, -1) / np.sum(d * d, -1), 0.0, 1.0)
    return np.ldexp(lengths(r - t[..., None] * d), scale)


def close_wires(p1, p2, a, reach):
    """The pairs of wires u < v whose axes come closer than reach[u, v] (a
    function of the two index arrays), in the order of (u, v): (u, v, that
    distance, the parameters along u and along v of the closest points).
    Pairs are found a block of rows at a time, by their bounding spheres
    first, and measured a chunk at a time (small temporaries, reused)."""
    centre, extent = 0.5 * p1 + 0.5 * p2, 0.5 * lengths(p2 - p1) + a
    out = [[np.zeros(0, np.int64)], [np.zeros(0, np.int64)], [np.zeros(0)], [np.zeros(0)], [np.zeros(0)]]
    for r0 in range(0, len(p1), 256):
        rows, cols = np.arange(r0, min(r0 + 256, len(p1)))[:, None], np.arange(r0, len(p1))[None]
        with np.errstate(over="ignore"):             # centres beyond the doubles apart: an infinite gap
            gap = lengths(centre[rows] - centre[cols]) - extent[rows] - extent[cols]
        u, v = np.nonzero((gap < reach(rows, cols)) & (cols > rows))
        u, v = rows[u, 0], cols[0, v]
        for c0 in range(0, len(u), CHUNK):
            uc, vc = u[c0:c0 + CHUNK], v[c0:c0 + CHUNK]
            a0, a1, b0, b1 = p1[uc], p2[uc], p1[vc], p2[vc]
            # Wires from one end point given exactly (a junction as a model
            # usually gives it) touch there: 0 m apart at those ends.
            ends = np.stack([np.all(e == f, axis=1) for e, f in ((a0, b0), (a0, b1), (a1, b0), (a1, b1))])
            common = ends.any(axis=0)
            d, s, t = np.zeros(len(uc)), np.zeros(len(uc)), np.zeros(len(uc))
            s[common], t[common] = (ends[2] | ends[3])[common], (ends[1] | ends[3])[common]
            rest = np.flatnonzero(~common)
            d[rest], s[rest], t[rest] = segment_distance(a0[rest], a1[rest], b0[rest], b1[rest])
            keep = d < reach(uc, vc)
            for o, x in zip(out, (uc, vc, d, s, t)):
                o.append(x[keep])
    return [np.concatenate(o) for o in out]


def _expand(counts):
    """(owner, offset): counts[i] entries owned by i, offsets 0..counts[i] - 1."""
    counts = np.asarray(counts, dtype=np.int64)
    owner = np.repeat(np.arange(len(counts)), counts)
    return owner, np.arange(len(owner)) - (np.cumsum(counts) - counts)[owner]


class Joints:
    """The joinable points of a model and how they join: point m is segment end
    k[m] (0 the wire's start, n the wire's end) of wire[m], at xyz[m]; label[m]
    numbers its joined point; at[m] is where the joined point lies (the mean
    of its ends, or their common coordinates where they are the same); xyz
    and at are measured from `origin` (model_origin; metres)."""

    def __init__(self, wire, k, xyz, label, at, origin):
        self.wire, self.k, self.xyz, self.label, self.at, self.origin = wire, k, xyz, label, at, origin

    def where(self, p):
        """A point measured from the origin, as a message gives it: in the
        model's own coordinates."""
        return _where(np.asarray(p) + self.origin)

    def groups(self):
        """The joined points of two ends or more, each a list of (wire, k), in
        the order of their first end (ends in the order given)."""
        size = np.bincount(self.label, minlength=len(self.label))
        grouped = np.flatnonzero(size[self.label] > 1)
        grouped = grouped[np.argsort(self.label[grouped], kind="stable")]
        cuts = np.flatnonzero(np.diff(self.label[grouped])) + 1
        pairs = list(zip(self.wire[grouped].tolist(), self.k[grouped].tolist()))
        return [pairs[a:b] for a, b in zip([0, *cuts.tolist()], [*cuts.tolist(), len(pairs)]) if b > a]


def join(p1, p2, n, a, names, interior=False, origin=(0.0, 0.0, 0.0)):
    """Joins the wire ends (interior=True: every segment end, as NEC-2 joins
    them; the examples' segments are uniform along a wire) by their distance,
    after check_wires (p1 and p2 measured from `origin`, model_origin's, which
    the messages add back), and refuses ends joined through a chain that reaches
    beyond the tolerance, ends that nearly meet, wires that touch away from a
    joined point and wires that overlap, as given or once joined: Joints, the
    points wire by wire, from start to end. Vectorised: the cost grows with
    the pairs of wires and of points that come close, without a Python loop
    over them."""
    n_wires = len(n)
    h = lengths(p2 - p1) / n
    wire, k = _expand(n + 1 if interior else np.full(n_wires, 2, dtype=np.int64))
    if interior:
        # As nodes() places them (np.linspace's steps), bit for bit.
        frac = k * (1.0 / n[wire])
        frac[k == n[wire]] = 1.0
        xyz = p1[wire] + frac[:, None] * (p2 - p1)[wire]
    else:
        k = k * n[wire]
        xyz = np.stack([p1, p2], axis=1).reshape(-1, 3)
    # Points of two wires may join or touch only where the wires come within
    # the larger of the join tolerance and their radii together: the points of
    # each wire that near the other, then their pairs.
    reach = lambda u, v: np.maximum(JOIN * np.maximum(h[u], h[v]), a[u] + a[v])
    u, v, dist, s_u, t_v = close_wires(p1, p2, a, reach)
    i, j = _point_pairs(xyz, wire, reach, np.maximum(JOIN * h, 2 * a)[wire])
    gap = _distances(xyz, i, j)
    joined = gap <= JOIN * np.minimum(h[wire[i]], h[wire[j]])
    # One label per chain of joined points, the smallest point index in it, so
    # that the groups come in the order of their first ends.
    label = np.arange(len(xyz))
    if joined.any():
        graph = coo_matrix((np.ones(int(joined.sum())), (i[joined], j[joined])), shape=(len(xyz),) * 2)
        component = connected_components(graph, directed=False)[1]
        label = np.unique(component, return_index=True)[1][component]
    at = xyz.copy()
    size = np.bincount(label, minlength=len(xyz))
    moved = np.isin(label, label[np.any(xyz != xyz[label], axis=1)])
    if moved.any():
        # Summed scaled down by a power of two where the sum could overflow
        # (ends near 1e308 m), exactly: the mean of the ends either way.
        e = max(0, int(np.frexp(np.max(np.abs(xyz[moved])))[1]) + int(size.max()).bit_length() - 1023)
        total = np.zeros_like(xyz)
        np.add.at(total, label[moved], np.ldexp(xyz[moved], -e))
        at[moved] = np.ldexp(total[label[moved]] / size[label[moved], None], e)
    joints = Joints(wire, k, xyz, label, at, np.asarray(origin, float))
    _refuse_chains(joints, n, h, names, i[joined], j[joined], size)
    _refuse_near_ends(joints, n, h, a, names, i[~joined], j[~joined], gap[~joined])
    _refuse_pairs(joints, p1, p2, n, h, a, names, interior, size, u, v, dist, s_u, t_v)
    return joints


def _point_pairs(xyz, wire, reach, rho):
    """The pairs (i, j), i < j, of points of different wires closer than the
    reach of their two wires, in no order; rho: each point's reach, at least that
    of any pair it is in. Found by k-d trees, one per class of points whose
    reach lies within a factor of 2 (a model may mix segments of very
    different lengths), each class with itself and with the classes of
    smaller reach, by the largest difference of the coordinates (a box around
    each point, holding the ball of its reach), then measured. The trees hold
    the points scaled by the power of two that brings the largest reach to 1
    (exactly, but for points that become subnormal, which lie at 0 against
    every reach), or less where the differences of the scaled coordinates
    would pass the doubles: SciPy's trees refuse a distance that overflows,
    and squared distances would leave the doubles on a model 1e154 wavelength
    across (two dipoles that far apart), 1e-200 m or 1e200 m across."""
    group = np.ceil(np.log2(rho)).astype(np.int64)
    classes = np.unique(group)
    top = int(classes[-1])
    shift = min(-top, 1022 - int(np.frexp(np.max(np.abs(xyz)))[1]))
    scaled = np.ldexp(xyz, shift)
    trees = [(np.flatnonzero(group == c), c) for c in classes]
    trees = [(idx, c, cKDTree(scaled[idx])) for idx, c in trees]
    found_i, found_j = [], []
    for m, (idx, c, tree) in enumerate(trees):
        radius = math.ldexp(1 + 1e-9, int(c) + shift)
        pairs = tree.query_pairs(radius, p=math.inf, output_type="ndarray")
        found_i.append(idx[pairs[:, 0]])
        found_j.append(idx[pairs[:, 1]])
        for idx2, _, tree2 in trees[:m]:
            near = tree.sparse_distance_matrix(tree2, radius, p=math.inf, output_type="ndarray")
            found_i.append(idx[near["i"]])
            found_j.append(idx2[near["j"]])
    i, j = np.concatenate(found_i), np.concatenate(found_j)
    i, j = np.minimum(i, j), np.maximum(i, j)
    other = wire[i] != wire[j]
    i, j = i[other], j[other]
    keep = _distances(xyz, i, j) <= reach(wire[i], wire[j])
    return i[keep], j[keep]


def _end_name(names, w, k, n):
    if k == 0:
        return f"the start of {names.of(w)}"
    if k == n:
        return f"the end of {names.of(w)}"
    return f"the point between segments {k} and {k + 1} of {names.of(w)}"


def _refuse_chains(joints, n, h, names, i, j, size):
    """A joined point whose ends do not all lie within the tolerance of each
    other (a chain of ends, each within it of the next): refused, naming its
    first two ends (in the order given) that lie farther apart. The joined
    pairs (i, j) are each pair once, i < j: the ends of a joined point of s
    ends are s (s - 1) / 2 pairs when every two join."""
    wire, k, label, xyz = joints.wire, joints.k, joints.label, joints.xyz
    pairs = np.bincount(label[i], minlength=len(label))
    bad = np.flatnonzero((size > 1) & (pairs != size * (size - 1) // 2))
    if not len(bad):
        return
    members = np.flatnonzero(label == bad[0])
    inside = label[i] == bad[0]
    partners = {}
    for p, q in zip(i[inside].tolist(), j[inside].tolist()):
        partners.setdefault(p, set()).add(q)
    p, q = next((p, q) for m, p in enumerate(members.tolist()) for q in members[m + 1:].tolist()
                if q not in partners.get(p, ()))
    tol = JOIN * min(h[wire[p]], h[wire[q]])
    raise ValueError(
        f"{_end_name(names, wire[p], k[p], n[wire[p]])} and {_end_name(names, wire[q], k[q], n[wire[q]])} are "
        f"{float(lengths(xyz[p] - xyz[q])):.3g} m apart, beyond the {tol:.3g} m ({JOIN:g} of the shorter "
        f"segment) within which ends join, yet ends between them chain them into one joined point (at "
        f"{joints.where(joints.at[p])} m): the ends of a joined point must all lie that close, as NEC-2 needs; give "
        "them the same coordinates")


def _refuse_near_ends(joints, n, h, a, names, i, j, dist):
    """Ends of different wires closer than their radii together but not
    joined: one of the two a wire's end (two points inside wires are the
    touch check's), no wire on both joined points (points a segment apart on
    one wire, or on two wires joined at a bend, are no near miss)."""
    wire, k, label = joints.wire, joints.k, joints.label
    is_end = (k == 0) | (k == n[wire])
    near = (dist < a[wire[i]] + a[wire[j]]) & (is_end[i] | is_end[j])
    i, j, dist = i[near], j[near], dist[near]
    if not len(i):
        return
    # The wires on each joined point, as sorted keys label * n_wires + wire.
    n_wires = len(n)
    on = np.unique(label * n_wires + wire)
    lo, hi = np.searchsorted(on, label[i] * n_wires), np.searchsorted(on, (label[i] + 1) * n_wires)
    c, off = _expand(hi - lo)
    shared = np.isin(label[j][c] * n_wires + on[lo[c] + off] % n_wires, on)
    apart = np.flatnonzero(np.bincount(c[shared], minlength=len(i)) == 0)
    if not len(apart):
        return
    m = apart[np.lexsort((j[apart], i[apart]))[0]]       # the first pair, in the order of the points
    p, q, d = i[m], j[m], dist[m]
    tol = JOIN * min(h[wire[p]], h[wire[q]])
    raise ValueError(
        f"{_end_name(names, wire[p], k[p], n[wire[p]])} and {_end_name(names, wire[q], k[q], n[wire[q]])} "
        "nearly meet "
        f"({float(d):.3g} m apart, at {joints.where(joints.xyz[p])} m): ends are joined within {tol:.3g} m "
        f"({JOIN:g} of the shorter segment) and these are closer than the two radii together "
        f"({a[wire[p]] + a[wire[q]]:.3g} m); give both ends the same coordinates")


def _told_apart(x, y):
    """x and y for a message, to 3 significant digits or as many more as
    tell them apart (ends 0.002 m apart beyond a tolerance of 0.0019999 m)."""
    for digits in range(3, 18):
        texts = f"{x:.{digits}g}", f"{y:.{digits}g}"
        if texts[0] != texts[1]:
            break
    return texts


def _distances(xyz, i, j):
    """|xyz[i] - xyz[j]|, a chunk at a time (lengths)."""
    out = np.empty(len(i))
    for c0 in range(0, len(i), CHUNK):
        out[c0:c0 + CHUNK] = lengths(xyz[i[c0:c0 + CHUNK]] - xyz[j[c0:c0 + CHUNK]])
    return out


class _Shared:
    """The joined points of each wire (its points in a joined point of two or
    more; a joined point holds one point of a wire, see _refuse_chains) and
    the wires on each joined point, as sorted keys label * n_wires + wire."""

    def __init__(self, joints, n_wires, size):
        wire, label = joints.wire, joints.label
        grouped = np.flatnonzero(size[label] > 1)
        self.mine = grouped[np.lexsort((label[grouped], wire[grouped]))]
        self.first = np.searchsorted(wire[self.mine], np.arange(n_wires + 1))
        on = label[grouped] * n_wires + wire[grouped]
        order = np.argsort(on)
        self.on, self.on_point, self.label, self.n_wires = on[order], grouped[order], label, n_wires

    def pairs(self, u, v):
        """For the wire pairs (u, v): how many joined points they share, and
        the points of u and of v at the first of them (the smallest label):
        those of the wire with fewer joined points that the other wire is on."""
        first, mine = self.first, self.mine
        few = (first[u + 1] - first[u]) <= (first[v + 1] - first[v])
        x, y = np.where(few, u, v), np.where(few, v, u)
        c, off = _expand(first[x + 1] - first[x])
        mine_point = mine[first[x][c] + off]
        key = self.label[mine_point] * self.n_wires + y[c]
        pos = np.minimum(np.searchsorted(self.on, key), max(len(self.on) - 1, 0))
        hit = np.flatnonzero(self.on[pos] == key) if len(self.on) else np.zeros(0, np.int64)
        shared = np.bincount(c[hit], minlength=len(u))
        at_hit = hit[np.flatnonzero(np.diff(c[hit], prepend=-1))]   # c is sorted: each pair's first shared point
        point_x, point_y = np.zeros(len(u), np.int64), np.zeros(len(u), np.int64)
        point_x[c[at_hit]], point_y[c[at_hit]] = mine_point[at_hit], self.on_point[pos[at_hit]]
        return shared, np.where(few, point_x, point_y), np.where(few, point_y, point_x)

    def labels(self, w):
        return set(self.label[self.mine[self.first[w]:self.first[w + 1]]].tolist())


def _verdicts(joints, shared_points, p1, p2, n, h, a, u, v, dist, s_u, t_v):
    """For the wire pairs (u, v): (fails, joined points shared, pu, pv, far):
    far the first far end (0, 1: u's start, end; 2, 3: v's) that lies on the
    other wire, -1 for none."""
    k, at, xyz = joints.k, joints.at, joints.xyz
    shared, pu, pv = shared_points.pairs(u, v)
    contact = a[u] + a[v]
    touching = dist < contact
    fail = (touching & (shared == 0)) | (shared >= 2)
    far = np.full(len(u), -1)
    one = np.flatnonzero(touching & (shared == 1))
    if len(one):
        px, py = pu[one], pv[one]
        x, y, kx, ky = u[one], v[one], k[px], k[py]
        # The far ends of each wire's pieces from the joined point lie a
        # segment or more from it (D), so at least D sin(angle) less the two
        # points' distances from their joined point from the other wire: only
        # wires at a small angle need the distances.
        d_x, d_y = (p2[x] - p1[x]) / (h[x] * n[x])[:, None], (p2[y] - p1[y]) / (h[y] * n[y])[:, None]
        cosine = np.sum(d_x * d_y, axis=1)
        sine = np.sqrt(np.maximum(1.0 - cosine * cosine - 4e-16, 0.0))
        moved = lengths(xyz[px] - at[px]) + lengths(xyz[py] - at[py])
        test = np.flatnonzero(np.minimum(h[x], h[y]) * sine * (1 - 1e-9) - moved < contact[one])
        if len(test):
            x_, y_, kx_, ky_, t1 = x[test], y[test], kx[test], ky[test], one[test]
            # In order: u's start and end, v's start and end.
            candidates = [(p1[x_], kx_ > 0, y_), (p2[x_], kx_ < n[x_], y_), (p1[y_], ky_ > 0, x_),
                          (p2[y_], ky_ < n[y_], x_)]
            hit = np.stack([valid & (point_distance(end_, p1[other], p2[other]) < contact[t1])
                            for end_, valid, other in candidates])
            far[t1] = np.where(hit.any(axis=0), np.argmax(hit, axis=0), -1)
        # The closest points within the segments at the joined point, or the
        # touch reaching them from there.
        for param, own, other, kk in ((s_u[one], x, y, kx), (t_v[one], y, x, ky)):
            out = np.flatnonzero(np.abs(param * n[own] - kk) > 1)
            edge = np.clip(param[out], np.maximum(kk[out] - 1, 0) / n[own[out]], (kk[out] + 1) / n[own[out]])
            point = p1[own[out]] + edge[:, None] * (p2 - p1)[own[out]]
            away = point_distance(point, p1[other[out]], p2[other[out]]) >= contact[one[out]]
            fail[one[out[away]]] = True
        fail[one[far[one] >= 0]] = True
    return fail, shared, pu, pv, far


def _refuse_pairs(joints, p1, p2, n, h, a, names, interior, size, u, v, dist, s_u, t_v):
    """The close wire pairs (u, v) in order, a chunk at a time, the first that
    fails refused. Two wires closer than their radii together (dist; s_u,
    t_v: the parameters of the closest points along u and v) must share a
    joined point, and then touch only next to it, on their segments at it:
    the closest points lie there, or the wires come within the radii there
    too (the touch from the joined point reaches them). Two straight wires
    from one point touch elsewhere only if they run along each other, when
    the far end of one of their pieces from that point lies on the other
    wire. Two wires joined at two points or more run along each other once
    joined, however far apart their radii keep them. Two wires that touch
    at ends of theirs (segment ends where those join) lying the two radii
    apart, to rounding, are told to give the ends the same coordinates, as
    ends that nearly meet are: the touch check finds the wires a little
    closer just off such ends, where the ends' own distance is not below
    the radii."""
    shared_points = _Shared(joints, len(n), size)
    for c0 in range(0, len(u), CHUNK):
        chunk = slice(c0, c0 + CHUNK)
        fail = _verdicts(joints, shared_points, p1, p2, n, h, a, u[chunk], v[chunk], dist[chunk], s_u[chunk],
                         t_v[chunk])[0]
        if fail.any():
            m = c0 + int(np.argmax(fail))
            break
    else:
        return
    one = slice(m, m + 1)
    _, (shared,), _, _, (far,) = _verdicts(joints, shared_points, p1, p2, n, h, a, u[one], v[one], dist[one],
                                           s_u[one], t_v[one])
    x, y = int(u[m]), int(v[m])
    touching = dist[m] < a[x] + a[y]
    where = "a joined segment end" if interior else "a shared end point"
    if shared == 0:
        point = p1[x] + s_u[m] * (p2[x] - p1[x])
        advice = ("only segment ends are joined; put a segment end of each wire where they meet" if interior
                  else "only wires that share an end point are joined; split a wire where another one meets it "
                       "so that they share an end point there")
        # The ends nearest the touch (segment ends where they join, else wire
        # ends): within the two radii of each other, to rounding, they are
        # ends that nearly meet, already where the advice would put them.
        kk = [int(round(c * n[w])) if interior else int(round(c)) * int(n[w]) for w, c in ((x, s_u[m]), (y, t_v[m]))]
        px, py = (int(np.flatnonzero((joints.wire == w) & (joints.k == c))[0]) for w, c in zip((x, y), kk))
        apart = float(lengths(joints.xyz[px] - joints.xyz[py]))
        if apart <= (a[x] + a[y]) * (1 + 1e-9) + 8 * np.spacing(np.max(np.abs(joints.xyz[[px, py]]))):
            apart, tol = _told_apart(apart, JOIN * min(h[x], h[y]))
            advice = (f"{_end_name(names, x, kk[0], n[x])} and {_end_name(names, y, kk[1], n[y])}, where they "
                      f"touch, lie {apart} m apart, beyond the {tol} m ({JOIN:g} of the shorter segment) within "
                      "which ends join; give them the same coordinates")
        raise ValueError(f"{names.pair(x, y)} touch away from {where} (at {joints.where(point)} m, "
                         f"{round(float(dist[m]), 9):.3g} m apart): {advice}")
    labels = shared_points.labels(x) & shared_points.labels(y)
    points = joints.at[sorted(labels)]                   # the shared joined points, by their first ends
    begin = points[0]
    if shared >= 2:                                      # two straight wires through two points: one line
        stretch = points[np.argmax(lengths(points - begin))]
        if not touching:
            ends = "segment ends" if interior else "ends"
            raise ValueError(
                f"{names.pair(x, y)} run along each other once joined (from {joints.where(begin)} m to "
                f"{joints.where(stretch)} m): {shared} of their {ends} lie within {JOIN:g} of the shorter segment "
                f"of each other and join, though the wires are {float(dist[m]):.3g} m apart, beyond the two radii "
                "together; move them apart or make them one wire")
    elif far >= 0:
        stretch = (p1[x], p2[x], p1[y], p2[y])[far]
    else:
        point = p1[x] + s_u[m] * (p2[x] - p1[x])
        shared_point = "the segment end" if interior else "the end point"
        raise ValueError(
            f"{names.pair(x, y)} touch away from {shared_point} they share (at {joints.where(point)} m, "
            f"{round(float(dist[m]), 9):.3g} m apart; joined at {joints.where(begin)} m): wires joined at a point may "
            "touch only on their segments at it; split them where they meet, or move them apart")
    raise ValueError(f"{names.pair(x, y)} overlap along their length (from {joints.where(begin)} m to "
                     f"{joints.where(stretch)} m): remove the stretch one of them repeats, so that they only "
                     "meet at a point")


def warn_thin(p1, p2, n, a, names, stacklevel=2):
    """One UserWarning for the model when a wire's segments are shorter than
    THIN radii, naming the wire where they are shortest against its radius."""
    ratio = lengths(p2 - p1) / n / a
    thin = np.flatnonzero(ratio < THIN)
    if len(thin):
        w = int(thin[np.argmin(ratio[thin])])
        others = f" (and {len(thin) - 1} other wire{'s' if len(thin) > 2 else ''})" if len(thin) > 1 else ""
        _process.warn(f"{names(w)}{others} has segments {ratio[w]:.3g} radii long, below the {THIN:g} where the "
                      "thin-wire kernel holds (NEC-2 asks for 8, or 2 with its extended kernel): its input impedance "
                      "may be far off; take fewer segments or a thinner wire", stacklevel=stacklevel + 1)


def warn_negative_power(volts, currents, source_name, p1, p2, a, wire, names, example, lossy_ground=False,
                        stacklevel=2):
    """One UserWarning when the sources deliver negative power in total
    (negative_power's message)."""
    message = negative_power(volts, currents, source_name, p1, p2, a, wire, names, example, lossy_ground)
    if message is not None:
        _process.warn(message, stacklevel=stacklevel + 1)


def negative_power(volts, currents, source_name, p1, p2, a, wire, names, example, lossy_ground=False):
    """The warning's message when the sources deliver negative power in total, the
    sum of Re(V conj I) / 2 over them, which no passive model can (the
    input impedances are then the formulation's failure, not the
    antenna's), else None; given by solve() once its turn is over.
    The total, not each source's: in an array one source may rightly take
    power back from the others. volts and currents: every source's, scaled
    alike (the sign is all that counts; a 0 V source delivers nothing);
    source_name(s) names source s; p1, p2, a and wire: the model's segments
    (in wavelengths), radii and wires (names(w)). It names the source that
    takes the most power back and the causes the model shows: a lossy ground
    within NEAR_GROUND wavelength of a wire (the reflection-coefficient
    image), segments shorter than SHORT[example] wavelength (rounding) or
    THIN radii (the thin-wire kernel)."""
    volts, currents = np.asarray(volts, complex), np.asarray(currents, complex)
    with np.errstate(all="ignore"):
        power = (volts * np.conj(currents)).real
        total = float(np.sum(power))
    if not total < 0:                       # NaN too: a solve that failed says so by itself
        return None
    back = np.flatnonzero(power < 0)
    s = int(back[np.argmin(power[back])])
    z = volts[s] / currents[s] + 0.0                    # + 0.0: no negative zeros
    h = lengths(p2 - p1)
    causes = []
    low = np.minimum(p1[:, 2], p2[:, 2])
    w = int(np.argmin(low))
    if lossy_ground and low[w] < NEAR_GROUND:
        causes.append(f"the lossy ground's reflection-coefficient image fails this near the ground "
                      f"({names.of(wire[w])} comes within {low[w]:.3g} wavelength of it; NEC-2 takes the Sommerfeld "
                      "integrals there, nec2c's GN 2, which this example does not have)")
    w = int(np.argmin(h))
    if h[w] < SHORT[example]:
        causes.append(f"rounding takes the resistance of segments shorter than {SHORT[example]:g} wavelength "
                      f"({names.of(wire[w])} has segments {ratio_text(h[w], 1.0)} wavelength long)")
    w = int(np.argmin(h / a))
    if h[w] / a[w] < THIN:
        causes.append(f"the thin-wire kernel fails on segments shorter than {THIN:g} radii ({names.of(wire[w])} has "
                      f"segments {h[w] / a[w]:.3g} radii long)")
    if not causes:
        ground = "a lossy ground near a wire, " if example == "three-term" else ""
        causes.append(f"none of the causes the example checks for ({ground}segments shorter than "
                      f"{SHORT[example]:g} wavelength or {THIN:g} radii) applies")
    impedance = f"input impedance {impedance_text(z)} ohm"
    if len(volts) == 1:
        what = f"{source_name(s)} delivers negative power ({impedance})"
    else:
        others = f", and {len(back) - 1} other source{'s' if len(back) > 2 else ''}" if len(back) > 1 else ""
        what = f"the sources deliver negative power in total (taken back by {source_name(s)}, {impedance}{others})"
    return (f"{what}, which a passive model cannot do: {' or '.join(causes)}; the input "
            f"impedance{'s are' if len(volts) > 1 else ' is'} not the antenna's")


def impedance_text(z, fmt=".4g", sep=""):
    """An impedance (ohm) as the examples print it in tables and messages:
    its real part, `sep`, its imaginary part with its sign, and j, each
    formatted by `fmt` (a format() pattern without a sign, as
    ">10.2f"). A part that prints as zero prints without a minus sign, as
    Python 3.11's "z" option has it: a 0 V source's 0 / I, or a value that
    rounds to 0, read -0.000-0.000j."""
    aligns = ("<", ">", "=", "^")          # a fill and an alignment come before the sign
    align = fmt[:2] if fmt[1:2] in aligns else fmt[:1] if fmt[:1] in aligns else ""

    def part(x, sign):
        full = align + sign + fmt[len(align):]
        text = format(float(x), full)
        return format(0.0, full) if float(text) == 0 else text
    return f"{part(z.real, '')}{sep}{part(z.imag, '+')}j"


NEC2C_CARD = 133        # characters of a card nec2c reads (measured: it stops at a card of 134)


def nec2c_card(name, ints, reals):
    """A card of a deck for nec2c, as both examples' runners write their
    decks: its name, the integers, then the reals, each as the shortest
    decimal that reads back as the same double, so that the deck is the
    model to the last bit of its coordinates wherever the model sits. Where
    that card would be longer than nec2c reads (seven numbers of 17 digits
    and an exponent are), the reals are rounded to as many significant
    digits as fit: 8 or more on a GW card whose tag and segment count are
    below 10^6."""
    for digits in (None,) + tuple(range(16, 0, -1)):
        text = " ".join([name] + [str(int(i)) for i in ints]
                        + [repr(float(x)) if digits is None else _digits_text(float(x), digits) for x in reals])
        if len(text) <= NEC2C_CARD:
            break
    return text


def _digits_text(x, digits):
    """x to `digits` significant digits, rounded to the nearest, but towards
    zero where the nearest reads back as inf: near the largest double
    (1.7976931348623157e308 to 16 digits reads as inf), where a finite
    number on a rounded card (a radius of 1.7e308 beside six coordinates of
    17 digits) would become nec2c's inf."""
    text = f"{x:.{digits}g}"
    if math.isinf(float(text)):
        text = f"{decimal.Context(prec=digits, rounding=decimal.ROUND_DOWN).create_decimal(x):.{digits}g}"
    return text


# The segment lengths (m) the nec2c runners give nec2c, measured on nec2c:
# it refuses segments of 1e-20 m or shorter (SEGMENT DATA ERROR, from 1e-20 m
# down to about 1e-162 m, where the length's square leaves the doubles;
# shorter still it ran on: past 400 s on a dipole at a wavelength of 1e-310
# m, when it was stopped), and runs without end on segments whose square
# leaves the doubles, longer than 1.3407807929942596e154 m. At either edge
# the segments nec2c computes from the deck's ends are rounded: dipoles of
# 21 to 1001 segments within 1e-12 above 1e-20 m, or within 1e-14 below
# 1.3407807929942596e154 m, stopped with SEGMENT DATA ERROR or SEGMENT
# CONNECTION ERROR, gave NaN or ran on. Dipoles of 1 to 1001 segments, along
# an axis and tilted by 45 degrees, of 1.0001e-20 m and of 1e154 to 1.34e154
# m gave nec2c's answer at 1 m (and dipoles of 21 segments at wavelengths
# sampled from 1e-18 m to 1e155 m): the runners keep a decade above the one
# edge and a quarter below the other.
NEC2C_SEG_MIN = 1e-19
NEC2C_SEG_MAX = 1e154


def check_nec2c_segments(p1, p2, n, names):
    """Refuses, naming the wire, segments shorter than NEC2C_SEG_MIN m or
    longer than NEC2C_SEG_MAX m (after check_wires): nec2c refuses segments
    of 1e-20 m, and runs without end on those of 1.34e154 m, or rounded so.
    solve() takes them, solving the model in wavelengths; the message says
    to give nec2c the model scaled, its input impedance the same."""
    h = lengths(p2 / n[:, None] - p1 / n[:, None])       # no difference of two ends beyond the doubles
    advice = ": give nec2c the model scaled to a {} wavelength (its input impedance depends on the model in " \
             "wavelengths alone)"
    w = int(np.argmax(h))
    if h[w] > NEC2C_SEG_MAX:
        raise ValueError(f"{names(w)} has segments {h[w]:.3g} m long, beyond the {NEC2C_SEG_MAX:g} m that nec2c is "
                         "given: it runs without end on segments of about 1.34e+154 m or longer, whose square leaves "
                         "the doubles" + advice.format("shorter"))
    w = int(np.argmin(h))
    if h[w] < NEC2C_SEG_MIN:
        raise ValueError(f"{names(w)} has segments {h[w]:.3g} m long, below the {NEC2C_SEG_MIN:g} m that nec2c is "
                         "given: it refuses segments of about 1e-20 m or shorter (SEGMENT DATA ERROR)"
                         + advice.format("longer"))


# Scaled volts of a source below which its EX card is left out: nec2c reads an
# EX card of 1e-20 V as given, one of 7e-21 V (or 0 V) as 1 V (measured).
NEC2C_V_MIN = 1e-19


def nec2c_excitations(sources):
    """The EX cards of a deck for nec2c (applied-field sources, as both
    examples model them), one per source (tag, segment from 1, complex
    voltage) that nec2c reads as given, and for each source whether its card
    was written. nec2c reads an EX card of 0 V, or of a voltage below about
    1e-20 V, as 1 V: the voltages are written scaled by one power of two (the
    largest part in [1, 2): V / I alike, and a deck of 1 V sources as given),
    and a source whose scaled voltage is below NEC2C_V_MIN is left out, its
    segment a plain one, as the examples model a source of 0 V (one that
    small drives currents below the rounding of the others'). nec2c prints
    no input impedance for a source left out. After check_voltages."""
    volts = 2 * scaled_voltages([v for _, _, v in sources])
    written = np.abs(volts) >= NEC2C_V_MIN
    cards = [nec2c_card("EX", (0, tag, seg, 0), (v.real, v.imag))
             for (tag, seg, _), v, w in zip(sources, volts, written) if w]
    return cards, written


def nec2c_impedances(text):
    """The input impedance of every source in nec2c's output `text`, as both
    examples' runners read it: {segment: impedance}, the segment counted from
    1 over all the wires in the order of the deck, as nec2c prints it in its
    ANTENNA INPUT PARAMETERS block (one row per EX card). The segment alone
    names a source: the tag nec2c prints beside it wraps beyond 32 bits."""
    block = text[text.index("ANTENNA INPUT PARAMETERS"):]
    block = block[:block.index("\n\n")]
    # The title, two lines of headings, then per source: tag, segment,
    # voltage, current, impedance, admittance (each real and imaginary), power.
    rows = (line.split() for line in block.splitlines()[3:])
    return {int(r[1]): complex(float(r[6]), float(r[7])) for r in rows}


# --- memory, for the examples' tables of peak memory ----------------------------------

def reset_peak_memory():
    """Hand the allocator's free memory back to the system and start the
    process's resident-memory high-water mark afresh from what it now holds
    (Linux: /proc/self/clear_refs); False where that cannot be done."""
    try:
        ctypes.CDLL(None).malloc_trim(0)
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except (OSError, AttributeError):
        return False


def peak_memory():
    """The process's resident-memory high-water mark (bytes): VmHWM, not
    getrusage's ru_maxrss, which also holds the peak of the process that
    started this one, up to its exec."""
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))
