// Half-space contour kernels: the complex Bessel entry, the Gauss-rule view
// shared by every entry that takes a rule, and the two test instantiations of
// the adaptive contour engine; the binding table ends the file.
#include "_accel_common.hpp"
#include "_contour_engine_inline.hpp"

namespace kv568 {

// A caller's Gauss rule on [-1, 1], checked before the lock is released; the
// engine uses it unchanged for every panel.
inline void gauss_view(const arr_d& gx, const arr_d& gw, const double** gxp, const double** gwp, int* ng) {
    if (gx.ndim() != 1 || gw.ndim() != 1) throw std::runtime_error("gx / gw must be 1-D");
    if (gx.shape(0) != gw.shape(0)) throw std::runtime_error("gx and gw must have the same length");
    if (gx.shape(0) == 0) throw std::runtime_error("empty Gauss rule");
    *gxp = gx.data();
    *gwp = gw.data();
    *ng = static_cast<int>(gx.shape(0));
}

// J0(lam rho) e^{-gamma h} lam/gamma, gamma = sqrt(lam^2 - k^2) (principal root):
// its integral over [0, inf) is e^{-jkR}/R, R = sqrt(rho^2 + h^2).
struct SommIdentity {
    double rho;
    double h;
    cd k;
    void operator()(const cd& lam, cd* out) const {
        const cd gm = std::sqrt(lam * lam - k * k);
        cd b0, b1x;
        kv_contour::bessel_j0_j1x(lam * rho, b0, b1x);
        out[0] = ((std::exp(-gm * h) * b0) * lam) / gm;
    }
};

// Six products of J0, J1 and the powers of lam and gamma that the production
// integrands carry, over a common w = 1/(lam + gamma + k_p); the package keeps
// a twin so that the two engines can be compared on the same mathematics.
// gamma is the plain principal root, not the branch-cut root.
struct Synth6 {
    double rho;
    double h;
    double k_p;
    cd k_m;
    void operator()(const cd& lam, cd* out) const {
        const cd l2 = lam * lam;
        const cd gm = std::sqrt(l2 - k_m * k_m);
        const cd e = std::exp(-gm * h);
        const cd x = lam * rho;
        cd b0, b1x;
        kv_contour::bessel_j0_j1x(x, b0, b1x);
        const cd w = 1.0 / ((lam + gm) + k_p);
        const cd ew = e * w;
        out[0] = lam * (ew * b0);
        out[1] = l2 * (ew * (b1x - b0));
        out[2] = -(lam * (gm * ((ew * b1x) * x)));
        out[3] = -(l2 * (ew * b1x));
        out[4] = ew * b0;
        out[5] = gm * (lam * (ew * (b0 + 2.0 * b1x)));
    }
};

}  // namespace kv568

namespace {

py::tuple bessel_j0_j1x_complex(const arr_cd& x) {
    if (x.ndim() != 1) throw std::runtime_error("x must be 1-D");
    const py::ssize_t n = x.shape(0);
    py::array_t<cd> j0(n), j1x(n);
    const cd* xp = x.data();
    cd* p0 = j0.mutable_data();
    cd* p1 = j1x.mutable_data();
    {
        py::gil_scoped_release release;
        for (py::ssize_t i = 0; i < n; ++i) kv_contour::bessel_j0_j1x(xp[i], p0[i], p1[i]);
    }
    return py::make_tuple(j0, j1x);
}

py::tuple contour_engine_sommerfeld_identity(double rho, double h, double k_p, cd k_m, bool use_k_m, double rtol,
                                             int depth, double detour, const arr_d& gx, const arr_d& gw,
                                             int max_panels) {
    const double *gxp, *gwp;
    int ng;
    kv568::gauss_view(gx, gw, &gxp, &gwp, &ng);
    cd value;
    kv_contour::ContourHealth hh;
    {
        py::gil_scoped_release release;
        const kv568::SommIdentity f{rho, h, use_k_m ? k_m : cd(k_p, 0.0)};
        hh = kv_contour::run_contour<1>(f, k_p, k_m, rho, h, rtol, depth, detour, gxp, gwp, ng, max_panels, &value);
    }
    return py::make_tuple(value, hh.head_panels, hh.tail_panels, hh.converged, hh.accel);
}

py::tuple contour_engine_synth6(double rho, double h, double k_p, cd k_m, double rtol, int depth, double detour,
                                const arr_d& gx, const arr_d& gw, int max_panels) {
    const double *gxp, *gwp;
    int ng;
    kv568::gauss_view(gx, gw, &gxp, &gwp, &ng);
    py::array_t<cd> values(6);
    cd* out = values.mutable_data();
    kv_contour::ContourHealth hh;
    {
        py::gil_scoped_release release;
        const kv568::Synth6 f{rho, h, k_p, k_m};
        hh = kv_contour::run_contour<6>(f, k_p, k_m, rho, h, rtol, depth, detour, gxp, gwp, ng, max_panels, out);
    }
    return py::make_tuple(values, hh.head_panels, hh.tail_panels, hh.converged, hh.accel);
}

}  // namespace

void register_kv568(py::module_& m) {
    m.attr("contour_engine_568") = py::bool_(true);
    m.attr("below_fills_568") = py::bool_(true);
    m.attr("transmitted_fills_568") = py::bool_(true);
    m.attr("plan_extents_914") = py::bool_(true);
    m.attr("field_galerkin_914") = py::bool_(true);

    // rows 1-2: pair extents and field-Galerkin accumulation
    // -- end rows 1-2

    // rows 3-5: complex Bessel functions and the engine's test entries
    m.def("bessel_j0_j1x_complex", &bessel_j0_j1x_complex,
          "(J0(x), J1(x)/x) at complex x, compiled twin of the package's _sommerfeld._bessel_j0_j1x "
          "with the same |x| < 1e-6 series switch. Ascending series below |x| = 8, Miller's normalized "
          "downward recurrence to |x| = 25, Hankel P/Q asymptotics above. Takes a 1-D complex array, "
          "returns two arrays of the same length.",
          py::arg("x"));
    m.def("contour_engine_sommerfeld_identity", &contour_engine_sommerfeld_identity,
          "Test instantiation of the shared adaptive-contour engine (NC = 1) on the Sommerfeld-identity "
          "integrand J0(lam rho) e^{-gamma h} lam/gamma, whose contour integral is exactly e^{-jkR}/R with "
          "R = sqrt(rho^2 + h^2). `use_k_m` selects which wavenumber the integrand is built on; the head's "
          "`a` and branch-point marks always come from the (k_p, k_m) pair as _run_contour computes them. "
          "Returns (value, head_panels, tail_panels, converged, accel).",
          py::arg("rho"), py::arg("h"), py::arg("k_p"), py::arg("k_m"), py::arg("use_k_m"), py::arg("rtol"),
          py::arg("depth"), py::arg("detour"), py::arg("gx"), py::arg("gw"), py::arg("max_panels"));
    m.def("contour_engine_synth6", &contour_engine_synth6,
          "Test instantiation of the shared adaptive-contour engine at NC = 6 on a synthetic vector integrand "
          "whose Python twin the package keeps, so that the package's NumPy engine and this one can be run on "
          "the same mathematics and compared. Returns (values (6,), head_panels, tail_panels, converged, "
          "accel) -- the same five things _sommerfeld_below._run_contour returns.",
          py::arg("rho"), py::arg("h"), py::arg("k_p"), py::arg("k_m"), py::arg("rtol"), py::arg("depth"),
          py::arg("detour"), py::arg("gx"), py::arg("gw"), py::arg("max_panels"));
    // -- end rows 3-5

    // rows 6-10: six-integral batches, below/below and transmitted projections
    // -- end rows 6-10
}
