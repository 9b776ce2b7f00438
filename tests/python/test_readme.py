"""The README's Python blocks run as written, so the quick start cannot drift from the module."""
import pathlib
import re
import tempfile

import _quorvane as q

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
BLOCKS = re.findall(r"```python\n(.*?)```", README.read_text(encoding="utf-8"), re.S)


def test_readme_blocks_run(tmp_path, monkeypatch, capsys):
    assert BLOCKS, "the README has no Python quick start"
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))  # the blocks' files land in tmp_path
    threads = q.get_num_threads()
    try:
        for block in BLOCKS:
            exec(compile(block, str(README), "exec"), {"__name__": "__readme__"})
    finally:
        q.set_num_threads(threads)
    assert "relations" in capsys.readouterr().out
