"""The terminal client under tmux: a pane of a given size running `moxel tui`,
read back with capture-pane, typed into with send-keys; its exit status and
whether the terminal settings (`stty -g`) came back are recorded in files.
Also a daemon client for injecting journal entries with `append`."""

import asyncio
import glob
import json
import os
import shlex
import subprocess
import uuid

import websockets

from daemon_harness import wait_until

# What the client passes on to a daemon it starts for the tests.
DAEMON = ["--python", "/usr/bin/python3", "--http", "127.0.0.1:0"]

WRAPPER = """\
cd "$1"; shift
while [ ! -e "$MOXEL_TEST_DIR/go" ]; do sleep 0.02; done
before=$(stty -g)
"$@" 2> "$MOXEL_TEST_DIR/stderr"
rc=$?
after=$(stty -g)
if [ "$before" = "$after" ]; then echo same > "$MOXEL_TEST_DIR/stty"; else echo changed > "$MOXEL_TEST_DIR/stty"; fi
echo "$rc" > "$MOXEL_TEST_DIR/rc"
exec sleep 3600
"""


class Tui:
    def __init__(self, moxel_bin, workspace, home, tmp, args=(), env=None, size=(80, 24), cwd=None, raw=False,
                 umask=None, job_control=False):
        self.workspace = workspace
        self.dir = tmp / f"tui-{uuid.uuid4().hex[:8]}"
        self.dir.mkdir(parents=True)
        self.socket = f"moxel-{uuid.uuid4().hex[:12]}"
        wrapper = self.dir / "run.sh"
        wrapper.write_text(WRAPPER)
        full_env = {"MOXEL_HOME": str(home), "MOXEL_TEST_DIR": str(self.dir), "TERM": "xterm-256color",
                    "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home.parent),
                    "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"}
        for k, v in (env or {}).items():
            if v is None:
                full_env.pop(k, None)
            else:
                full_env[k] = v
        command = ["env", "-i", *[f"{k}={v}" for k, v in full_env.items()], "/bin/sh", str(wrapper),
                   str(cwd or workspace), moxel_bin, "tui"]
        if "--workspace" not in args and not any(a.startswith("--addr") for a in args) and cwd is None:
            command += ["--workspace", str(workspace)]
        command += list(args)
        line = " ".join(shlex.quote(c) for c in command)
        if umask is not None:
            line = f"umask {umask:03o}; {line}"
        if job_control:
            # As in a terminal window: an interactive shell runs the client as a job, and on a
            # hang-up sends its jobs a SIGHUP of its own after the kernel's.
            line = f"exec bash --norc --noprofile -i -c {shlex.quote(line)}"
        self.tmux("new-session", "-d", "-s", "t", "-x", str(size[0]), "-y", str(size[1]), line)
        self.tmux("set-option", "-t", "t", "status", "off")
        if raw:
            self.tmux("pipe-pane", "-t", "t", "-o", f"cat >> {shlex.quote(str(self.dir / 'raw'))}")
        (self.dir / "go").touch()

    def tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.socket, "-f", "/dev/null", *args], check=True,
                              capture_output=True, text=True).stdout

    # ---- reading ----

    def screen(self):
        return self.tmux("capture-pane", "-p", "-t", "t").split("\n")[:-1]

    def screen_text(self):
        return "\n".join(self.screen())

    def screen_escapes(self):
        return self.tmux("capture-pane", "-p", "-e", "-t", "t")

    def raw(self):
        p = self.dir / "raw"
        return p.read_bytes() if p.exists() else b""

    def wait_for(self, needle, timeout=30):
        """The screen once it holds `needle` (a text, or a predicate of the rows)."""
        pred = needle if callable(needle) else (lambda rows: needle in "\n".join(rows))
        last = []

        def check():
            last[:] = self.screen()
            return pred(last)
        try:
            wait_until(check, timeout, what=repr(needle))
        except AssertionError:
            state = f"exited with {(self.dir / 'rc').read_text().strip()}: {self.stderr()}" if self.exited() \
                else "running"
            raise AssertionError(f"screen never showed {needle!r} (client {state}):\n" + "\n".join(last))
        return last

    def wait_ready(self):
        """The screen once the session's status bar shows and replay is over. At 80 columns the
        bar is cut inside "replaying…", so its start is what is looked for."""
        return self.wait_for(
            lambda rows: rows and rows[0].startswith("moxel · session") and "· repl" not in rows[0])

    def wait_gone(self, needle, timeout=30):
        return self.wait_for(lambda rows: needle not in "\n".join(rows), timeout)

    def row(self, n):
        return self.screen()[n]

    # ---- typing ----

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "t", *keys)

    def type(self, text):
        self.tmux("send-keys", "-t", "t", "-l", text)

    def submit(self, text):
        self.type(text)
        self.keys("Enter")

    def resize(self, cols, rows):
        self.tmux("resize-window", "-t", "t", "-x", str(cols), "-y", str(rows))

    # ---- the end ----

    def exit_code(self, timeout=30):
        rc = self.dir / "rc"
        wait_until(rc.exists, timeout, what="the client to exit")
        return int(rc.read_text())

    def exited(self):
        return (self.dir / "rc").exists()

    def stty_restored(self):
        return (self.dir / "stty").read_text().strip() == "same"

    def stderr(self):
        return (self.dir / "stderr").read_text()

    def pid(self):
        """The client's process id (the wrapper shell's child)."""
        shell = int(self.tmux("display", "-p", "-t", "t", "#{pane_pid}").strip())
        out = subprocess.run(["pgrep", "-P", str(shell)], capture_output=True, text=True).stdout.split()
        return int(out[0]) if out else None

    def close(self):
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], capture_output=True)

    def finish(self, *quit_keys):
        """At a test's end: quits a client still running with these keys
        (one that does not exit in time is left to close), then closes."""
        if not self.exited():
            self.keys(*quit_keys)
            try:
                self.exit_code(10)
            except AssertionError:
                pass
        self.close()


# ---- the workspace's daemon ----------------------------------------------------

def lock(workspace):
    p = workspace / ".moxel" / "daemon" / "lock"
    return json.loads(p.read_text()) if p.exists() else None


def journal(workspace):
    entries = []
    for path in sorted(glob.glob(str(workspace / ".moxel" / "sessions" / "*" / "journal.jsonl"))):
        with open(path) as f:
            entries += [json.loads(line) for line in f if line.strip()]
    return entries


def process_exists(pid):
    return os.path.exists(f"/proc/{pid}")


async def _ops(sock, ops, until=None, timeout=30):
    async with websockets.unix_connect(sock, "ws://localhost/") as ws:
        for op in ops:
            await ws.send(json.dumps(op))
        await ws.send(json.dumps({"op": "ping"}))
        frames = []
        while True:
            frame = json.loads(await asyncio.wait_for(ws.recv(), timeout))
            frames.append(frame)
            if frame["event"] == "pong":
                return frames


def daemon_ops(workspace, *ops):
    """Sends operations over the daemon's socket; returns the frames up to the pong."""
    sock = lock(workspace)["sock"]
    if not sock.startswith("/"):
        sock = str(workspace / sock)
    return asyncio.run(_ops(sock, ops))


def append(workspace, kind):
    return daemon_ops(workspace, {"op": "append", "entry": kind})
