"""A real `moxel daemon` in a temporary workspace and WebSocket clients of it.

The daemon runs with `--http 127.0.0.1:0 --python /usr/bin/python3` and
MOXEL_HOME in the test's own directory; its log (standard output) is
collected line by line, and the port and the access token are read from the
"daemon listening (HTTP/WS)" line. Clients speak the protocol over the Unix socket or over
TCP with the `websockets` library (asyncio); `run` drives a coroutine to its
end under a time limit.
"""

import asyncio
import json
import os
import pathlib
import re
import signal
import subprocess
import threading
import time

import websockets

PYTHON = "/usr/bin/python3"
LISTENING = re.compile(
    r"daemon listening \(HTTP/WS\) — open http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64}) addr=127\.0\.0\.1:(\d+)$")
KERNEL_READY = re.compile(r"python kernel ready pid=(\d+)$")
# A sanitizer build holds freed memory back on purpose: memory bounds say nothing there.
SANITIZED = bool(os.environ.get("MOXEL_SANITIZED"))


# Clients opened inside the current `run`; closed when it ends, since a
# connection left to the event loop's teardown lingers for its close time-out.
_open_clients = []


def run(coro, timeout=60):
    """Runs a coroutine to its end; a hang fails the test instead of stalling the suite."""

    async def limited():
        try:
            return await asyncio.wait_for(coro, timeout)
        finally:
            clients = list(_open_clients)
            _open_clients.clear()
            for c in clients:
                c.ws.close_timeout = 1
                try:
                    await c.ws.close()
                except (websockets.ConnectionClosed, OSError, asyncio.IncompleteReadError):
                    pass  # the daemon went first

    return asyncio.run(limited())


def alive(pid):
    """Whether a process exists and has not ended (a zombie counts as ended)."""
    out = subprocess.run(["ps", "-o", "stat=", "-p", str(pid)], capture_output=True, text=True).stdout.strip()
    return bool(out) and not out.startswith("Z")


def rss_kb(pid):
    out = subprocess.run(["ps", "-o", "rss=", "-p", str(pid)], capture_output=True, text=True).stdout.strip()
    return int(out) if out else 0


def wait_until(pred, timeout=30, interval=0.02, what="condition"):
    """The first true value `pred` gives; fails the test after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        got = pred()
        if got:
            return got
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


class Daemon:
    """One `moxel daemon` process. `root` holds the workspace (w) and MOXEL_HOME (home) unless
    they are given; `env` values of None are removed from the environment. `workspace_arg` is
    the --workspace text when it is not the workspace's path (a relative one, say); an `http` of
    None gives no --http."""

    def __init__(self, moxel_bin, root, config=None, args=(), http="127.0.0.1:0", env=None, preexec_fn=None,
                 workspace=None, home=None, workspace_arg=None):
        self.bin = moxel_bin
        self.root = pathlib.Path(root)
        self.workspace = pathlib.Path(workspace) if workspace else self.root / "w"
        if home:
            self.home = pathlib.Path(home)
        else:
            self.home = self.root / "home"
            self.home.mkdir(parents=True, exist_ok=True)
        if config is not None:
            (self.home / "config.json").write_text(json.dumps(config))
        self.workspace_arg = workspace_arg
        self.args = list(args)
        self.http = http
        self.env = env or {}
        self.preexec_fn = preexec_fn
        self.proc = None
        self.port = None
        self.token = None
        self.lines = []
        self.stderr = b""
        self._cond = threading.Condition()
        self._threads = []

    @property
    def sock(self):
        return self.workspace / ".moxel" / "daemon" / "sock"

    @property
    def lock(self):
        return self.workspace / ".moxel" / "daemon" / "lock"

    def start(self, wait=True):
        env = dict(os.environ, NO_COLOR="1", MOXEL_HOME=str(self.home))
        env.pop("MOXEL_LOG", None)
        for k, v in self.env.items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
        cmd = [self.bin, "daemon", "--workspace", self.workspace_arg or str(self.workspace),
               *(["--http", self.http] if self.http else []),
               "--python", PYTHON, *self.args]
        self.proc = subprocess.Popen(cmd, cwd=self.root, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, preexec_fn=self.preexec_fn)
        self._threads = [threading.Thread(target=self._read_log, daemon=True),
                         threading.Thread(target=self._read_stderr, daemon=True)]
        for t in self._threads:
            t.start()
        if wait:
            m = self.wait_for(LISTENING)
            self.port = int(m.group(1))
            self.token = m.group(2)
        return self

    def _read_log(self):
        for raw in self.proc.stdout:
            with self._cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def _read_stderr(self):
        self.stderr = self.proc.stderr.read()

    def messages(self):
        """The log lines without their time stamps: level, message and fields."""
        with self._cond:
            return [line.split("Z ", 1)[1].lstrip() if "Z " in line else line for line in self.lines]

    def wait_for(self, pattern, timeout=30, start=0):
        """The first log line from index `start` on that matches; waits for it."""
        regex = re.compile(pattern) if isinstance(pattern, str) else pattern
        end = time.monotonic() + timeout
        with self._cond:
            i = start
            while True:
                while i < len(self.lines):
                    m = regex.search(self.lines[i])
                    if m:
                        return m
                    i += 1
                left = end - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and i >= len(self.lines)
                                 and not self._threads[0].is_alive()):
                    raise AssertionError(f"no log line matches {regex.pattern!r}; log:\n" + "\n".join(self.lines))
                self._cond.wait(min(left, 0.5))

    def count(self, pattern):
        regex = re.compile(pattern)
        with self._cond:
            return sum(1 for line in self.lines if regex.search(line))

    @property
    def kernel_pid(self):
        return int(self.wait_for(KERNEL_READY).group(1))

    def stop(self, timeout=30):
        """SIGINT, then the exit status; the log and standard error are complete afterwards."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        return self.wait(timeout)

    def wait(self, timeout=30):
        rc = self.proc.wait(timeout)
        for t in self._threads:
            t.join(timeout)
        return rc

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for t in self._threads:
            t.join(5)

    def rss_kb(self):
        return rss_kb(self.proc.pid)

    def session_dirs(self):
        return sorted((self.workspace / ".moxel" / "sessions").iterdir())

    def journal(self):
        """The session journal as records, read from its file."""
        [session] = self.session_dirs()
        text = (session / "journal.jsonl").read_text()
        return [json.loads(line) for line in text.splitlines()]

    async def client(self, transport="uds", **kw):
        return await Client.open(self, transport, **kw)


class Client:
    """One WebSocket connection to the daemon. `first` is the frame the daemon sent on its own."""

    def __init__(self, ws):
        self.ws = ws
        self.first = None

    @classmethod
    async def open(cls, daemon, transport="uds", first=True, **kw):
        kw.setdefault("max_size", None)
        kw.setdefault("ping_interval", None)
        if transport == "uds":
            ws = await websockets.unix_connect(str(daemon.sock), "ws://localhost/", **kw)
        else:
            ws = await websockets.connect(f"ws://127.0.0.1:{daemon.port}/ws?token={daemon.token}", **kw)
        client = cls(ws)
        _open_clients.append(client)
        if first:
            client.first = await client.recv()
        return client

    async def send(self, op):
        await self.ws.send(op if isinstance(op, (str, bytes)) else json.dumps(op))

    async def recv_text(self, timeout=15):
        return await asyncio.wait_for(self.ws.recv(), timeout)

    async def recv(self, timeout=15):
        return json.loads(await self.recv_text(timeout))

    async def request(self, op, timeout=15):
        """Sends one operation and returns the next frame."""
        await self.send(op)
        return await self.recv(timeout)

    async def until(self, predicate, timeout=30):
        """Frames up to and including the first one `predicate` accepts."""
        seen = []
        end = asyncio.get_running_loop().time() + timeout
        while True:
            left = end - asyncio.get_running_loop().time()
            if left <= 0:
                raise AssertionError(f"no matching frame within {timeout}s; last frames: {seen[-5:]}")
            e = await self.recv(left)
            seen.append(e)
            if predicate(e):
                return seen

    async def ping(self, timeout=15):
        """A ping answered by a pong, with whatever was forwarded before it."""
        await self.send({"op": "ping"})
        return await self.until(lambda e: e["event"] == "pong", timeout)

    async def subscribe(self, from_id=None, timeout=30):
        """The replayed entries and the closing `subscribed`."""
        op = {"op": "subscribe"}
        if from_id is not None:
            op["from"] = from_id
        await self.send(op)
        frames = await self.until(lambda e: e["event"] in ("subscribed", "error"), timeout)
        return [f["entry"] for f in frames if f["event"] == "journal_entry"], frames[-1]

    async def close(self):
        await self.ws.close()


def entry_type(event):
    return event["entry"]["kind"]["type"] if event.get("event") == "journal_entry" else None


def ends_cell(cell_id):
    """Accepts the journal entry that ends the given cell."""
    return lambda e: (entry_type(e) in ("cell_exec", "cell_aborted")
                      and e["entry"]["kind"]["cell_id"] == cell_id)


async def run_cell(client, code, cell_id, timeout=30):
    """Runs a cell on a subscribed client: every frame up to the entry that ends it."""
    await client.send({"op": "cell_run", "cell_id": cell_id, "code": code})
    return await client.until(ends_cell(cell_id), timeout)


ELISION = re.compile(r"\[… (\d+) bytes / (\d+) lines elided …\]\n")


def check_capture(stdout, output, cap=32768):
    """Checks a journal record of `output` kept under `cap`: its first half-cap
    bytes, the marker counting exactly what was left out, and whole lines from
    its end, no more than half the cap and no less than that minus one line."""
    half = cap // 2
    head = output[:half]
    if not head.endswith("\n"):
        head += "\n"
    assert stdout.startswith(head), stdout[:100]
    m = ELISION.match(stdout, len(head))
    assert m, stdout[len(head):len(head) + 100]
    tail = stdout[m.end():]
    assert 0 < len(tail) <= half and output.endswith(tail)
    start = len(output) - len(tail)
    assert output[start - 1] == "\n", "the tail starts at a line"
    before = output.rfind("\n", 0, start - 1) + 1
    assert len(output) - before >= half, "the tail keeps every whole line that fits"
    elided = output[half:start]
    assert (int(m.group(1)), int(m.group(2))) == (len(elided), elided.count("\n"))


def live_output(frames, cell_id, stream="cell_stdout"):
    return "".join(f["chunk"] for f in frames if f["event"] == stream and f["cell_id"] == cell_id)
