"""A running daemon for end-to-end tests: started with a real Python kernel,
its log collected, and clients over its Unix socket."""

import asyncio
import json
import re
import subprocess

import websockets

from daemon_harness import Daemon


class DaemonProcess(Daemon):
    """A daemon on the given workspace and home, started at once; its log is
    searched by text."""

    def __init__(self, moxel_bin, workspace, home, env=None, args=(), cwd=None, workspace_arg=None):
        super().__init__(moxel_bin, cwd or workspace.parent, args=args, env=env, workspace=workspace, home=home,
                         workspace_arg=workspace_arg)
        self.start(wait=False)

    def wait_line(self, needle, timeout=60):
        """The first log line containing `needle` (None when the daemon ended first)."""
        try:
            return self.wait_for(re.escape(needle), timeout).string
        except AssertionError:
            if self.proc.poll() is not None and not self._threads[0].is_alive():
                return None
            raise

    def log_text(self):
        with self._cond:
            return "\n".join(self.lines)

    def ready(self):
        assert self.wait_line("daemon listening (UDS)") is not None, self.stop()
        return self

    def stop(self, timeout=60):
        """SIGINT, then the exit status; killed when it does not end in time."""
        try:
            return super().stop(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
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


def connect(daemon, **kw):
    return websockets.unix_connect(str(daemon.sock), "ws://localhost/ws", **kw)
