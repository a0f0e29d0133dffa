"""A running daemon for end-to-end tests: started with a real Python kernel,
its log collected, and clients over its Unix socket."""

import asyncio
import json
import os
import signal
import subprocess
import threading
import time

import websockets


class DaemonProcess:
    def __init__(self, moxel_bin, workspace, home, env=None, args=(), cwd=None):
        self.workspace = workspace
        full_env = dict(os.environ, NO_COLOR="1", MOXEL_HOME=str(home))
        full_env.pop("MOXEL_LOG", None)
        for k, v in (env or {}).items():
            if v is None:
                full_env.pop(k, None)
            else:
                full_env[k] = v
        self.proc = subprocess.Popen(
            [moxel_bin, "daemon", "--workspace", str(workspace), "--python", "/usr/bin/python3",
             "--http", "127.0.0.1:0", *args],
            cwd=cwd or workspace.parent, env=full_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = []
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            with self.cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.lines.append(None)
            self.cond.notify_all()

    def wait_line(self, needle, timeout=60):
        """The first log line containing `needle` (None when the daemon ended first)."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for line in self.lines:
                    if line is not None and needle in line:
                        return line
                if None in self.lines:
                    return None
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no log line with {needle!r}; got {self.lines}")
                self.cond.wait(left)

    def log_text(self):
        with self.cond:
            return "\n".join(line for line in self.lines if line is not None)

    @property
    def sock(self):
        return str(self.workspace / ".moxel" / "daemon" / "sock")

    def ready(self):
        assert self.wait_line("daemon listening (UDS)") is not None, self.stop()
        return self

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        try:
            out, err = self.proc.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
        self.reader.join(timeout=10)
        self.stderr = err
        return self.proc.returncode


async def frames_until(ws, pred, timeout=60):
    """Reads frames until one satisfies `pred`; returns it."""
    async def loop():
        while True:
            frame = json.loads(await ws.recv())
            if pred(frame):
                return frame
    return await asyncio.wait_for(loop(), timeout)


async def subscribe_and_run(ws, prompt):
    """Subscribes, waits for the replay to end, and asks for an agent run."""
    await ws.send(json.dumps({"op": "subscribe"}))
    await frames_until(ws, lambda f: f.get("event") == "subscribed")
    await ws.send(json.dumps({"op": "agent_run", "prompt": prompt}))


def connect(daemon):
    return websockets.unix_connect(daemon.sock, "ws://localhost/ws")
