import os
import pathlib
import subprocess

import pytest


@pytest.fixture(scope="session")
def moxel_bin():
    path = os.environ.get("MOXEL_BIN")
    if not path:
        path = str(pathlib.Path(__file__).resolve().parents[2] / "build" / "moxel")
    assert os.access(path, os.X_OK), f"moxel binary not found at {path}"
    return path


@pytest.fixture
def ws(tmp_path):
    """An empty workspace folder."""
    w = tmp_path / "w"
    w.mkdir()
    return w


@pytest.fixture
def home(tmp_path):
    """The per-user moxel directory, made."""
    h = tmp_path / "home" / ".moxel"
    h.mkdir(parents=True)
    return h


@pytest.fixture
def run(moxel_bin, tmp_path):
    """Runs moxel in an empty working directory and returns the completed process."""

    def _run(*args, env=None, cwd=None, timeout=30, input=None):
        full_env = dict(os.environ)
        full_env.setdefault("MOXEL_HOME", str(tmp_path / "home" / ".moxel"))
        if env:
            for k, v in env.items():
                if v is None:
                    full_env.pop(k, None)
                else:
                    full_env[k] = v
        return subprocess.run(
            [moxel_bin, *args],
            cwd=cwd or tmp_path,
            env=full_env,
            capture_output=True,
            timeout=timeout,
            input=input,
        )

    return _run


@pytest.fixture
def spawn_daemon(moxel_bin, tmp_path):
    """Starts daemons in directories of their own under tmp_path; kills what is left at the end."""
    from daemon_harness import Daemon

    started = []

    def _spawn(name="d", start=True, **kw):
        d = Daemon(moxel_bin, tmp_path / name, **kw)
        started.append(d)
        return d.start() if start else d

    yield _spawn
    for d in started:
        d.kill()
