"""Which wire ends join, by brute force: every two points (wire ends, or every
segment end) of different wires closer than 1e-3 of the shorter of their two
segments are one point, and so are chains of such pairs. A reference for the
examples' model check, which finds the close pairs by k-d trees and the
chains as connected components."""
import numpy as np


def joined_groups(p1, p2, n, interior=False, join=1e-3):
    """The joined points of two ends or more, each a list of (wire, k) (k the
    segment end, 0 at the wire's start, n at its end) in the order of the
    points, the groups in the order of their first point."""
    p1, p2 = np.asarray(p1, float), np.asarray(p2, float)
    points = []
    for w, (a, b, m) in enumerate(zip(p1, p2, n)):
        for k in (range(m + 1) if interior else (0, m)):
            points.append((w, k, a + (k / m) * (b - a), np.linalg.norm(b - a) / m))
    parent = list(range(len(points)))

    def root(i):
        while parent[i] != i:
            i = parent[i]
        return i

    for i, (wi, _, xi, hi) in enumerate(points):
        for j in range(i + 1, len(points)):
            wj, _, xj, hj = points[j]
            if wi != wj and np.linalg.norm(xi - xj) <= join * min(hi, hj):
                ri, rj = root(i), root(j)
                parent[max(ri, rj)] = min(ri, rj)
    groups = {}
    for i, (w, k, _, _) in enumerate(points):
        groups.setdefault(root(i), []).append((w, k))
    return [g for _, g in sorted(groups.items()) if len(g) > 1]
