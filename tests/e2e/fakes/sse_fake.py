"""A scripted fake of the model services' HTTP side (stdlib only).

Each request takes the next scripted reply for its path (or the shared
script) and gets it byte for byte: a status, headers, a delayed head, a body
of server-sent events cut into chosen chunks (1-byte pieces, or cuts inside a
"\\n\\n" or a multi-byte character), LF or CRLF framing, and an ending that
completes, drops the connection mid-body, or holds it open until the client
goes away. Every request is recorded with its headers in arrival order and
its raw body, and whether the client disconnected while it was being
answered.

Used in-process from pytest (FakeService) or standalone:

    python3 sse_fake.py --shapes anthropic --record rec.jsonl --port-file p

which serves the named stream shapes of shapes.py under /shape/<name>/...,
answers GET /_shapes with them, and appends one JSON line per request (and a
{"disconnected": index} line when a client goes away) to the record file.

A reply is a dict:
  status      int (200)
  headers     [[name, value], ...]; defaults to an event stream for events
  head_delay  seconds before the status line is sent
  events      list of ["event name", data] (data a JSON value, or a string
              sent as it is), {"data": value} for a block without event
              line, or {"raw": "text"} sent verbatim
  body        raw text instead of events (a JSON value is serialised)
  framing     "lf" (default) or "crlf"
  chunks      "whole", "blocks" (default for events), an int n (n-byte
              pieces) or a list of byte offsets to cut at
  chunk_delay seconds between chunks (0.005)
  end         "complete" (default), "drop" (close without ending the body)
              or "hold" (keep the connection open until the client leaves)
  hold_max    seconds a hold lasts at most (60)
"""

import argparse
import json
import os
import select
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

REASONS = {200: "OK", 400: "Bad Request", 401: "Unauthorized", 403: "Forbidden", 404: "Not Found",
           429: "Too Many Requests", 500: "Internal Server Error", 502: "Bad Gateway",
           503: "Service Unavailable", 529: "Site Overloaded"}


def render_events(reply):
    nl = "\r\n" if reply.get("framing") == "crlf" else "\n"
    blocks = []
    for ev in reply.get("events", []):
        if isinstance(ev, dict) and "raw" in ev:
            blocks.append(ev["raw"].encode("utf-8", "surrogateescape"))
            continue
        if isinstance(ev, dict):
            name, data = None, ev["data"]
        else:
            name, data = ev
        text = data if isinstance(data, str) else json.dumps(data, separators=(",", ":"), ensure_ascii=False)
        lines = ([f"event: {name}"] if name else []) + [f"data: {text}"]
        blocks.append((nl.join(lines) + nl + nl).encode())
    return blocks


def body_pieces(reply):
    """The body as the list of chunks to write."""
    if "body" in reply:
        body = reply["body"]
        if not isinstance(body, str):
            body = json.dumps(body, separators=(",", ":"))
        blocks = [body.encode()]
    else:
        blocks = render_events(reply)
    whole = b"".join(blocks)
    chunks = reply.get("chunks", "blocks" if "events" in reply else "whole")
    if chunks == "whole":
        return [whole] if whole else []
    if chunks == "blocks":
        return [b for b in blocks if b]
    if isinstance(chunks, int):
        return [whole[i:i + chunks] for i in range(0, len(whole), chunks)]
    cuts = [0] + sorted(c for c in chunks if 0 < c < len(whole)) + [len(whole)]
    return [whole[a:b] for a, b in zip(cuts, cuts[1:]) if b > a]


def client_gone(sock, wait):
    """True when the peer closed its side within `wait` seconds."""
    try:
        readable, _, _ = select.select([sock], [], [], wait)
        if not readable:
            return False
        return sock.recv(1, socket.MSG_PEEK) == b""
    except OSError:
        return True


class FakeService:
    """The fake, running on a thread of this process."""

    def __init__(self, script=None, routes=None, record_path=None):
        self.script = list(script or [])  # replies for any path, in order
        self.routes = routes or {}  # path prefix -> reply or list of replies
        self.requests = []
        self.record_path = record_path
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), self._handler_class())
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.server.shutdown()
        self.server.server_close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def add(self, *replies):
        with self.lock:
            self.script.extend(replies)

    def wait_requests(self, n, timeout=60):
        with self.changed:
            self.changed.wait_for(lambda: len(self.requests) >= n, timeout)
            return list(self.requests)

    def wait_disconnect(self, index, timeout=60):
        with self.changed:
            return self.changed.wait_for(lambda: self.requests[index].get("disconnected"), timeout)

    def _next_reply(self, path):
        with self.lock:
            for prefix, reply in self.routes.items():
                if path.startswith(prefix):
                    if isinstance(reply, list):
                        return reply.pop(0) if len(reply) > 1 else reply[0]
                    return reply
            if self.script:
                return self.script.pop(0) if len(self.script) > 1 else self.script[0]
        return {"status": 500, "body": "no scripted reply"}

    def _record(self, entry):
        with self.changed:
            entry["index"] = len(self.requests)
            self.requests.append(entry)
            self.changed.notify_all()
            self._append_record(entry)
        return entry

    def _mark_disconnected(self, entry):
        with self.changed:
            entry["disconnected"] = True
            self.changed.notify_all()
            self._append_record({"disconnected": entry["index"]})

    def _append_record(self, obj):
        if self.record_path:
            with open(self.record_path, "a") as f:
                f.write(json.dumps(obj) + "\n")

    def _handler_class(service):
        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                if self.path == "/_shapes":
                    body = json.dumps(getattr(service, "shapes", {})).encode()
                    self._raw(200, [["content-type", "application/json"]], body)
                    return
                self._serve(b"")

            def do_POST(self):
                length = int(self.headers.get("content-length", "0"))
                self._serve(self.rfile.read(length) if length else b"")

            def _raw(self, status, headers, body):
                head = f"HTTP/1.1 {status} {REASONS.get(status, 'Whatever')}\r\n"
                for name, value in headers:
                    head += f"{name}: {value}\r\n"
                head += f"content-length: {len(body)}\r\n\r\n"
                self.wfile.write(head.encode() + body)

            def _serve(self, body):
                entry = service._record({
                    "method": self.command,
                    "path": self.path,
                    "headers": [[k, v] for k, v in self.headers.items()],
                    "body": body.decode("utf-8", "replace"),
                })
                reply = service._next_reply(self.path)
                sock = self.connection
                delay = reply.get("head_delay", 0)
                if delay and client_gone(sock, delay):
                    service._mark_disconnected(entry)
                    self.close_connection = True
                    return
                status = reply.get("status", 200)
                streaming = "events" in reply or reply.get("end", "complete") != "complete" \
                    or reply.get("chunks", "whole") != "whole"
                headers = reply.get("headers")
                if headers is None:
                    ctype = "text/event-stream" if "events" in reply else "application/json"
                    headers = [["content-type", ctype]]
                pieces = body_pieces(reply)
                try:
                    if not streaming:
                        self._raw(status, headers, b"".join(pieces))
                        return
                    head = f"HTTP/1.1 {status} {REASONS.get(status, 'Whatever')}\r\n"
                    for name, value in headers:
                        head += f"{name}: {value}\r\n"
                    head += "transfer-encoding: chunked\r\n\r\n"
                    self.wfile.write(head.encode())
                    gap = reply.get("chunk_delay", 0.005)
                    for i, piece in enumerate(pieces):
                        if i and gap and client_gone(sock, gap):
                            raise ConnectionResetError
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                    end = reply.get("end", "complete")
                    if end == "complete":
                        self.wfile.write(b"0\r\n\r\n")
                        return
                    if end == "hold":
                        deadline = time.monotonic() + reply.get("hold_max", 60)
                        while time.monotonic() < deadline:
                            if client_gone(sock, 0.05):
                                raise ConnectionResetError
                    self.close_connection = True
                    sock.shutdown(socket.SHUT_RDWR)
                except (BrokenPipeError, ConnectionResetError, OSError):
                    service._mark_disconnected(entry)
                    self.close_connection = True

        return Handler


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--script", help="JSON file: a list of replies for any path")
    ap.add_argument("--shapes", help="serve the stream shapes of this service from shapes.py")
    ap.add_argument("--routes", help="JSON file: path prefix -> reply or list of replies taken in turn")
    ap.add_argument("--record", help="append one JSON line per request to this file")
    ap.add_argument("--port-file", help="write the port here once listening")
    ap.add_argument("--dump-shapes", help="write the served shapes here as JSON")
    args = ap.parse_args()
    script = json.load(open(args.script)) if args.script else []
    routes = {}
    shapes = {}
    if args.shapes:
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import shapes as shape_module
        served = shape_module.SHAPES[args.shapes]
        routes = {f"/shape/{name}/": s["reply"] for name, s in served.items()}
        # Clients need only what to expect of each shape.
        shapes = {name: {"expect": s["expect"], "sdk": s["sdk"]} for name, s in served.items()}
    if args.routes:
        routes.update(json.load(open(args.routes)))
    service = FakeService(script, routes, args.record)
    service.shapes = shapes
    service.start()
    if args.dump_shapes:
        with open(args.dump_shapes, "w") as f:
            json.dump(shapes, f)
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(str(service.port))
        os.replace(tmp, args.port_file)
    print(f"listening on {service.url}", flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
