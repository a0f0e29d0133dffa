"""The terminal client's end when its terminal or a signal goes: at any moment
from its start, the daemon it started is stopped, and the client itself is
gone within a few seconds, however the terminal, a signal and the daemon's
own end fall together."""

import os
import random
import signal
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "fakes"))
from sse_fake import FakeService  # noqa: E402
from shapes import A_PROBE_OK as PROBE, a_text_reply as text_reply, a_tool_reply as tool_reply  # noqa: E402

from daemon_harness import SANITIZED, alive  # noqa: E402
from fake_daemon import FakeDaemon  # noqa: E402
from tui_harness import DAEMON, Tui, lock, wait_until  # noqa: E402

KEY = "sk-ant-e2e-exit"
# How soon a client must be gone after its terminal; a sanitized build starts and stops slowly.
GONE_WITHIN = 15 if SANITIZED else 5


def pids_of(*words):
    """The moxel processes whose arguments begin with these words."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        argv = [a.decode("utf-8", "replace") for a in argv]
        if os.path.basename(argv[0]) == "moxel" and argv[1:1 + len(words)] == list(words):
            found.append(int(entry))
    return [p for p in found if alive(p)]


def client_pids(ws):
    return pids_of("tui", "--workspace", str(ws))


def daemon_pids(ws):
    return pids_of("daemon", "--workspace", str(ws))


def daemon_files(ws):
    d = ws / ".moxel" / "daemon"
    return sorted(n for n in ("lock", "sock") if (d / n).exists())


def kill_all(pids, sig=signal.SIGKILL):
    for p in pids:
        try:
            os.kill(p, sig)
        except ProcessLookupError:
            pass


class Round:
    """One client in a tmux server of its own, on a workspace of its own."""

    def __init__(self, moxel_bin, root, args=(), env=None):
        self.ws = root / "w"
        self.ws.mkdir(parents=True)
        self.home = root / "home" / ".moxel"
        self.home.mkdir(parents=True)
        self.tui = Tui(moxel_bin, self.ws, self.home, root, args=[*DAEMON, *args], env=env, job_control=True)

    def client(self):
        return wait_until(lambda: client_pids(self.ws), 10, interval=0.005, what="the client to start")[0]

    def cleanup(self):
        self.tui.close()
        kill_all(client_pids(self.ws))
        kill_all(daemon_pids(self.ws))


@pytest.fixture
def rounds(moxel_bin, tmp_path):
    made = []

    def start(name, *args, env=None):
        r = Round(moxel_bin, tmp_path / name, args, env)
        made.append(r)
        return r

    yield start
    for r in made:
        r.cleanup()


def wait_until_quietly(pred, timeout):
    try:
        wait_until(pred, timeout, interval=0.05)
        return True
    except AssertionError:
        return False


def assert_daemon_stopped(ws, within=10):
    wait_until(lambda: not daemon_pids(ws) and not daemon_files(ws), within,
               what=f"the daemon to stop (running: {daemon_pids(ws)}, files: {daemon_files(ws)})")


# ---- a signal during the client's start -------------------------------------------

@pytest.mark.parametrize("how", ["close terminal", "SIGTERM"])
def test_a_signal_while_starting_stops_the_started_daemon(rounds, moxel_bin, how):
    def one(delay):
        r = rounds(f"{how.replace(' ', '-')}-{delay}")
        client = r.client()
        time.sleep(delay)
        if how == "SIGTERM":
            os.kill(client, signal.SIGTERM)
        else:
            r.tui.close()
        sent = time.monotonic()
        wait_until(lambda: not alive(client), GONE_WITHIN, what=f"the client to end ({how} at {delay} s)")
        assert_daemon_stopped(r.ws, max(GONE_WITHIN - (time.monotonic() - sent), 0.1))
        if how == "SIGTERM":
            # As a quit; only a signal that came before the client could take it, and so before
            # it started a daemon, ends it the default way.
            started = (r.ws / ".moxel" / "daemon" / "daemon.log").exists()
            assert r.tui.exit_code() in ((0,) if started else (0, 128 + signal.SIGTERM))
            assert r.tui.stty_restored()
        r.tui.close()

        # The next client starts a daemon of its own, and stops it.
        again = Tui(moxel_bin, r.ws, r.home, r.ws.parent, args=DAEMON)
        try:
            again.wait_ready()
            held = lock(r.ws)
            assert held is not None and alive(held["pid"]) and f"pid {held['pid']} " in again.row(0)
            again.keys("F10")
            assert again.exit_code() == 0
        finally:
            again.close()
        assert_daemon_stopped(r.ws)

    with ThreadPoolExecutor(5) as pool:
        list(pool.map(one, [0.05, 0.1, 0.2, 0.4, 0.8]))


# ---- a second signal while the client leaves ---------------------------------------

def pending_signals(pid):
    with open(f"/proc/{pid}/status") as f:
        fields = dict(line.split(":\t", 1) for line in f if ":\t" in line)
    return int(fields["ShdPnd"], 16) | int(fields["SigPnd"], 16)


def has_pending(pid, sig):
    return bool(pending_signals(pid) & (1 << (sig - 1)))


@pytest.mark.parametrize("when", ["before its daemon had SIGINT", "in its daemon's grace"])
def test_a_second_signal_ends_the_client_at_once(rounds, when):
    r = rounds("second")
    r.tui.wait_ready()
    client = r.client()
    daemon = lock(r.ws)["pid"]
    # A frozen daemon answers nothing: the close handshake runs out its second, then the grace
    # runs its two.
    os.kill(daemon, signal.SIGSTOP)
    try:
        os.kill(client, signal.SIGTERM)
        # Taken by the client: a second one sent while the first still waits would merge into it.
        time.sleep(0.3)
        wait_until(lambda: not has_pending(client, signal.SIGTERM), 5, what="the client to take the first signal")
        if when == "in its daemon's grace":
            wait_until(lambda: has_pending(daemon, signal.SIGINT), 10, what="the daemon's SIGINT")
        os.kill(client, signal.SIGTERM)
        assert r.tui.exit_code() == 128 + signal.SIGTERM
        assert r.tui.stty_restored()
        # Its SIGINT at least; which signal it gets when is the unit tests' to tell (here, the end of
        # its parent orphans its group, which the kernel then wakes with a hang-up).
        wait_until(lambda: not alive(daemon) or has_pending(daemon, signal.SIGINT), 5, what="the daemon's SIGINT")
    finally:
        if alive(daemon):
            os.kill(daemon, signal.SIGCONT)
    wait_until(lambda: not alive(daemon), 10, what="the daemon to end")


# ---- a quit while the editor has the terminal ---------------------------------------------

PLAN = "# Plan\n\n## Status\n\n- **Goal:** ship it\n\n## Steps\n\n### S1 — planned\n\n**Question:** how?\n"


@pytest.mark.parametrize("editor", ["exec sleep 3600", "trap '' TERM; exec sleep 3600"],
                         ids=["ends on SIGTERM", "ignores SIGTERM"])
def test_a_quit_while_the_editor_runs_ends_the_editor_too(moxel_bin, tmp_path, editor):
    ws = tmp_path / "w"
    ws.mkdir()
    script = tmp_path / "editor.sh"
    script.write_text(f'echo "$1" > "{tmp_path}/plan.path"; echo $$ > "{tmp_path}/editor.pid"\n{editor}\n')
    fake = FakeDaemon(ws)
    t = Tui(moxel_bin, ws, tmp_path / "home" / ".moxel", tmp_path, env={"EDITOR": f"/bin/sh {script}"})
    try:
        t.wait_ready()
        fake.send({"event": "permission_pending", "request_id": "P1", "tool": "plan.create", "scope": "plan",
                   "plan": True, "plan_markdown": PLAN})
        t.wait_for("Plan — approval")
        t.keys("e")
        pid_file = tmp_path / "editor.pid"
        wait_until(lambda: pid_file.exists() and pid_file.read_text().strip(), 10, what="the editor")
        editor_pid = int(pid_file.read_text())
        os.kill(t.pid(), signal.SIGTERM)
        assert t.exit_code(10) == 0
        wait_until(lambda: not alive(editor_pid), 5, what="the editor to end")
        assert not os.path.exists((tmp_path / "plan.path").read_text().strip())
    finally:
        if "editor_pid" in locals() and alive(editor_pid):
            os.kill(editor_pid, signal.SIGKILL)
        t.close()
        fake.close()


# ---- the terminal closed at any moment ----------------------------------------------

PLAN_CREATE = {"op": "create", "goal": "exit goal", "steps": [{"id": "S1", "question": "What?", "method": "look"}]}
ROUNDS = 50


def drive(r, plan):
    """What a user does in a round: a cell, and in some rounds an approved plan. Ends early,
    with an error, once the terminal is gone."""
    t = r.tui
    t.wait_ready()
    t.keys("Tab")
    t.submit("print('exit-round')")
    t.wait_for(lambda rows: any("· ok" in row for row in rows))
    if plan:
        t.submit("plan it")
        t.wait_for("Plan — approval")
        t.keys("a")
        t.wait_gone("Plan — approval")


def closed_terminal_round(moxel_bin, root, i, rng):
    plan = i % 5 == 4
    fake = None
    args, env = [], None
    if plan:
        fake = FakeService([PROBE, tool_reply(("toolu_01", "plan", PLAN_CREATE)), text_reply("planned")])
        fake.__enter__()
        args = ["--base-url", fake.url, "--model", "claude-e2e", "--autonomy", "L2"]
        env = {"ANTHROPIC_API_KEY": KEY}
    r = Round(moxel_bin, root / f"round-{i}", args, env)
    try:
        client = r.client()
        kill_at = rng.uniform(0.2, 6.0 if plan else 3.0)
        stop_daemon_too = i % 3 == 1
        killed, closed = threading.Event(), threading.Event()

        def kill():
            killed.set()  # first: what fails from here on may be the kill's doing
            if stop_daemon_too:
                kill_all(daemon_pids(r.ws), signal.SIGINT)
            r.tui.close()
            closed.set()
        timer = threading.Timer(kill_at, kill)
        timer.start()
        try:
            drive(r, plan)
        except (AssertionError, subprocess.CalledProcessError):
            if not killed.is_set():
                raise
        closed.wait()
        gone_from = time.monotonic()
        try:
            wait_until(lambda: not alive(client), GONE_WITHIN, interval=0.05,
                       what=f"client of round {i} to end (terminal closed at {kill_at:.2f} s"
                            f"{', daemon stopped with it' if stop_daemon_too else ''})")
        except AssertionError:
            return f"round {i}: client {client} still there {time.monotonic() - gone_from:.1f} s after its terminal"
        if stop_daemon_too:
            # Its SIGINT and the client's: the daemon ends, though not always cleanly (the second
            # SIGINT of a daemon that is stopping ends it the default way).
            if not wait_until_quietly(lambda: not daemon_pids(r.ws), 15):
                return f"round {i}: daemon {daemon_pids(r.ws)} still running"
        elif not wait_until_quietly(lambda: not daemon_pids(r.ws) and not daemon_files(r.ws), 15):
            return f"round {i}: daemon {daemon_pids(r.ws)} or its files {daemon_files(r.ws)} left"
        return None
    finally:
        r.cleanup()
        if fake:
            fake.__exit__(None, None, None)


def test_clients_end_with_their_terminal(moxel_bin, tmp_path):
    seed = int(os.environ.get("MOXEL_EXIT_SEED", time.time()))
    rng = random.Random(seed)
    plans = [(i, random.Random(rng.random())) for i in range(ROUNDS)]
    # Rounds run side by side, each in a tmux server and a workspace of its own.
    with ThreadPoolExecutor(min(5, os.cpu_count() or 2)) as pool:
        outcomes = list(pool.map(lambda p: closed_terminal_round(moxel_bin, tmp_path, *p), plans))
    stuck = [o for o in outcomes if o]
    assert not stuck, f"seed {seed}: " + "; ".join(stuck)
