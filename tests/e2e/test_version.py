import os

import pytest


@pytest.mark.parametrize("args", [(), ("version",)])
def test_version_prints_and_creates_nothing(run, tmp_path, args):
    work = tmp_path / "work"
    work.mkdir()
    proc = run(*args, cwd=work)
    assert proc.returncode == 0
    assert proc.stdout == b"moxel 0.0.1\n"
    assert proc.stderr == b""
    assert os.listdir(work) == []
