"""The README's Python examples run as they stand: each block on its own, the
one that needs a node against a local one."""
import contextlib
import io
import pathlib
import re

import pytest

from fake_node import FakeNode

README = (pathlib.Path(__file__).resolve().parents[2] / "README.md").read_text()
BLOCKS = re.findall(r"```python\n(.*?)```", README, re.S)
NODE_URL = '"http://127.0.0.1:8545"'


@pytest.mark.parametrize("code", BLOCKS, ids=[f"block{i + 1}" for i in range(len(BLOCKS))])
def test_readme_block_runs(code):
    out = io.StringIO()
    with FakeNode() as node, contextlib.redirect_stdout(out):
        exec(compile(code.replace(NODE_URL, repr(node.url)), "README.md", "exec"), {})
    assert out.getvalue()  # every block shows something


def test_the_readme_has_examples():
    assert len(BLOCKS) >= 4 and any(NODE_URL in b for b in BLOCKS)
