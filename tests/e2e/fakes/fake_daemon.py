"""A scripted daemon for the terminal client: a WebSocket server on a Unix
socket named by the workspace's lock file (with this test process as its
live pid). It answers hello and subscribe from a script, records every
operation it receives, and sends whatever events a test asks for; so the
client can be shown what the real daemon cannot yet produce (permission
questions, plan approvals, lag)."""

import asyncio
import json
import os
import threading
import time

import websockets

SESSION = "2026-01-02-030405-fake-daemon"


class FakeDaemon:
    def __init__(self, workspace, replay=(), subscribed=None, welcome=None):
        self.workspace = workspace
        daemon_dir = workspace / ".moxel" / "daemon"
        daemon_dir.mkdir(parents=True, exist_ok=True)
        (workspace / ".moxel" / "sessions").mkdir(exist_ok=True)
        self.sock = str(daemon_dir / "sock")
        self.replay = list(replay)
        self.subscribed_extra = dict(subscribed or {})
        self.welcome = {"event": "welcome", "session_id": SESSION, "pid": os.getpid(), "version": "0.0.1",
                        **(welcome or {})}
        self.ops = []
        self.cond = threading.Condition()
        self.conn = None
        self.loop = asyncio.new_event_loop()
        started = threading.Event()
        self.thread = threading.Thread(target=self._run, args=(started,), daemon=True)
        self.thread.start()
        started.wait(10)
        (daemon_dir / "lock").write_text(json.dumps(
            {"pid": os.getpid(), "sock": self.sock, "session_id": SESSION, "started_at": "2026-01-02T03:04:05Z"},
            indent=2))

    def _run(self, started):
        asyncio.set_event_loop(self.loop)

        async def main():
            self.server = await websockets.unix_serve(self._serve, self.sock)
            started.set()
            await self.server.wait_closed()
        self.loop.run_until_complete(main())

    async def _serve(self, ws, path=None):
        self.conn = ws
        try:
            async for message in ws:
                op = json.loads(message)
                with self.cond:
                    self.ops.append(op)
                    self.cond.notify_all()
                if op["op"] == "hello":
                    await ws.send(json.dumps(self.welcome))
                elif op["op"] == "subscribe":
                    start = 0
                    if "from" in op:
                        ids = [e["id"] for e in self.replay]
                        start = ids.index(op["from"]) + 1
                    for e in self.replay[start:]:
                        await ws.send(json.dumps({"event": "journal_entry", "entry": e}))
                    done = {"event": "subscribed", "replayed": len(self.replay) - start, **self.subscribed_extra}
                    if "from" in op:
                        done["from"] = op["from"]
                    await ws.send(json.dumps(done))
        except websockets.ConnectionClosed:
            pass

    def send(self, *events):
        async def go():
            for e in events:
                await self.conn.send(json.dumps(e))
        asyncio.run_coroutine_threadsafe(go(), self.loop).result(10)

    def wait_op(self, pred, timeout=30):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for op in self.ops:
                    if pred(op):
                        return op
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no such op; got {self.ops}")
                self.cond.wait(left)

    def ops_named(self, name):
        with self.cond:
            return [op for op in self.ops if op["op"] == name]

    def close(self):
        async def stop():
            self.server.close()
            await self.server.wait_closed()
        try:
            asyncio.run_coroutine_threadsafe(stop(), self.loop).result(10)
        except Exception:
            pass


_counter = [0]


def entry(kind):
    _counter[0] += 1
    return {"id": f"01FAKE{_counter[0]:020d}", "ts": "2026-01-02T03:04:05Z", "kind": kind}
