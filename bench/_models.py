"""Three-term models shared by the benchmarks, built with the example module
given (a benchmark may time another checkout's examples)."""
import math


def screen(tt, k):
    """A vertical of 5 segments, 0.25 wavelength, with k one-segment radials
    of 0.25 wavelength from its foot (radius 1e-4 wavelength): one junction
    of k + 1 wires. Fed at its base."""
    wires = [tt.Wire((0.0, 0.0, 0.0), (0.0, 0.0, 0.25), 5, 1e-4, 1)]
    for i in range(k):
        a = 2.0 * math.pi * i / k
        wires.append(tt.Wire((0.0, 0.0, 0.0), (0.25 * math.cos(a), 0.25 * math.sin(a), 0.0), 1, 1e-4, i + 2))
    return wires, [(1, 1)]


def wire_grid(tt, cells, cell=0.1, n_seg=4):
    """A square grid of cells x cells cells of `cell` wavelength, n_seg
    segments a wire: every wire end a junction of up to 4 wires (N = 8 S
    (S + 1) at 4 segments, S = cells). Fed on one wire."""
    wires, tag = [], 1
    for i in range(cells + 1):
        for j in range(cells):
            wires.append(tt.Wire((i * cell, j * cell, 0.0), (i * cell, (j + 1) * cell, 0.0), n_seg, 1e-4, tag))
            wires.append(tt.Wire((j * cell, i * cell, 0.0), ((j + 1) * cell, i * cell, 0.0), n_seg, 1e-4, tag + 1))
            tag += 2
    return wires, [(1, 2)]


def yagi(tt, elements=10, n_seg=41, radius=1e-3):
    """A Yagi of `elements` elements of n_seg segments (N = elements n_seg)
    in wavelengths at 1 m: a reflector of 0.5, the driven element of 0.47,
    directors of 0.44 shortening by 0.003 each, the reflector 0.2 behind the
    driven element and the directors 0.25 apart. Fed at the driven
    element's centre segment."""
    lengths = [0.5, 0.47] + [0.44 - 0.003 * d for d in range(elements - 2)]
    xs = [-0.2, 0.0] + [0.25 * (d + 1) for d in range(elements - 2)]
    wires = [tt.Wire((x, -0.5 * h, 0.0), (x, 0.5 * h, 0.0), n_seg, radius, tag + 1)
             for tag, (x, h) in enumerate(zip(xs, lengths))]
    return wires, [(2, n_seg // 2 + 1)]
