"""The web viewer in Debian's chromium, driven by playwright-core (web_viewer.js)."""

import os
import pathlib
import shutil
import subprocess

import pytest

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]


def test_web_viewer_in_chromium(moxel_bin):
    if not os.access("/usr/bin/chromium", os.X_OK) or shutil.which("node") is None:
        pytest.skip("chromium or node missing: run scripts/install-deps")
    if not (ROOT / "node_modules" / "playwright-core").is_dir():
        pytest.skip("node_modules missing: run scripts/install-deps")
    artifacts = pathlib.Path(moxel_bin).resolve().parent / "test-artifacts"
    env = dict(os.environ, MOXEL_BIN=moxel_bin, MOXEL_ARTIFACTS=str(artifacts))
    proc = subprocess.run(["node", str(HERE / "web_viewer.js")], cwd=ROOT, env=env,
                          capture_output=True, text=True, timeout=300)
    print(proc.stdout)
    assert proc.returncode == 0, proc.stdout + proc.stderr
