"""Independent references for the three-term sinusoidal field tensors.

The field of a current I(s) on a straight filament s in [-H, H] (s from the
segment centre along t_n), in charge/potential form under e^{+jwt}:

    E = -j w A - grad phi,   A = mu/(4 pi) int I t_n G ds,
    phi = 1/(4 pi eps) [ int q G ds + Q(+H) G(+H) + Q(-H) G(-H) ],
    q = -I'/(j w),  Q(+H) = I(H)/(j w),  Q(-H) = -I(-H)/(j w),

with the reduced thin-wire kernel G = e^{-jkR}/(4 pi R), R = sqrt(|r - r'|^2 + a^2)
(the observer on its own wire surface). With w mu = k eta and 1/(w eps) = eta/k,
writing p = eta/(4 pi k):

    E = -j p k^2 int I t_n g ds + j p grad[ -int I' g ds + I(H) g(H) - I(-H) g(-H) ],
    g = e^{-jkR}/R,  grad g = -(1 + jkR) e^{-jkR} (r - r')/R^3.

Everything here is integrated numerically along the source (scipy's adaptive
quad, a break point at the foot of the perpendicular), in Cartesian vectors:
no closed form and no coordinate of the kernel's own route is reused.
"""
import math
import warnings

import numpy as np
from scipy import integrate

CURRENTS = {
    # I(s), I'(s)
    "const": (lambda k, s: 1.0, lambda k, s: 0.0),
    "sin": (lambda k, s: math.sin(k * s), lambda k, s: k * math.cos(k * s)),
    "cos": (lambda k, s: math.cos(k * s), lambda k, s: -k * math.sin(k * s)),
}


def _cquad(f, lo, hi, points, epsrel=1e-12):
    pts = [x for x in points if lo < x < hi]
    kw = dict(epsabs=0.0, epsrel=epsrel, limit=400)
    if pts:
        kw["points"] = pts
    # Asking for 1e-12 sometimes meets rounding in the integrand near the
    # self point; quad then reports the roundoff and returns its best value,
    # which the tests' tolerances (1e-12 and up) already allow for.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", integrate.IntegrationWarning)
        re = integrate.quad(lambda s: f(s).real, lo, hi, **kw)[0]
        im = integrate.quad(lambda s: f(s).imag, lo, hi, **kw)[0]
    return re + 1j * im


def filament_field(r, c_n, t_n, H, a, k, eta, term, project=None):
    """The field vector E (3 complex components) at r of the current `term` on
    the filament, or t.E when `project` = t is given."""
    r, c_n, t_n = (np.asarray(x, float) for x in (r, c_n, t_n))
    I, dI = CURRENTS[term]
    p = eta / (4.0 * math.pi * k)
    foot = float(np.dot(r - c_n, t_n))

    def geom(s):
        d = r - (c_n + s * t_n)
        R = math.sqrt(float(d @ d) + a * a)
        return d, R

    def g(R):
        return complex(math.cos(k * R), -math.sin(k * R)) / R

    def grad_g(s):
        d, R = geom(s)
        return -(1.0 + 1j * k * R) * g(R) / (R * R) * d

    comps = []
    axes = np.eye(3) if project is None else [np.asarray(project, float)]
    for e in axes:
        te = float(np.dot(t_n, e))

        def f(s, e=e, te=te):
            d, R = geom(s)
            vec_part = -1j * p * k * k * I(k, s) * te * g(R)
            charge = -1j * p * dI(k, s) * complex(np.dot(grad_g(s), e))
            return vec_part + charge

        line = _cquad(f, -H, H, [foot])
        ends = 1j * p * (I(k, H) * complex(np.dot(grad_g(H), e)) - I(k, -H) * complex(np.dot(grad_g(-H), e)))
        comps.append(line + ends)
    return np.array(comps) if project is None else comps[0]


def field_tensor(obs_c, obs_t, src_c, src_t, seg_h, a, k, eta):
    """(Phi_const, Phi_sin, Phi_cos) by quadrature, pair by pair."""
    M, N = len(obs_c), len(src_c)
    out = [np.zeros((M, N), complex) for _ in range(3)]
    for m in range(M):
        for n in range(N):
            for i, term in enumerate(("const", "sin", "cos")):
                out[i][m, n] = filament_field(obs_c[m], src_c[n], src_t[n], 0.5 * seg_h[n], a, k, eta, term,
                                              project=obs_t[m])
    return out


def tube_field(r, c_n, t_n, H, b, k, eta, term, project, n_phi=64):
    """The field at r of the current spread uniformly over a tube of radius b
    about the segment axis (ring end charges included): the azimuthal average
    of filaments displaced by b, each with the plain kernel (a = 0).
    A trapezoid rule in the angle is spectrally accurate for the periodic
    integrand when the observer is off the tube."""
    t_n = np.asarray(t_n, float)
    u = np.cross(t_n, [0.0, 0.0, 1.0] if abs(t_n[2]) < 0.9 else [1.0, 0.0, 0.0])
    u /= np.linalg.norm(u)
    v = np.cross(t_n, u)
    tot = 0.0
    for ph in 2 * math.pi * np.arange(n_phi) / n_phi:
        off = b * (math.cos(ph) * u + math.sin(ph) * v)
        tot += filament_field(r, np.asarray(c_n, float) + off, t_n, H, 0.0, k, eta, term, project=project)
    return tot / n_phi


def hertzian_dipole_field(r, c, t, moment, k, eta):
    """Field vector of a short current element I*L = moment at c along t."""
    d = np.asarray(r, float) - np.asarray(c, float)
    R = float(np.linalg.norm(d))
    rh = d / R
    t = np.asarray(t, float)
    kr = k * R
    g = np.exp(-1j * kr) / (4 * math.pi * R)
    ct = float(rh @ t)
    # E_r = eta IL cos(th) e^{-jkR}/(2 pi R^2) (1 + 1/(jkR)),
    # E_th = j eta k IL sin(th) e^{-jkR}/(4 pi R) (1 + 1/(jkR) - 1/(kR)^2), th measured from t
    a1 = 1.0 / (1j * kr) - 1.0 / kr**2
    Er = eta * moment * g * 2.0 * (1.0 / R) * (1.0 + 1.0 / (1j * kr)) * ct
    Et_vec = 1j * eta * k * moment * g * (1.0 + a1) * (t - ct * rh)
    return Er * rh - Et_vec


def fresnel_rho(eps_t, cos_th):
    root = np.sqrt(eps_t - (1.0 - cos_th**2) + 0j)
    rv = (eps_t * cos_th - root) / (eps_t * cos_th + root)
    rh = (cos_th - root) / (cos_th + root)
    return rv, rh
