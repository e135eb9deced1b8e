"""README.md as a user reads it: every Python snippet runs on its own in a
fresh interpreter from the repository root and prints what the text block
after it shows; the sections a user looks for are found by their headings,
the pages it links exist, and no paragraph runs long."""
import os
import re
import subprocess
import sys

import pytest

from conftest import ROOT

README = os.path.join(ROOT, "README.md")
FENCE = re.compile(r"^```(\w*)\n(.*?)^```\n", flags=re.S | re.M)


def _readme():
    with open(README, encoding="utf-8") as f:
        return f.read()


def _snippets():
    """[(python code, the text it prints or None)]: a ```text block right
    after a ```python block (blank lines between) is its output."""
    text, out = _readme(), []
    blocks = list(FENCE.finditer(text))
    for m, after in zip(blocks, blocks[1:] + [None]):
        if m.group(1) != "python":
            continue
        shown = None
        if after is not None and after.group(1) == "text" and not text[m.end():after.start()].strip():
            shown = after.group(2)
        out.append((m.group(2), shown))
    return out


SNIPPETS = _snippets()


def test_readme_has_its_snippets():
    # The two own-model snippets (one per example, each loading it by path)
    # and the module's import; each shows its output.
    assert len(SNIPPETS) >= 3
    assert sum("examples/wire_antennas.py" in code for code, _ in SNIPPETS) == 1
    assert sum("examples/nec2_threeterm.py" in code for code, _ in SNIPPETS) >= 1
    assert any("import _accelerators" in code for code, _ in SNIPPETS)
    assert all(shown is not None for _, shown in SNIPPETS)


@pytest.mark.parametrize("index", range(len(SNIPPETS)))
def test_readme_snippet_runs_and_prints_what_it_shows(index, tmp_path):
    # From the repository root, as the README tells the reader to run them;
    # the script lies elsewhere so that nothing beside it is imported.
    code, shown = SNIPPETS[index]
    script = tmp_path / f"snippet{index}.py"
    script.write_text(code, encoding="utf-8")
    proc = subprocess.run([sys.executable, str(script)], cwd=ROOT, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, f"README snippet {index + 1} failed:\n{code}\n{proc.stderr}"
    if shown is not None:
        assert proc.stdout == shown, f"README snippet {index + 1} printed:\n{proc.stdout}"


def _paragraphs(text):
    """The prose of the README: blocks of lines between blank lines, outside
    fences and comments; a list item or a table row starts a block of its own."""
    text = re.sub(r"^```.*?^```\n", "\n", text, flags=re.S | re.M)
    text = re.sub(r"<!--.*?-->", "", text, flags=re.S)
    blocks, lines = [], []
    for line in text.splitlines() + [""]:
        if not line.strip() or re.match(r"\s*([-*]|\d+\.|\|) ", line) or line.startswith("#"):
            if lines:
                blocks.append(lines)
            lines = [line] if line.strip() and not line.startswith("#") else []
        else:
            lines.append(line)
    return blocks


def test_readme_reads_in_a_few_minutes():
    # The commands and the user's questions each under a heading of its own;
    # every docs page it names exists; no paragraph past a dozen lines.
    text = _readme()
    headings = re.findall(r"^#{2,3} (.+)$", text, flags=re.M)
    for wanted in ("Set up and run the examples", "Run the tests", "Your own model", "Using the module directly",
                   "What the module and the examples do not do", "Requirements", "Layout"):
        assert wanted in headings
    for page in set(re.findall(r"docs/[\w.-]+\.md", text)):
        assert os.path.isfile(os.path.join(ROOT, page)), page
    long = [block[0] for block in _paragraphs(text) if len(block) > 12]
    assert long == []
