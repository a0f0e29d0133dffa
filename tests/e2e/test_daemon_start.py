import json
import os
import re
import subprocess

import pytest

UTC_TEXT = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z$")
LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z ( INFO| WARN|ERROR|DEBUG|TRACE) ")
# With /bin/true as the interpreter the start-up runs to the kernel, which fails.
KERNEL_FAILS = b"Error: start kernel\n"


@pytest.fixture
def ws(tmp_path):
    """A workspace folder not made yet: the daemon makes it."""
    return tmp_path / "w"


def lock_path(ws):
    return ws / ".moxel" / "daemon" / "lock"


def daemon(run, ws, *args, env=None):
    base = {"NO_COLOR": "1", "MOXEL_LOG": None}
    base.update(env or {})
    return run("daemon", "--workspace", str(ws), *args, env=base)


def test_missing_python_prints_one_cause_report(run, ws):
    proc = daemon(run, ws, env={"PATH": None})
    assert proc.returncode == 1
    assert proc.stderr == (
        b"Error: locate python interpreter\n\nCaused by:\n"
        b"    no python interpreter found (tried python3, python). Set --python to override.\n"
    )
    # The lock stays behind as a stale lock.
    assert lock_path(ws).exists()


@pytest.mark.parametrize("session", ["a-b-c-d", "x/y-z-w-v", ""])
def test_invalid_session_after_bootstrap(run, ws, session):
    proc = daemon(run, ws, "--session", session, "--python", "/bin/true")
    assert proc.returncode == 1
    assert proc.stderr == b"Error: invalid --session id (expected YYYY-MM-DD-HHMMSS-<slug>)\n"
    assert (ws / ".moxel" / "sessions").is_dir()
    assert (ws / ".moxel" / "daemon").is_dir()
    assert not lock_path(ws).exists()


def test_non_loopback_http_leaves_exact_lock(moxel_bin, tmp_path, ws):
    env = dict(os.environ, NO_COLOR="1", MOXEL_HOME=str(tmp_path / "home"))
    proc = subprocess.Popen(
        [moxel_bin, "daemon", "--workspace", str(ws), "--python", "/bin/true", "--http", "0.0.0.0:8765",
         "--session", "2026-01-02-030405-calm-fox"],
        cwd=tmp_path, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = proc.communicate(timeout=30)
    assert proc.returncode == 1
    assert err == b"Error: --http must bind to a loopback address (127.0.0.1 or ::1); got 0.0.0.0:8765\n"
    raw = lock_path(ws).read_bytes()
    record = json.loads(raw)
    assert list(record) == ["pid", "sock", "session_id", "started_at"]
    assert record["pid"] == proc.pid
    assert record["sock"] == str(ws / ".moxel" / "daemon" / "sock")
    assert record["session_id"] == "2026-01-02-030405-calm-fox"
    assert UTC_TEXT.match(record["started_at"])
    expected = (
        "{\n"
        f'  "pid": {proc.pid},\n'
        f'  "sock": "{record["sock"]}",\n'
        '  "session_id": "2026-01-02-030405-calm-fox",\n'
        f'  "started_at": "{record["started_at"]}"\n'
        "}"
    )
    assert raw.decode() == expected
    assert (ws / ".moxel" / "sessions" / "2026-01-02-030405-calm-fox").is_dir()


def write_lock(ws, pid):
    lock_path(ws).parent.mkdir(parents=True, exist_ok=True)
    lock_path(ws).write_text(json.dumps(
        {"pid": pid, "sock": "/elsewhere/sock", "session_id": "old", "started_at": "2026-01-01T00:00:00Z"}, indent=2))


def dead_pid():
    p = subprocess.Popen(["true"])
    p.wait()
    return p.pid


def test_live_lock_refuses_and_stays(run, ws):
    write_lock(ws, os.getpid())
    before = lock_path(ws).read_bytes()
    proc = daemon(run, ws, "--python", "/bin/true")
    assert proc.returncode == 1
    assert proc.stderr == (
        f"Error: acquire daemon lock\n\nCaused by:\n    daemon already running (pid {os.getpid()}, sock /elsewhere/sock)\n"
    ).encode()
    assert lock_path(ws).read_bytes() == before


@pytest.mark.parametrize("pid", ["dead", 0, 4294967295])
def test_dead_lock_is_replaced_and_removed_at_exit(run, ws, pid):
    write_lock(ws, dead_pid() if pid == "dead" else pid)
    proc = daemon(run, ws, "--python", "/bin/true")
    assert proc.returncode == 1
    assert proc.stderr.startswith(KERNEL_FAILS)
    out = proc.stdout.decode()
    assert "lock acquired sock=" in out
    assert out.rstrip("\n").split("\n")[-1].endswith(" INFO daemon stopped")
    assert not lock_path(ws).exists()


def write_config(tmp_path, data):
    home = tmp_path / "home" / ".moxel"
    home.mkdir(parents=True, exist_ok=True)
    (home / "config.json").write_bytes(data)
    return home / "config.json"


def test_invalid_autonomy_from_config(run, tmp_path, ws):
    write_config(tmp_path, b'{"autonomy":"L4"}')
    proc = daemon(run, ws, "--python", "/bin/true")
    assert proc.returncode == 1
    assert proc.stderr == b"Error: invalid autonomy `L4` (expected L2 or L3)\n"
    assert lock_path(ws).exists()
    proc = daemon(run, ws, "--python", "/bin/true", "--autonomy", "")
    assert proc.stderr == b"Error: invalid autonomy `` (expected L2 or L3)\n"


@pytest.mark.parametrize(
    "data,outer",
    [
        (b'{"autonomy":"L2","autonomy":"L3"}', "parse"),
        (b'{"providers":null}', "parse"),
        (b'{"agent":{"max_iterations":-1}}', "parse"),
        (b'{"autonomy":"\xff"}', "read"),
    ],
)
def test_malformed_config_warns_and_continues(run, tmp_path, ws, data, outer):
    path = write_config(tmp_path, data)
    proc = daemon(run, ws, "--python", "/bin/true")
    assert proc.stderr.startswith(KERNEL_FAILS)
    lines = proc.stdout.decode().splitlines()
    warning = [line for line in lines if "ignoring malformed" in line]
    assert len(warning) == 1
    assert warning[0].endswith(f" WARN ignoring malformed ~/.moxel/config.json; using defaults error={outer} {path}")


@pytest.mark.parametrize(
    "moxel_log,expect_info",
    [("", False), ("off,moxel=info", True), ("info,moxel=nonsense", True), ("warn", False), (None, True)],
)
def test_log_filter(run, ws, moxel_log, expect_info):
    proc = daemon(run, ws, "--python", "/bin/true", env={"MOXEL_LOG": moxel_log})
    assert proc.stderr.startswith(KERNEL_FAILS)
    out = proc.stdout.decode()
    if expect_info:
        lines = out.splitlines()
        # The start-up's own events, then the provider selection and the
        # session core's until the kernel fails, then the stop.
        assert [line.split(" INFO ")[1].split(" ")[0] for line in lines] == [
            "bootstrapping", "session", "lock", "python", "agent", "git", "wrote", "git", "starting", "daemon"]
        assert all(LOG_LINE.match(line) for line in lines)
    else:
        assert out == ""


def test_debug_flag_only_changes_the_default(run, ws):
    proc = daemon(run, ws, "--python", "/bin/true", "--debug", env={"MOXEL_LOG": "warn"})
    assert proc.stdout == b""


@pytest.mark.parametrize("no_color,coloured", [(None, True), ("", True), ("1", False)])
def test_colour(run, ws, no_color, coloured):
    proc = run("daemon", "--workspace", str(ws), "--python", "/bin/true", env={"NO_COLOR": no_color})
    assert (b"\x1b[" in proc.stdout) == coloured
    assert proc.stdout.count(b"\n") == 10


def test_login_ignores_malformed_config_silently(moxel_bin, tmp_path):
    write_config(tmp_path, b'{"providers":null}')
    # The sign-in starts with the default sign-in service; a stand-in opener
    # keeps any real browser out of it.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "xdg-open").write_text("#!/bin/sh\nexit 0\n")
    (bin_dir / "xdg-open").chmod(0o755)
    env = dict(os.environ, NO_COLOR="1", MOXEL_HOME=str(tmp_path / "home" / ".moxel"),
               PATH=f"{bin_dir}:{os.environ['PATH']}")
    env.pop("MOXEL_LOG", None)
    env.pop("CHATGPT_AUTH_BASE_URL", None)
    proc = subprocess.Popen([moxel_bin, "login", "chatgpt"], cwd=tmp_path, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    try:
        head = b"".join(proc.stderr.readline() for _ in range(3))
    finally:
        proc.kill()
        out, _ = proc.communicate(timeout=30)
    assert head.startswith(b"Open the following URL in your browser to authorize moxel:\n\n"
                           b"  https://auth.openai.com/oauth/authorize?response_type=code&")
    assert b"ignoring malformed" not in out
