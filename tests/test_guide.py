"""docs/guide.md: every python snippet runs, in order, in one namespace, and the
guide names every published entry, so that it cannot fall behind the module."""
import os
import re

import pytest

import _accelerators as acc
from conftest import ROOT

GUIDE = os.path.join(ROOT, "docs", "guide.md")


def _guide():
    with open(GUIDE, encoding="utf-8") as f:
        return f.read()


def _snippets():
    return re.findall(r"^```python\n(.*?)^```", _guide(), flags=re.S | re.M)


def test_guide_snippets_run_in_order():
    snippets = _snippets()
    assert len(snippets) >= 8
    namespace = {"__name__": "guide"}
    for i, code in enumerate(snippets):
        try:
            exec(compile(code, f"{GUIDE}:snippet{i + 1}", "exec"), namespace)
        except Exception as exc:  # pragma: no cover - the failure message is the point
            pytest.fail(f"snippet {i + 1} of docs/guide.md failed: {exc!r}\n{code}")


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
