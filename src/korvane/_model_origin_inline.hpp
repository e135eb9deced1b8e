// The origin a call measures its geometry from.
//
// A point the kernels form from end points, a quadrature node (1 - t) l + t r
// or a midpoint, carries the rounding of its coordinates, about |x| 2^-53. For
// a model far from the origin compared with its own size that rounding is all
// of its geometry (a model 1 long at 1e150 keeps none of it, and at 1e200 its
// squared distances overflow), although what the kernels compute from such
// points depends on coordinate differences only. Along an axis where the
// midpoint of all the call's end points lies further out than FAR_MODEL_RATIO
// times the model's extent (the largest spread of the end points along any
// axis), the points are measured from that midpoint: each end point is then
// within a factor 2 of it, its difference exact (Sterbenz), and the model is
// computed as it would be at the origin. Nearer models, and any with a
// coordinate that is not finite, keep the origin 0 and with it their bits
// (x - 0 is x, and the plain forms below are taken).
//
// Only kernels that read differences of the points use it: a kernel that
// mirrors in a ground plane or compares a height with it reads absolute
// coordinates along that axis.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <limits>

namespace geom {

// A model further from the origin than this many times its own extent is
// measured from its midpoint.
constexpr double FAR_MODEL_RATIO = 1024.0;

// One table of end points, row-major (rows, 3).
struct PointRows {
    const double* xyz;
    std::size_t rows;
};

struct ModelOrigin {
    double o[3] = {0.0, 0.0, 0.0};
    bool shifted = false;

    // Coordinate d of the point (1 - t) l + t r.
    double point(double l, double r, double t, int d) const {
        return shifted ? (1.0 - t) * (l - o[d]) + t * (r - o[d]) : (1.0 - t) * l + t * r;
    }
    // Coordinate d of the midpoint of l and r.
    double mid(double l, double r, int d) const { return shifted ? 0.5 * ((l - o[d]) + (r - o[d])) : 0.5 * (l + r); }
};

// The origin of a call whose end points are the rows of `sets` (all of them
// one model).
inline ModelOrigin model_origin(std::initializer_list<PointRows> sets) {
    ModelOrigin m;
    double lo[3], hi[3];
    for (int d = 0; d < 3; ++d) lo[d] = std::numeric_limits<double>::infinity(), hi[d] = -lo[d];
    double probe = 0.0;  // x 0 is NaN for an infinite or NaN x, which min and max pass over
    std::size_t n = 0;
    for (const PointRows& s : sets) {
        n += s.rows;
        for (const double* x = s.xyz; x != s.xyz + 3 * s.rows; x += 3)
            for (int d = 0; d < 3; ++d) {
                lo[d] = std::min(lo[d], x[d]);
                hi[d] = std::max(hi[d], x[d]);
                probe += x[d] * 0.0;
            }
    }
    if (n == 0 || probe != 0.0) return m;
    double extent = 0.0;
    for (int d = 0; d < 3; ++d) extent = std::max(extent, hi[d] - lo[d]);
    for (int d = 0; d < 3; ++d) {
        const double mid = 0.5 * lo[d] + 0.5 * hi[d];
        if (std::fabs(mid) > FAR_MODEL_RATIO * extent) {
            m.o[d] = mid;
            m.shifted = true;
        }
    }
    return m;
}

}  // namespace geom
