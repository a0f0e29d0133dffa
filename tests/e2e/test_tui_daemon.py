"""The terminal client's daemon: started and stopped by the client, found
running, reached over TCP, refused, timed out, killed underneath; and what
the client shows of the daemon's own state."""

import os
import re
import signal
import stat
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "fakes"))
from sse_fake import FakeService  # noqa: E402

from daemon_process import DaemonProcess  # noqa: E402
from tui_harness import DAEMON, Tui, append, daemon_ops, journal, lock, process_exists, wait_until  # noqa: E402



@pytest.fixture
def home(tmp_path):
    return tmp_path / "home" / ".moxel"


@pytest.fixture
def tui(moxel_bin, ws, home, tmp_path):
    made = []

    def start(*args, workspace=None, ready=True, **kw):
        t = Tui(moxel_bin, workspace or ws, home, tmp_path, args=list(args), **kw)
        made.append(t)
        if ready:
            t.wait_ready()
        return t

    yield start
    for t in made:
        t.finish("F10")
    stop_daemon(ws)


def stop_daemon(workspace):
    held = lock(workspace)
    if held and process_exists(held["pid"]):
        os.kill(held["pid"], signal.SIGINT)
        wait_until(lambda: not process_exists(held["pid"]), 15, what="the daemon to stop")


def test_spawns_then_stops_its_daemon_promptly(tui, ws):
    t = tui(*DAEMON)
    held = lock(ws)
    assert held is not None and process_exists(held["pid"])
    assert os.path.exists(held["sock"])
    log = ws / ".moxel" / "daemon" / "daemon.log"
    assert "lock acquired" in log.read_text()
    assert str(held["pid"]) in t.row(0)

    t.keys("F10")
    quit_at = time.monotonic()
    # Reaped as it exits: no zombie holds the client for the 2 s grace.
    assert t.exit_code() == 0
    assert time.monotonic() - quit_at < 2.2
    assert not process_exists(held["pid"])
    assert log.read_text().rstrip().endswith("daemon stopped")
    assert t.stty_restored()
    assert lock(ws) is None


def test_found_daemon_is_left_running(tui, ws, moxel_bin, home):
    d = DaemonProcess(moxel_bin, ws, home).ready()
    try:
        t = tui()
        assert f"pid {d.proc.pid} " in t.row(0)
        t.keys("C-c", "C-c")
        assert t.exit_code() == 0
        assert t.stty_restored()
        time.sleep(0.5)
        assert d.proc.poll() is None
    finally:
        assert d.stop() == 0


def test_relative_workspace_from_another_directory(tui, ws, moxel_bin, home):
    # Started from the workspace's parent as `--workspace w`: the kernel
    # imports from src/, and a client finds the daemon by the absolute path.
    (ws / "src").mkdir()
    (ws / "src" / "mymod.py").write_text("WHERE = 'from src'\n")
    d = DaemonProcess(moxel_bin, ws, home, workspace_arg=ws.name).ready()
    try:
        assert lock(ws)["sock"] == str(ws / ".moxel" / "daemon" / "sock")
        t = tui("--no-spawn", size=(200, 30))
        assert f"pid {d.proc.pid} " in t.row(0)
        t.keys("Tab")
        t.submit("import mymod, os; print(mymod.WHERE, os.environ['MOXEL_WORKSPACE_ROOT'], os.getcwd())")
        rows = t.wait_for(lambda rows: any("· ok" in r or "· error" in r for r in rows))
        assert f"│     from src {ws} {ws}" in "\n".join(rows)
        t.keys("F10")
        assert t.exit_code() == 0
    finally:
        assert d.stop() == 0


def test_addr_reads_no_lock_and_stops_nothing(tui, ws, tmp_path, moxel_bin, home):
    d = DaemonProcess(moxel_bin, ws, home).ready()
    try:
        port, token = re.search(r"http://127\.0\.0\.1:(\d+)/\?token=(\w+)",
                                d.wait_line("daemon listening (HTTP/WS)")).groups()
        other = tmp_path / "other"
        (other / ".moxel" / "daemon").mkdir(parents=True)
        (other / ".moxel" / "daemon" / "lock").write_text("not a lock")
        # The daemon's workspace is not this one: its token comes by the environment.
        t = tui("--addr", f"127.0.0.1:{port}", workspace=other, cwd=other, env={"MOXEL_TOKEN": token})
        assert f"pid {d.proc.pid} " in t.row(0)
        t.submit("/quit")
        assert t.exit_code() == 0
        time.sleep(0.5)
        assert d.proc.poll() is None
    finally:
        assert d.stop() == 0


def test_addr_finds_the_token_in_the_workspace_or_goes_without(tui, ws, tmp_path, moxel_bin, home):
    d = DaemonProcess(moxel_bin, ws, home).ready()
    try:
        port = re.search(r"http://127\.0\.0\.1:(\d+)/", d.wait_line("daemon listening (HTTP/WS)")).group(1)
        # Run in the daemon's workspace: its token file is read.
        t = tui("--addr", f"127.0.0.1:{port}", cwd=ws)
        assert f"pid {d.proc.pid} " in t.row(0)
        t.submit("/quit")
        assert t.exit_code() == 0

        # Elsewhere, without MOXEL_TOKEN, the daemon refuses the client.
        other = tmp_path / "elsewhere"
        other.mkdir()
        t = tui("--addr", f"127.0.0.1:{port}", workspace=other, cwd=other, ready=False)
        assert t.exit_code() == 1
        assert "ws handshake (tcp)" in t.stderr()
        d.wait_line("ws upgrade refused without a valid token")
    finally:
        assert d.stop() == 0


def test_a_started_daemon_keeps_its_files_private_whatever_the_umask(tui, ws):
    t = tui(*DAEMON, umask=0)
    moxel = ws / ".moxel"
    for path in [moxel, *moxel.rglob("*")]:
        mode = path.lstat().st_mode
        want = 0o600 if stat.S_ISREG(mode) else 0o700
        assert stat.S_IMODE(mode) == want, f"{path} has mode {stat.S_IMODE(mode):o}"
    assert (moxel / "daemon" / "daemon.log").exists()
    assert (moxel / "daemon" / "token").exists()
    t.keys("F10")
    assert t.exit_code() == 0


def test_no_spawn_without_a_lock(run, ws):
    proc = run("tui", "--workspace", str(ws), "--no-spawn")
    assert proc.returncode == 1
    assert proc.stderr.decode() == (f"Error: no moxel daemon found in {ws} — start one with `moxel daemon`, "
                                    "or drop --no-spawn\n")
    assert not (ws / ".moxel" / "daemon" / "lock").exists()


def test_daemon_that_never_becomes_ready(run, ws):
    log = ws / ".moxel" / "daemon" / "daemon.log"
    log.parent.mkdir(parents=True)
    log.write_text("".join(f"old line {i}\n" for i in range(100)))
    started = time.monotonic()
    proc = run("tui", "--workspace", str(ws), "--autonomy", "bogus", *DAEMON, timeout=60)
    assert time.monotonic() - started >= 8
    assert proc.returncode == 1
    lines = log.read_text().splitlines()
    assert "invalid autonomy `bogus`" in lines[-1]
    assert proc.stderr.decode() == (f"Error: daemon did not come up within 8s. Tail of {log}:\n"
                                    + "\n".join(lines[-50:]) + "\n")


def test_daemon_killed_under_the_client_then_a_clean_reconnect(tui, ws):
    t = tui(*DAEMON)
    t.keys("Tab")
    t.submit("print('only-once')")
    t.wait_for(lambda rows: any("· ok" in r for r in rows))
    held = lock(ws)
    os.kill(held["pid"], signal.SIGKILL)
    t.wait_for(lambda rows: rows[-1].endswith(" · disconnected"))
    assert t.exit_code() == 0
    assert t.stty_restored()

    # A new client resumes the session in a new daemon: every entry once.
    again = tui(*DAEMON, "--session", held["session_id"])
    rows = again.wait_for("only-once")
    text = "\n".join(rows)
    assert text.count("print('only-once')") == 1
    assert text.count("│     only-once") == 1
    assert len([e for e in journal(ws) if e["kind"]["type"] == "cell_exec"]) == 1
    assert lock(ws)["pid"] != held["pid"]


def test_autonomy_shown_is_the_daemons(tui, ws):
    t = tui(*DAEMON, "--autonomy", "L3")
    t.wait_for(lambda rows: " · L3 · agent" in rows[0])
    # Another client changes it: shown here.
    daemon_ops(ws, {"op": "set_autonomy", "level": "L2"})
    t.wait_for(lambda rows: " · L2 · agent" in rows[0])
    # F2 toggles from what is shown.
    t.keys("F2")
    t.wait_for(lambda rows: " · L3 · agent" in rows[0])
    changes = [e["kind"] for e in journal(ws) if e["kind"]["type"] == "autonomy_changed"]
    assert changes == [{"type": "autonomy_changed", "from": "L3", "to": "L2"},
                       {"type": "autonomy_changed", "from": "L2", "to": "L3"}]


def test_provider_failure_is_shown_cut_to_the_composer_row(tui):
    refused = '{"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}}'
    with FakeService([{"status": 401, "body": refused}]) as fake:
        t = tui(*DAEMON, "--base-url", fake.url, "--model", "claude-e2e",
                env={"ANTHROPIC_API_KEY": "sk-ant-e2e-secret-0123456789"})
        # 79 columns: the prompt, five blanks, " · " and 66 of the message.
        shown = ("invalid or unauthorized API key (HTTP 401 Unauthorized): " + refused)[:65] + "…"
        rows = t.wait_for(lambda rows: rows[-1].endswith("…"))
        assert rows[-1] == "ask>" + " " * 7 + "· " + shown
        assert len(rows[-1]) == 79


def test_refused_agent_run_is_not_shown_running(tui):
    t = tui(*DAEMON)
    t.submit("hello")
    rows = t.wait_for(lambda rows: rows[-1].endswith("error (agent_run): agent disabled: no provider configured"))
    assert "agent: idle" in rows[0]
    t.keys("C-c")
    t.wait_for(lambda rows: rows[-1].endswith(" · press Ctrl-C again to quit"))


def test_run_of_another_client_shows_running(tui, ws):
    t = tui(*DAEMON)
    append(ws, {"type": "user_intent", "text": "from elsewhere"})
    rows = t.wait_for("> user: from elsewhere")
    assert "agent: running" in rows[0]
    append(ws, {"type": "agent_turn", "model": "m", "duration_ms": 5})
    t.wait_for(lambda rows: "agent: idle" in rows[0])


@pytest.mark.parametrize("sig,rc", [(signal.SIGTERM, 0), (signal.SIGHUP, 0), (signal.SIGSEGV, 128 + 11),
                                    (signal.SIGABRT, 128 + 6)])
def test_terminal_restored_on_signals(tui, ws, sig, rc):
    t = tui(*DAEMON, raw=True)
    pid = wait_until(t.pid, what="the client's pid")
    os.kill(pid, sig)
    assert t.exit_code() == rc
    assert t.stty_restored()
    wait_until(lambda: t.raw().rfind(b"\x1b[?2004l") > t.raw().rfind(b"\x1b[?2004h") >= 0,
               what="bracketed paste off")
    if rc == 0:  # a clean end stops the daemon it started
        assert lock(ws) is None
