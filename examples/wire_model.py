"""The model check of the worked examples (wire_antennas.py, nec2_threeterm.py):
one piece of code refuses the models they cannot solve right and joins wire
ends, so that the two examples cannot part on what a model means.

Refusals. A one-line ValueError naming the wire (as its example numbers it) or
the argument: no wires; an end that is not three finite coordinates; a wire of
zero length; a radius that is not a positive finite number; a segment count
that is not a whole number of 1 or more; a source voltage that is not finite;
every source at 0 V; ends that nearly meet; wires that touch away from a joined
point, or overlap along their length.

Joining. Two ends (wire ends; segment ends too where a model joins those, as
NEC-2 does) are one point when they lie within JOIN = 1e-3 of the shorter of the
two segments that end there, by their (Euclidean) distance; an end within that
of an end already joined joins as well (a chain of such ends is one point).
Nothing is rounded to a grid, so the joining depends on the ends' distances
alone, not on where the model sits. NEC-2 joins segment ends within 1e-3 of
the length of the segment whose end it tests (its SMIN) and moves them to their
mean; the two lengths differ where segments of different lengths meet, and
there nec2c joins one end to the other but not the other way round: taking the
shorter keeps the join symmetric. (nec2c also measures the distance as the sum
of the coordinates' differences, so that it does not join ends that lie a
little under the tolerance apart along a diagonal: those are joined here.)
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
and nowhere else: two wires that touch elsewhere (an end on the middle of a
wire, wires that cross) are refused, and so are two wires along one stretch.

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
"""
import math
import warnings

import numpy as np

JOIN = 1e-3         # ends join within this fraction of the shorter segment that ends there
THIN = 2.0          # segment length / radius below which a model is warned about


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


def sizes(**values):
    """Refuses an argument that is not a positive finite number, by its name."""
    for name, v in values.items():
        if isinstance(v, bool) or not isinstance(v, (int, float, np.integer, np.floating)) or not 0 < v < math.inf:
            raise ValueError(f"{name} must be a positive number, got {v!r}")


def counts(**values):
    """Refuses an argument that is not a whole number of 1 or more, by its name."""
    for name, v in values.items():
        if isinstance(v, bool) or not isinstance(v, (int, np.integer)) or v < 1:
            raise ValueError(f"{name} must be a whole number, 1 or more, got {v!r}")


def check_wires(starts, ends, n_segs, radii, names):
    """(p1, p2, n, a): the wires' ends (n_wires, 3), segment counts and radii
    as arrays, after refusing a model without wires and, wire by wire, an end
    that is not three finite coordinates, a segment count that is not a whole
    number of 1 or more, a radius that is not a positive finite number, and a
    wire of zero length."""
    if len(starts) == 0:
        raise ValueError("the model has no wires")
    p1, p2 = np.zeros((len(starts), 3)), np.zeros((len(starts), 3))
    for i, (start, end, n, a) in enumerate(zip(starts, ends, n_segs, radii)):
        for which, p, out in (("start", start, p1), ("end", end, p2)):
            try:
                out[i] = np.asarray(p, dtype=float).reshape(3)
            except (TypeError, ValueError):
                raise ValueError(f"{names(i)} has its {which} at {p!r}: an end is three coordinates (x, y, z) "
                                 "in metres") from None
            if not np.all(np.isfinite(out[i])):
                raise ValueError(f"{names(i)} has its {which} at {(out[i] + 0.0).tolist()}: coordinates must be "
                                 "finite numbers of metres")
        if isinstance(n, bool) or not isinstance(n, (int, np.integer)) or n < 1:
            raise ValueError(f"{names(i)} has {n!r} segments: a wire takes a whole number of segments, 1 or more")
        if isinstance(a, bool) or not isinstance(a, (int, float, np.integer, np.floating)) or not 0 < a < math.inf:
            raise ValueError(f"{names(i)} has radius {a!r}: a wire's radius must be a positive number of metres")
        if np.array_equal(p1[i], p2[i]):
            raise ValueError(f"{names(i)} has zero length: its start and end are the same point")
    return p1, p2, np.array([int(n) for n in n_segs], dtype=np.int64), np.array(radii, dtype=float)


def check_voltages(volts, names):
    """Refuses a source voltage that is not a finite number (names[s]: the
    wire of source s) and a model whose every source is at 0 V."""
    for v, name in zip(volts, names):
        if not (math.isfinite(v.real) and math.isfinite(v.imag)):
            raise ValueError(f"{name} has a source of {v.real if v.imag == 0 else v!r} V: a source's voltage "
                             "must be a finite number")
    if all(v == 0 for v in volts):
        raise ValueError("every source is at 0 V: nothing drives the wires; give a source a voltage")


def nodes(p1, p2, n):
    """The segment ends of every wire, start to end: (n + 1, 3) arrays."""
    return [a + np.linspace(0.0, 1.0, m + 1)[:, None] * (b - a) for a, b, m in zip(p1, p2, n)]


def segment_distance(p0, p1, q0, q1):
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


def point_distance(p, q0, q1):
    """Distances of the points p (..., 3) from the straight segment q0-q1."""
    d = q1 - q0
    t = np.clip(np.dot(p - q0, d) / np.dot(d, d), 0.0, 1.0)
    return np.linalg.norm(p - q0 - t[..., None] * d, axis=-1)


def close_wires(p1, p2, a, reach):
    """The pairs of wires u < v whose axes come closer than reach[u, v] (a
    function of the two index arrays): (u, v, that distance, the parameter
    along u of the closest point). Pairs are found a block of rows at a
    time, by their bounding spheres first."""
    centre, extent = 0.5 * (p1 + p2), 0.5 * np.linalg.norm(p2 - p1, axis=1) + a
    out = [[] for _ in range(4)]
    for r0 in range(0, len(p1), 256):
        rows, cols = np.arange(r0, min(r0 + 256, len(p1)))[:, None], np.arange(r0, len(p1))[None]
        gap = np.linalg.norm(centre[rows] - centre[cols], axis=2) - extent[rows] - extent[cols]
        u, v = np.nonzero((gap < reach(rows, cols)) & (cols > rows))
        u, v = rows[u, 0], cols[0, v]
        d, s = segment_distance(p1[u], p2[u], p1[v], p2[v])
        keep = d < reach(u, v)
        for o, x in zip(out, (u, v, d, s)):
            o.append(x[keep])
    return [np.concatenate(o) for o in out]


class Joints:
    """The joinable points of a model and how they join: point m is segment end
    k[m] (0 the wire's start, n the wire's end) of wire[m], at xyz[m]; label[m]
    numbers its joined point; at[m] is where the joined point lies (the mean
    of its ends, or their common coordinates where they are the same)."""

    def __init__(self, wire, k, xyz, label, at):
        self.wire, self.k, self.xyz, self.label, self.at = wire, k, xyz, label, at

    def groups(self):
        """The joined points of two ends or more, each a list of (wire, k), in
        the order of their first end (ends in the order given)."""
        out = {}
        for m, g in enumerate(self.label):
            out.setdefault(int(g), []).append((int(self.wire[m]), int(self.k[m])))
        return [members for members in out.values() if len(members) > 1]


def join(p1, p2, n, a, names, interior=False):
    """Joins the wire ends (interior=True: every segment end, as NEC-2 joins
    them; the examples' segments are uniform along a wire) by their distance,
    after check_wires, and refuses ends that nearly meet and wires that touch
    away from a joined point or overlap: Joints, the points wire by wire, from
    start to end."""
    h = np.linalg.norm(p2 - p1, axis=1) / n
    if interior:
        wire = np.repeat(np.arange(len(n)), n + 1)
        k = np.concatenate([np.arange(m + 1) for m in n])
        xyz = np.concatenate(nodes(p1, p2, n))
    else:
        wire, k = np.repeat(np.arange(len(n)), 2), np.ravel(np.stack([np.zeros_like(n), n], axis=1))
        xyz = np.stack([p1, p2], axis=1).reshape(-1, 3)
    first = np.searchsorted(wire, np.arange(len(n) + 1))
    # Points of two wires may join or touch only where the wires come within
    # the larger of the join tolerance and their radii together: the points of
    # each wire that near the other, then their pairs.
    reach = lambda u, v: np.maximum(JOIN * np.maximum(h[u], h[v]), a[u] + a[v])
    u, v, dist, along = close_wires(p1, p2, a, reach)
    pairs = [np.zeros((0, 2), np.int64)]
    for x, y, r in zip(u, v, reach(u, v)):
        px, py = np.arange(first[x], first[x + 1]), np.arange(first[y], first[y + 1])
        if len(px) * len(py) > 1024:                     # long wires: only their points near the other wire
            px, py = px[point_distance(xyz[px], p1[y], p2[y]) <= r], py[point_distance(xyz[py], p1[x], p2[x]) <= r]
        i, j = np.nonzero(np.linalg.norm(xyz[px, None] - xyz[None, py], axis=2) <= r)
        pairs.append(np.stack([px[i], py[j]], axis=1))
    pairs = np.concatenate(pairs)
    pairs = pairs[np.lexsort((pairs[:, 1], pairs[:, 0]))]
    i, j = pairs.T
    gap = np.linalg.norm(xyz[i] - xyz[j], axis=1)
    joined = gap <= JOIN * np.minimum(h[wire[i]], h[wire[j]])
    # One label per chain of joined points, the smallest point index in it, so
    # that the groups come in the order of their first ends.
    label = np.arange(len(xyz))

    def root(m):
        while label[m] != m:
            label[m] = label[label[m]]
            m = label[m]
        return m

    for p, q in zip(i[joined], j[joined]):
        rp, rq = root(p), root(q)
        label[max(rp, rq)] = min(rp, rq)
    label = np.array([root(m) for m in range(len(xyz))])
    at = xyz.copy()
    for g in np.unique(label[i[joined]]):
        members = np.flatnonzero(label == g)
        if np.any(xyz[members] != xyz[members[0]]):
            at[members] = xyz[members].mean(axis=0)
    joints = Joints(wire, k, xyz, label, at)
    _refuse_near_ends(joints, n, h, a, names, i[~joined], j[~joined], gap[~joined])
    touching = dist < a[u] + a[v]
    _refuse_touching(joints, p1, p2, n, a, names, interior, u[touching], v[touching], dist[touching],
                     along[touching])
    return joints


def _end_name(names, w, k, n):
    if k == 0:
        return f"the start of {names.of(w)}"
    if k == n:
        return f"the end of {names.of(w)}"
    return f"the point between segments {k} and {k + 1} of {names.of(w)}"


def _refuse_near_ends(joints, n, h, a, names, i, j, dist):
    """Ends of different wires closer than their radii together but not
    joined: one of the two a wire's end (two points inside wires are the
    touch check's), no wire on both joined points (points a segment apart on
    one wire, or on two wires joined at a bend, are no near miss)."""
    wire, k, label = joints.wire, joints.k, joints.label
    on = {}
    for m, g in enumerate(label):
        on.setdefault(int(g), set()).add(int(wire[m]))
    is_end = (k == 0) | (k == n[wire])
    for p, q, d in zip(i, j, dist):
        if d >= a[wire[p]] + a[wire[q]] or not (is_end[p] or is_end[q]) or on[label[p]] & on[label[q]]:
            continue
        tol = JOIN * min(h[wire[p]], h[wire[q]])
        raise ValueError(
            f"{_end_name(names, wire[p], k[p], n[wire[p]])} and {_end_name(names, wire[q], k[q], n[wire[q]])} "
            "nearly meet "
            f"({float(d):.3g} m apart, at {_where(joints.xyz[p])} m): ends are joined within {tol:.3g} m "
            f"({JOIN:g} of the shorter segment) and these are closer than the two radii together "
            f"({a[wire[p]] + a[wire[q]]:.3g} m); give both ends the same coordinates")


def _refuse_touching(joints, p1, p2, n, a, names, interior, u, v, dist, along):
    """Two wires u, v closer than their radii together (dist, along: the
    closest distance and its parameter along u) must share a joined point,
    and then touch nowhere else: two straight wires from one point touch
    elsewhere only if they run along each other, when the far end of one of
    their pieces from that point lies on the other wire."""
    points = {}                                          # wire -> {label: k}
    for w, kk, g in zip(joints.wire, joints.k, joints.label):
        points.setdefault(int(w), {})[int(g)] = int(kk)
    for x, y, dxy, sxy in zip(u, v, dist, along):
        contact = a[x] + a[y]
        shared = sorted(set(points[x]) & set(points[y]))
        if not shared:
            point = p1[x] + sxy * (p2[x] - p1[x])
            where = "a joined segment end" if interior else "a shared end point"
            advice = ("only segment ends are joined; put a segment end of each wire where they meet" if interior
                      else "only wires that share an end point are joined; split a wire where another one meets it "
                           "so that they share an end point there")
            raise ValueError(f"{names.pair(x, y)} touch away from {where} (at {_where(point)} m, "
                             f"{round(float(dxy), 9):.3g} m apart): {advice}")
        at = joints.at[shared]                           # a label is the index of the chain's first point
        start, stretch = at[0], None
        if len(shared) > 1:                              # two straight wires through two points: one line
            stretch = at[np.argmax(np.linalg.norm(at - start, axis=1))]
        else:
            for one, other in ((x, y), (y, x)):
                kk = points[one][shared[0]]
                for far in [p for p, keep in ((p1[one], kk > 0), (p2[one], kk < n[one])) if keep]:
                    if stretch is None and point_distance(far, p1[other], p2[other]) < contact:
                        stretch = far
        if stretch is not None:
            raise ValueError(f"{names.pair(x, y)} overlap along their length (from {_where(start)} m to "
                             f"{_where(stretch)} m): remove the stretch one of them repeats, so that they only "
                             "meet at a point")


def warn_thin(p1, p2, n, a, names, stacklevel=2):
    """One UserWarning for the model when a wire's segments are shorter than
    THIN radii, naming the wire where they are shortest against its radius."""
    ratio = np.linalg.norm(p2 - p1, axis=1) / n / a
    thin = np.flatnonzero(ratio < THIN)
    if len(thin):
        w = int(thin[np.argmin(ratio[thin])])
        others = f" (and {len(thin) - 1} other wire{'s' if len(thin) > 2 else ''})" if len(thin) > 1 else ""
        warnings.warn(f"{names(w)}{others} has segments {ratio[w]:.3g} radii long, below the {THIN:g} where the "
                      "thin-wire kernel holds (NEC-2 asks for 8, or 2 with its extended kernel): its input impedance "
                      "may be far off; take fewer segments or a thinner wire", UserWarning, stacklevel=stacklevel + 1)
