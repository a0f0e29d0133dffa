"""How long the model's first token takes to reach a client.

ours: a fake Anthropic messages service on loopback streams an answer to
the real daemon; the time from writing the first text delta to a WebSocket
client holding it as `agent_token` (provider stream, model-call task, run,
live broadcast, WebSocket session).
ref: the same bytes written to a bare loopback TCP connection and read by
the same kind of asyncio client.

Both clocks are this process's, so the figures include Python's own cost on
both sides. Prints one line in the benchmark format:
  agent token_latency ours=<median> ref=<median> ratio=<ref/ours> target=0.2

Usage: agent_latency.py <moxel binary> [rounds]
"""

import asyncio
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import websockets

KEY = "sk-ant-bench"


def block(name, data):
    return f"event: {name}\ndata: {json.dumps(data, separators=(',', ':'))}\n\n".encode()


def chunk(b):
    return b"%x\r\n%s\r\n" % (len(b), b)


HEAD = (b"HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n"
        b"connection: close\r\n\r\n")
OPEN = chunk(block("message_start", {"type": "message_start", "message": {
    "id": "msg_b", "type": "message", "role": "assistant", "model": "claude-bench", "content": [],
    "usage": {"input_tokens": 10, "output_tokens": 1}}}) + block("content_block_start", {
        "type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}}))
TOKEN = chunk(block("content_block_delta", {"type": "content_block_delta", "index": 0,
                                            "delta": {"type": "text_delta", "text": "Hello"}}))
CLOSE = chunk(block("content_block_stop", {"type": "content_block_stop", "index": 0})
              + block("message_delta", {"type": "message_delta", "delta": {"stop_reason": "end_turn"},
                                        "usage": {"output_tokens": 2}})
              + block("message_stop", {"type": "message_stop"})) + b"0\r\n\r\n"
PAUSE = 0.02  # the daemon is idle, waiting for the next chunk, when the token goes out


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        more = conn.recv(65536)
        if not more:
            return None
        data += more
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(rest) < length:
        rest += conn.recv(65536)
    return rest


class Fake:
    """A messages service that stamps the moment it writes each first token."""

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.sent = []  # perf_counter at each TOKEN write
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            conn, _ = self.sock.accept()
            threading.Thread(target=self.answer, args=(conn,), daemon=True).start()

    def answer(self, conn):
        with conn:
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            body = read_request(conn)
            if body is None:
                return
            if b'"stream":false' in body:
                reply = b'{"type":"message","content":[]}'
                conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\nconnection: close\r\n"
                             b"content-length: %d\r\n\r\n%s" % (len(reply), reply))
                return
            conn.sendall(HEAD + OPEN)
            time.sleep(PAUSE)
            self.sent.append(time.perf_counter())
            conn.sendall(TOKEN)
            time.sleep(PAUSE)
            conn.sendall(CLOSE)


def wait_for(path, needle, proc, limit=60):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise SystemExit(f"daemon ended early:\n{open(path).read()}")
        if needle in open(path).read():
            return
        time.sleep(0.05)
    raise SystemExit(f"no {needle!r} in the daemon log")


async def ours(moxel, rounds):
    fake = Fake()
    with tempfile.TemporaryDirectory() as tmp:
        ws_dir = os.path.join(tmp, "w")
        os.makedirs(ws_dir)
        log = os.path.join(tmp, "daemon.log")
        env = dict(os.environ, ANTHROPIC_API_KEY=KEY, MOXEL_HOME=os.path.join(tmp, "home"), NO_COLOR="1",
                   MOXEL_LOG="info")
        env.pop("OPENAI_API_KEY", None)
        with open(log, "w") as out:
            proc = subprocess.Popen([moxel, "daemon", "--workspace", ws_dir, "--python", sys.executable,
                                     "--base-url", f"http://127.0.0.1:{fake.port}", "--model", "claude-bench"],
                                    cwd=tmp, env=env, stdout=out, stderr=subprocess.STDOUT)
        try:
            wait_for(log, "daemon listening (UDS)", proc)
            wait_for(log, "agent provider validated", proc)
            samples = []
            sock = os.path.join(ws_dir, ".moxel", "daemon", "sock")
            async with websockets.unix_connect(sock, "ws://localhost/ws") as ws:
                await ws.send(json.dumps({"op": "subscribe"}))
                for i in range(rounds):
                    await ws.send(json.dumps({"op": "agent_run", "prompt": f"round {i}"}))
                    got = None
                    while True:
                        frame = json.loads(await ws.recv())
                        if frame.get("event") == "agent_token" and got is None:
                            got = time.perf_counter()
                        if frame.get("event") == "error":
                            # The last run's agent_turn can arrive before it
                            # has let go of the agent slot: ask again.
                            if frame.get("message") != "an agent run is already in flight":
                                raise SystemExit(f"agent_run refused: {frame}")
                            await asyncio.sleep(0.005)
                            await ws.send(json.dumps({"op": "agent_run", "prompt": f"round {i}"}))
                        if frame.get("event") == "journal_entry" and frame["entry"]["kind"]["type"] == "agent_turn":
                            break
                    samples.append(got - fake.sent[i])
            return samples
        finally:
            proc.terminate()
            proc.wait(timeout=30)



async def ref(rounds):
    server = socket.create_server(("127.0.0.1", 0))
    port = server.getsockname()[1]
    sent = []

    def write():
        conn, _ = server.accept()
        with conn:
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            for _ in range(rounds):
                conn.recv(1)  # the reader is ready for the next round
                time.sleep(PAUSE)
                sent.append(time.perf_counter())
                conn.sendall(TOKEN)

    threading.Thread(target=write, daemon=True).start()
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    samples = []
    for i in range(rounds):
        writer.write(b"n")
        await writer.drain()
        await reader.readexactly(len(TOKEN))
        samples.append(time.perf_counter() - sent[i])
    writer.close()
    return samples


def main():
    moxel = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    our = statistics.median(asyncio.run(ours(moxel, rounds))) * 1e6
    base = statistics.median(asyncio.run(ref(rounds))) * 1e6
    print(f"agent token_latency ours={our:.0f}us ref={base:.0f}us ratio={base / our:.2f} target=0.2", flush=True)


if __name__ == "__main__":
    main()
