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


def test_bspline_pieces_partition_unity(example):
    # Shifted cardinal B-splines sum to one: on one interval the D+1 pieces add up to 1.
    for degree in (1, 2, 3):
        pieces = example.bspline_pieces(degree)
        assert np.allclose(pieces.sum(axis=0), np.eye(1, degree + 1)[0])


@needs_kernels
@pytest.mark.slow
def test_half_wave_dipole(example):
    z = {}
    for degree in (1, 2):
        for n in (21, 41, 81):
            z[degree, n], _, _, Z = example.solve(example.dipole(n), degree)
            # Galerkin with a symmetric kernel: Z is symmetric (not Hermitian).
            assert np.allclose(Z, Z.T, rtol=0, atol=1e-9 * np.abs(Z).max())
        # Refinement converges: each step moves the answer less than the last.
        d1 = abs(z[degree, 41] - z[degree, 21])
        d2 = abs(z[degree, 81] - z[degree, 41])
        assert d2 < d1
    # The thin-wire-limit value is 73 + j42.5 ohm; a radius of 1e-3 wavelength
    # raises both parts by several ohms (about 80-90 and 40-50 ohm here).
    for value in z.values():
        assert 70 < value.real < 95 and 30 < value.imag < 55, value
    if shutil.which("nec2c"):
        z_nec = example.nec2c_input_impedance(example.dipole(81))
        for degree in (1, 2):
            assert abs(z[degree, 81] - z_nec) < 0.05 * abs(z_nec), (z[degree, 81], z_nec)


@needs_kernels
def test_array_case_runs_and_is_reciprocal(example):
    z_in, _, _, Z = example.solve(example.dipole_with_parasite(11), 1)
    assert np.isfinite(z_in)
    assert np.allclose(Z, Z.T, rtol=0, atol=1e-9 * np.abs(Z).max())
