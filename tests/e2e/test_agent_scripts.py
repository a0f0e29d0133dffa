"""Scripts the agent runs through the real daemon, driven by a fake Anthropic
service: output that comes fast, what a script leaves behind, and a daemon
stop while one runs."""

import asyncio
import json
import os
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "fakes"))
from sse_fake import FakeService  # noqa: E402
from shapes import A_PROBE_OK as PROBE, a_text_reply as text_reply, a_tool_reply as tool_reply  # noqa: E402

from daemon_harness import alive, check_capture, wait_until  # noqa: E402
from daemon_process import DaemonProcess, connect, frames_until, subscribe_and_run  # noqa: E402

KEY = "sk-ant-e2e-scripts"


def start(moxel_bin, tmp_path, fake, scripts):
    home = tmp_path / "home" / ".moxel"
    home.mkdir(parents=True, exist_ok=True)
    workspace = tmp_path / "w"
    workspace.mkdir()
    for name, text in scripts.items():
        (workspace / name).write_text(text)
    d = DaemonProcess(moxel_bin, workspace, home, env={"ANTHROPIC_API_KEY": KEY},
                      args=("--base-url", fake.url, "--model", "claude-e2e", "--autonomy", "L3")).ready()
    assert d.wait_line("agent provider validated") is not None
    return d


def entry_type(frame):
    return frame["entry"]["kind"]["type"] if frame.get("event") == "journal_entry" else None


def pid_in(path):
    return wait_until(lambda: path.exists() and path.read_text().strip() and int(path.read_text()), what=str(path))


def lines(n):
    """n lines of 100 bytes."""
    return "".join(f"{i:07d}" + "y" * 92 + "\n" for i in range(n))


# Prints 100,000 lines of 100 bytes when it is told to stop, and then ends by
# itself (a SIGTERM would cut it short).
FLOODS_ON_STOP = ("import signal, sys, time\n"
                  "def flood(*_):\n"
                  "    signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                  "    for i in range(100000):\n"
                  "        sys.stdout.write(f'{i:07d}' + 'y' * 92 + '\\n')\n"
                  "    raise SystemExit(0)\n"
                  "signal.signal(signal.SIGINT, flood)\n"
                  "print('ready', flush=True)\n"
                  "time.sleep(120)\n")

# Leaves a process that prints 30,000 lines of 100 bytes after the script's
# exit, well within the two seconds that the run gives such a process (a
# SIGTERM does not cut it short).
FLOOD = ("import signal, sys\n"
         "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
         "for i in range(30000):\n"
         "    sys.stdout.write(f'{i:07d}' + 'y' * 92 + '\\n')\n")
FLOODS_AFTER_EXIT = f"import subprocess, sys\nsubprocess.Popen([sys.executable, '-c', {FLOOD!r}])\n"

FAST = [
    # 200,000 lines of 100 bytes: 20 MB.
    ("hundred", "import sys\nfor i in range(200000):\n    sys.stdout.write(f'{i:07d}' + 'y' * 92 + '\\n')\n",
     lines(200000), False),
    # 20,000 lines of 6 bytes.
    ("short", "for i in range(20000):\n    print(f'{i:05d}')\n", "".join(f"{i:05d}\n" for i in range(20000)), False),
    # 10 MB while the run stops the script for the agent's cancel.
    ("while stopped", FLOODS_ON_STOP, "ready\n" + lines(100000), True),
    # 3 MB from what the script left, after its exit.
    ("after the exit", FLOODS_AFTER_EXIT, lines(30000), False),
]


@pytest.mark.parametrize("name,code,output,cancel", FAST, ids=[c[0] for c in FAST])
def test_a_script_that_prints_fast_loses_nothing(moxel_bin, tmp_path, name, code, output, cancel):
    call = ("toolu_01", "script_run", {"path": "fast.py", "rationale": "print a lot"})
    with FakeService([PROBE, tool_reply(call), text_reply("done")]) as fake:
        d = start(moxel_bin, tmp_path, fake, {"fast.py": code})
        frames = []

        async def body():
            async with connect(d, max_size=None) as ws:
                await subscribe_and_run(ws, "run it")
                cancelled = False
                while True:
                    frame = json.loads(await asyncio.wait_for(ws.recv(), 300))
                    frames.append(frame)
                    if entry_type(frame) == "script_exec":
                        return
                    if cancel and not cancelled and frame.get("event") == "script_stdout":
                        await ws.send(json.dumps({"op": "agent_cancel"}))
                        cancelled = True

        try:
            asyncio.run(asyncio.wait_for(body(), 400))
        finally:
            assert d.stop() == 0
    assert not [f for f in frames if f.get("event") == "lagged"]
    live = "".join(f["chunk"] for f in frames if f.get("event") == "script_stdout")
    assert len(live) == len(output)
    assert live == output
    envelope = frames[-1]["entry"]["kind"]["envelope"]
    assert (envelope["status"], envelope["exit_code"]) == ("aborted" if cancel else "ok", 0)
    check_capture(envelope["stdout"], output)
    assert envelope["stderr"] == ""
    assert d.count("session lagged on script envelopes") == 0
    # Never a warning per envelope: at most one for the run.
    assert d.count("lagged") <= 1


# `sleep 120 &` keeps the script's standard output open long after the script
# is gone; its run must not wait for it, and it must not outlive the run.
LEAVES = 'import subprocess\nsubprocess.run("sleep 120 & echo $! > sleep.pid", shell=True)\nprint("started")\n'


def test_a_child_left_holding_the_output_neither_holds_the_run_nor_outlives_it(moxel_bin, tmp_path):
    call = ("toolu_01", "script_run", {"path": "leaves.py", "rationale": "start it"})
    with FakeService([PROBE, tool_reply(call), text_reply("done")]) as fake:
        d = start(moxel_bin, tmp_path, fake, {"leaves.py": LEAVES})
        arrived = {}

        async def body():
            async with connect(d) as ws:
                await subscribe_and_run(ws, "run it")

                def note(frame):
                    kind = entry_type(frame)
                    if kind in ("script_started", "script_exec"):
                        arrived[kind] = (time.monotonic(), frame["entry"]["kind"])
                    return kind == "agent_turn"

                await frames_until(ws, note, timeout=100)
                # The run slot is free: the next cell runs.
                await ws.send(json.dumps({"op": "cell_run", "cell_id": "next", "code": "print(6 * 7)"}))
                return await frames_until(ws, lambda f: entry_type(f) in ("cell_exec", "cell_aborted")
                                          or f.get("event") == "error")

        try:
            ended = asyncio.run(asyncio.wait_for(body(), 150))
            sleep_pid = pid_in(tmp_path / "w" / "sleep.pid")
        finally:
            assert d.stop() == 0
        started_at, _ = arrived["script_started"]
        exec_at, exec_kind = arrived["script_exec"]
        assert exec_kind["envelope"]["status"] == "ok"
        assert exec_kind["envelope"]["stdout"] == "started\n"
        # A grace of a second or two, not the 120 s the child holds the output.
        assert exec_at - started_at < 30
        assert entry_type(ended) == "cell_exec", ended
        assert ended["entry"]["kind"]["envelope"]["stdout"] == "42\n"
        assert wait_until(lambda: not alive(sleep_pid), timeout=10, what="the left child gone")


RUNS_ON = ("import os, subprocess, time\n"
           "p = subprocess.Popen(['sleep', '120'], stdout=subprocess.DEVNULL)\n"
           "open('child.pid', 'w').write(str(p.pid))\n"
           "open('script.pid', 'w').write(str(os.getpid()))\n"
           "print('ready', flush=True)\n"
           "time.sleep(120)\n")


def test_a_daemon_stop_stops_the_running_script_and_journals_its_end(moxel_bin, tmp_path):
    call = ("toolu_01", "script_run", {"path": "runs_on.py", "rationale": "run long"})
    with FakeService([PROBE, tool_reply(call), text_reply("stopped")]) as fake:
        d = start(moxel_bin, tmp_path, fake, {"runs_on.py": RUNS_ON})

        async def until_ready():
            async with connect(d) as ws:
                await subscribe_and_run(ws, "run it")
                await frames_until(ws, lambda f: f.get("event") == "script_stdout" and "ready" in f["chunk"])

        try:
            asyncio.run(until_ready())
            script = pid_in(tmp_path / "w" / "script.pid")
            child = pid_in(tmp_path / "w" / "child.pid")
        finally:
            assert d.stop() == 0
        assert wait_until(lambda: not alive(script), timeout=10, what="the script gone")
        assert wait_until(lambda: not alive(child), timeout=10, what="the script's child gone")
        [started] = [e for e in d.journal() if e["kind"]["type"] == "script_started"]
        [ended] = [e for e in d.journal() if e["kind"]["type"] == "script_exec"]
        assert ended["kind"]["script_id"] == started["kind"]["script_id"]
        assert ended["kind"]["envelope"]["status"] == "aborted"
