"""The worked example's physics: a half-wave dipole's input impedance, its
convergence under refinement, the symmetry of a Galerkin Z, and agreement with
NEC-2 where nec2c is installed."""
import importlib.util
import os
import shutil

import numpy as np
import pytest

import _accelerators as acc

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

needs_kernels = pytest.mark.skipif(
    not all(hasattr(acc, n) for n in ("seg_seg_static_moments_bspline_uniform",
                                      "seg_seg_reg_moments_bspline_swept",
                                      "seg_seg_full_moments_bspline", "assemble_Z_bspline")),
    reason="the B-spline kernels are not built")


@pytest.fixture(scope="module")
def example():
    spec = importlib.util.spec_from_file_location(
        "wire_antennas", os.path.join(ROOT, "examples", "wire_antennas.py"))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def test_clamped_bsplines(example):
    # A partition of unity on every interval, continuous with D-1 derivatives at
    # the interior knots, and only the first and last basis nonzero at the ends.
    for degree in (1, 2, 3):
        pieces = example.clamped_bspline_pieces(7, degree)
        assert pieces.shape == (7 + degree, 7, degree + 1)
        assert np.allclose(pieces.sum(axis=0), np.eye(1, degree + 1)[0])
        P = np.polynomial.polynomial
        for deriv in range(degree):
            left = np.array([[P.polyval(1.0, P.polyder(c, deriv)) for c in b[:-1]] for b in pieces])
            right = np.array([[P.polyval(0.0, P.polyder(c, deriv)) for c in b[1:]] for b in pieces])
            assert np.allclose(left, right)
        at_ends = np.abs(pieces[:, 0, 0]) + np.abs(pieces[:, -1].sum(axis=1))
        assert np.flatnonzero(at_ends > 1e-12).tolist() == [0, 6 + degree]


@needs_kernels
def test_half_wave_dipole(example):
    z = {}
    for n in (11, 21, 41, 81):
        for degree in (1, 2, 3):
            z[degree, n], _, _, Z = example.solve(example.dipole(n), degree)
            # Galerkin with a symmetric kernel: Z is symmetric (not Hermitian).
            assert np.allclose(Z, Z.T, rtol=0, atol=1e-9 * np.abs(Z).max())
    # Refinement converges: the three degrees agree more closely at every step.
    spread = [max(abs(z[d1, n] - z[d2, n]) for d1 in (1, 2, 3) for d2 in (1, 2, 3))
              for n in (11, 21, 41, 81)]
    assert all(b < a for a, b in zip(spread, spread[1:])), spread
    # The thin-wire-limit value is 73 + j42.5 ohm; a radius of 1e-3 wavelength
    # raises both parts (to about 86 + j49 ohm by NEC-2).
    for value in z.values():
        assert 75 < value.real < 95 and 40 < value.imag < 55, value
    if shutil.which("nec2c"):
        z_nec = example.nec2c_input_impedance(example.dipole(81))
        for degree in (1, 2, 3):
            assert abs(z[degree, 81] - z_nec) < 0.03 * abs(z_nec), (z[degree, 81], z_nec)


@needs_kernels
def test_array_case(example):
    z_in, _, _, Z = example.solve(example.dipole_with_parasite(41), 2)
    assert np.allclose(Z, Z.T, rtol=0, atol=1e-9 * np.abs(Z).max())
    # The parasite couples in: the driven element's impedance moves well away from the lone dipole's.
    z_alone = example.solve(example.dipole(41), 2)[0]
    assert abs(z_in - z_alone) > 10
    if shutil.which("nec2c"):
        z_nec = example.nec2c_input_impedance(example.dipole_with_parasite(41))
        assert abs(z_in - z_nec) < 0.03 * abs(z_nec), (z_in, z_nec)
