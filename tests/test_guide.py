"""docs/guide.md: every recipe runs on its own (the shared definitions, then its
own snippets, in a fresh interpreter), its gap sits on the centre of the wire
for odd and even segment counts, and the guide names every published entry, so
that it cannot fall behind the module."""
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import _accelerators as acc
from conftest import ROOT

GUIDE = os.path.join(ROOT, "docs", "guide.md")
SHARED = "shared definitions"


def _guide():
    with open(GUIDE, encoding="utf-8") as f:
        return f.read()


def _recipes():
    """{recipe name: [its snippets, in order]}, the guide's first snippet (the
    shared definitions) under SHARED. Any other snippet belongs to the recipe
    its first line names ("# recipe: free space"); one without that line is a
    recipe of its own, named after the heading above it (and numbered after the
    first there)."""
    recipes, heading = {}, None
    fenced = r"^```(\w*)\n(.*?)^```|^#{1,6} ([^\n]*)$"
    for m in re.finditer(fenced, _guide(), flags=re.S | re.M):
        if m.group(3) is not None:
            heading = m.group(3).strip()
            continue
        if m.group(1) != "python":
            continue
        code = m.group(2)
        first = code.split("\n", 1)[0]
        named = re.fullmatch(r"# recipe: (.+)", first)
        if not recipes:
            name = SHARED
        elif named:
            name = named.group(1).strip()
        else:
            name, n = heading, 1
            while name in recipes:
                n += 1
                name = f"{heading} ({n})"
        recipes.setdefault(name, []).append(code)
    return recipes


RECIPES = _recipes()


def test_guide_recipes_are_found():
    names = list(RECIPES)
    assert RECIPES[SHARED][0].startswith("# shared definitions")
    assert {"free space", "reflection-coefficient image", "Sommerfeld ground", "buried wires",
            "razor blade", "cancelling a call"} <= set(names)


@pytest.mark.parametrize("name", [n for n in RECIPES if n != SHARED])
def test_guide_recipe_runs_on_its_own(name, tmp_path):
    script = tmp_path / "recipe.py"
    script.write_text("\n\n".join(RECIPES[SHARED] + RECIPES[name]), encoding="utf-8")
    proc = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True,
                          timeout=600)
    assert proc.returncode == 0, f"recipe {name!r} of docs/guide.md failed on its own:\n{proc.stderr}"


@pytest.fixture(scope="module")
def shared():
    namespace = {"__name__": "guide"}
    exec(compile(RECIPES[SHARED][0], f"{GUIDE}:{SHARED}", "exec"), namespace)
    return namespace


@pytest.mark.parametrize("n_seg", [2, 3, 8, 9, 40, 41])
def test_centre_gap_drives_the_wire_symmetrically(shared, n_seg):
    # A 1 V gap on the centre of a straight wire drives a current that is the
    # same read from either end; a gap half a segment off the centre (a node
    # index N // 2 - 1 at odd N) gives a lopsided one, a few % apart.
    g = shared
    L, a = 0.5, 1e-3
    h = L / n_seg
    Z = acc.assemble_Z_bspline(g["same_edge_J"](n_seg, h, a, g["k0"]), *g["hat_basis"](n_seg, h),
                               np.ones((n_seg, n_seg)), g["omega"], g["EPS0"], g["MU0"], 1)
    gap = g["centre_gap"](n_seg)
    assert gap.sum() == 1.0                                    # the weights of a 1 V gap
    current = np.linalg.solve(Z, gap)
    assert np.abs(current - current[::-1]).max() < 1e-12 * np.abs(current).max()


def test_centre_gap_refuses_a_wire_without_a_basis(shared):
    with pytest.raises(ValueError, match=r"^a wire of triangle bases needs at least 2 segments, got 1$"):
        shared["centre_gap"](1)


def test_guide_names_every_entry():
    text = _guide()
    entries = sorted(n for n, v in vars(acc).items()
                     if not n.startswith("_") and callable(v) and not isinstance(v, type))
    assert len(entries) == 56
    missing = [n for n in entries if not re.search(r"`%s[`(]" % re.escape(n), text)]
    assert missing == []


def test_readme_links_the_guide():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        assert "docs/guide.md" in f.read()
