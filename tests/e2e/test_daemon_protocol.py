"""The client protocol against one real daemon: first frames, replies,
subscriptions, bad frames and a fuzz run, and the HTTP server by raw socket."""

import asyncio
import json
import random
import re
import socket
import time

import pytest

from daemon_harness import SANITIZED, Daemon, run

PROVIDER_STATUS = '{"event":"agent_provider_status","configured":false,"ok":false,"model":""}'
ALL_OPS = ("one of `hello`, `subscribe`, `append`, `ping`, `status`, `cell_run`, `cell_cancel`, `script_cancel`, "
           "`agent_run`, `agent_cancel`, `approve_permission`, `approve_plan`, `edit_plan`, `set_autonomy`")


@pytest.fixture(scope="module")
def daemon(moxel_bin, tmp_path_factory):
    d = Daemon(moxel_bin, tmp_path_factory.mktemp("protocol")).start()
    yield d
    d.kill()


def intent(text):
    return {"op": "append", "entry": {"type": "user_intent", "text": text}}


# ---- Connecting -------------------------------------------------------------


def test_first_frame_welcome_status_and_shared_connection_numbers(daemon):
    async def body():
        first_id = len(re.findall(r"client\{id=", "\n".join(daemon.lines)))
        clients = []
        for transport in ("uds", "tcp", "uds", "tcp"):
            c = await daemon.client(transport, first=False)
            assert await c.recv_text() == PROVIDER_STATUS
            clients.append((transport, c))
        uds, tcp = clients[0][1], clients[1][1]

        for c in (uds, tcp):
            welcome = await c.request({"op": "hello", "client": "e2e"})
            assert welcome == {"event": "welcome", "session_id": daemon.session_dirs()[0].name,
                               "pid": daemon.proc.pid, "version": "0.0.1"}
            assert list(welcome) == ["event", "session_id", "pid", "version"]

        before = await uds.request({"op": "status"})
        assert list(before) == ["event", "pid", "session_id", "uptime_ms", "clients", "entries_in_session"]
        assert before["pid"] == daemon.proc.pid
        assert before["session_id"] == daemon.session_dirs()[0].name
        assert before["clients"] == 0  # nobody has subscribed yet
        await tcp.send(intent("counted"))
        await tcp.subscribe()
        await asyncio.sleep(0.01)
        after = await uds.request({"op": "status"})
        assert after["clients"] == 1
        assert after["entries_in_session"] == len(daemon.journal()) == 1
        assert after["uptime_ms"] >= before["uptime_ms"] >= 0

        # One counter numbers the connections of both listeners, in order.
        for n, (transport, _) in enumerate(clients):
            line = daemon.wait_for(rf"client\{{id={first_id + n} transport={transport}[ }}].*connected")
            assert line

    run(body())


# ---- Subscriptions ----------------------------------------------------------


def test_subscribe_replays_then_follows(daemon):
    async def body():
        writer = await daemon.client()
        # Frames of every length form: 7 bits, 16 bits and 64 bits.
        texts = ("a", "b" * 300, "c" * 70_000)
        for text in texts:
            await writer.send(intent(text))
        await writer.ping()  # the appends are done
        journal = daemon.journal()
        ids = [e["id"] for e in journal]

        reader = await daemon.client("tcp")
        entries, subscribed = await reader.subscribe()
        assert entries == journal
        assert subscribed == {"event": "subscribed", "replayed": len(journal)}

        entries, subscribed = await reader.subscribe(ids[-3])
        assert [e["kind"]["text"] for e in entries] == list(texts[1:])
        assert subscribed == {"event": "subscribed", "from": ids[-3], "replayed": 2}
        entries, subscribed = await reader.subscribe(ids[-1])
        assert entries == [] and subscribed == {"event": "subscribed", "from": ids[-1], "replayed": 0}

        # An unknown id is refused and the subscription before it stays.
        assert await reader.request({"op": "subscribe", "from": "nope"}) == {
            "event": "error", "message": "unknown entry id: nope", "op": "subscribe"}
        await writer.send(intent("after"))
        [event] = await reader.until(lambda e: e["event"] == "journal_entry")
        assert event["entry"]["kind"] == {"type": "user_intent", "text": "after"}
        # Delivered once, though the connection subscribed three times.
        assert (await reader.ping()) == [{"event": "pong"}]

    run(body())


def test_live_events_reach_everyone_journal_entries_only_subscribers(daemon):
    async def body():
        quiet = await daemon.client()
        follower = await daemon.client("tcp")
        await follower.subscribe()
        for level in ("l3", "L2"):
            await follower.send({"op": "set_autonomy", "level": level})
        live = [{"event": "autonomy_changed", "level": "L3"}, {"event": "autonomy_changed", "level": "L2"}]
        got = await follower.until(lambda e: e == live[1])
        # Each change is journalled before it is announced.
        assert got == [
            {"event": "journal_entry", "entry": {**got[0]["entry"],
                                                 "kind": {"type": "autonomy_changed", "from": "L2", "to": "L3"}}},
            live[0],
            {"event": "journal_entry", "entry": {**got[2]["entry"],
                                                 "kind": {"type": "autonomy_changed", "from": "L3", "to": "L2"}}},
            live[1]]
        # The connection that never subscribed gets the live events only.
        assert await quiet.ping() == live + [{"event": "pong"}]
        # A level that is already in force changes nothing and answers nothing.
        await follower.send({"op": "set_autonomy", "level": "l2"})
        assert await follower.ping() == [{"event": "pong"}]
        assert await quiet.ping() == [{"event": "pong"}]

    run(body())


def test_appends_racing_subscribes_give_no_duplicate_and_no_gap(daemon):
    """Entries appended while a subscription reads the journal reach it exactly once."""

    async def body():
        writer = await daemon.client()
        readers = [await daemon.client(t) for t in ("uds", "tcp", "uds", "tcp")]
        seen = {id(r): [] for r in readers}

        async def follow(reader, delay):
            await asyncio.sleep(delay)
            entries, subscribed = await reader.subscribe()
            got = [e["id"] for e in entries]
            while not got or got[-1] != last_id[0]:
                e = await reader.recv(30)
                if e["event"] == "journal_entry":
                    got.append(e["entry"]["id"])
                    if e["entry"]["kind"].get("text") == "race 399":
                        last_id[0] = e["entry"]["id"]
                        break
            seen[id(reader)] = got

        last_id = [None]
        followers = [asyncio.create_task(follow(r, 0.002 * n)) for n, r in enumerate(readers)]
        for n in range(400):
            await writer.send(intent(f"race {n}"))
        await writer.ping()
        await asyncio.gather(*followers)
        journal_ids = [e["id"] for e in daemon.journal()]
        for r in readers:
            assert len(set(seen[id(r)])) == len(seen[id(r)])
            assert seen[id(r)] == journal_ids

    run(body())


# ---- Bad frames -------------------------------------------------------------

BAD_FRAMES = [
    # (frame, error message, or a compiled pattern where the Parts leave the wording open)
    ("{}", re.compile(r"invalid op: .+")),
    ('{"op":"nope"}', f"invalid op: unknown variant `nope`, expected {ALL_OPS} at line 1 column 12"),
    ('{"op":"cell_run"}', "invalid op: missing field `code`"),
    ('{"op":"cell_run","code":"a","code":"b"}', "invalid op: duplicate field `code`"),
    ('{"op":"cell_run","code":"1+1","language":null}', "invalid op: invalid type: null, expected a string"),
    ('{"op":"approve_plan","request_id":"R","action":"maybe"}',
     "invalid op: unknown variant `maybe`, expected `approve` or `deny`"),
    ('["ping",1]', re.compile(r"invalid op: invalid length 1, expected .+")),
    ('{"op":"ping"} x', re.compile(r"invalid op: trailing characters at line \d+ column \d+")),
    ("not json", re.compile(r"invalid op: .+ at line 1 column \d+")),
    (b"\x00binary", "binary frames are not supported"),
]

BAD_OPS = [
    # Well-formed operations the dispatcher refuses, with the operation named.
    ({"op": "cell_run", "cell_id": "a\nb", "code": "1"}, "invalid cell id: line breaks are not allowed", "cell_run"),
    ({"op": "cell_run", "cell_id": "a\rb", "code": "1"}, "invalid cell id: line breaks are not allowed", "cell_run"),
    ({"op": "set_autonomy", "level": "L4"}, "invalid autonomy level: L4", "set_autonomy"),
    ({"op": "agent_run", "prompt": "hi"}, "agent disabled: no provider configured", "agent_run"),
]


def test_bad_frames_get_one_error_and_the_connection_goes_on(daemon):
    async def body():
        c = await daemon.client("tcp")
        for frame, message in BAD_FRAMES:
            error = await c.request(frame)
            assert list(error) == ["event", "message"], frame
            if isinstance(message, str):
                assert error["message"] == message
            else:
                assert message.fullmatch(error["message"]), (frame, error)
            assert await c.ping() == [{"event": "pong"}]
        for op, message, name in BAD_OPS:
            assert await c.request(op) == {"event": "error", "message": message, "op": name}
            assert await c.ping() == [{"event": "pong"}]
        # A WebSocket ping is answered with its own payload.
        pong = await c.ws.ping(b"abc")
        await asyncio.wait_for(pong, 5)
        # Answers and cancels that find nothing pending get no reply at all.
        for op in ({"op": "approve_permission", "request_id": "R", "decision": "deny"},
                   {"op": "approve_plan", "request_id": "R", "action": "approve"},
                   {"op": "edit_plan", "request_id": "R", "content": "# Plan"},
                   {"op": "agent_cancel"}, {"op": "script_cancel"}):
            await c.send(op)
        assert await c.ping() == [{"event": "pong"}]

    run(body())


def malformed_frames(rng, count):
    """Frames no decoder accepts: random text, cut JSON, deep nesting, wrong types, huge strings."""
    valid = ['{"op":"cell_run","cell_id":"c","language":"python","code":"print(1)"}',
             '{"op":"approve_permission","request_id":"R","decision":"allow_once"}',
             '{"op":"append","entry":{"type":"user_intent","text":"t"}}',
             '{"op":"subscribe","from":"01ARZ3NDEKTSV4RRFFQ69G5FAV"}']
    wrong_types = ['{"op":5}', '{"op":["ping"]}', '{"op":"hello","client":{}}', '{"op":"cell_run","code":5}',
                   '{"op":"append","entry":"user_intent"}', '{"op":"set_autonomy","level":null}', '[]', '7',
                   'null', '"ping"', '{"op":"status","op":"ping"}', '{"op":"edit_plan","request_id":1}']
    big = "x" * (1 << 20)
    for n in range(count):
        kind = n % 5
        if kind == 0:
            # Random bytes, read as Latin-1 so that any byte makes a valid text frame.
            frame = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 64))).decode("latin-1")
            if frame.strip() and frame.lstrip()[0] in "[{":
                frame = "}" + frame
        elif kind == 1:
            v = rng.choice(valid)
            frame = v[:rng.randrange(1, len(v) - 1)]
        elif kind == 2:
            depth = rng.choice([128, 129, 500])
            frame = '{"op":"ping","x":' + "[" * (depth - 1) + "]" * (depth - 1) + "}"
        elif kind == 3:
            frame = rng.choice(wrong_types)
        else:
            # Every 100th frame carries a string of 1 MB.
            body = big if n % 100 == 4 else "y" * rng.randrange(1, 4096)
            frame = rng.choice(['{"op":"agent_run","prompt":"%s","prompt":"p"}',
                                '{"op":"nope","code":"%s"}', '{"op":"hello","client":"%s'])
            frame = frame % body
        yield frame


def test_fuzz_of_malformed_frames(daemon):
    rng = random.Random(20261214)
    frames = list(malformed_frames(rng, 10_000))

    async def body():
        c = await daemon.client("uds")
        assert await c.ping() == [{"event": "pong"}]
        rss_before = daemon.rss_kb()
        batch = 250
        for start in range(0, len(frames), batch):
            chunk = frames[start:start + batch]
            for frame in chunk:
                await c.send(frame)
            for frame in chunk:
                error = json.loads(await c.recv_text(30))
                assert error["event"] == "error" and "op" not in error, (frame[:200], error)
                assert error["message"].startswith("invalid op: "), (frame[:200], error)
        assert await c.ping() == [{"event": "pong"}]
        grown = daemon.rss_kb() - rss_before
        assert SANITIZED or grown < 10 * 1024, f"RSS grew by {grown} KiB"

    run(body(), timeout=120)
    assert daemon.proc.poll() is None


# ---- HTTP by raw socket -----------------------------------------------------

RFC_KEY = "dGhlIHNhbXBsZSBub25jZQ=="
RFC_ACCEPT = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="


def exchange(port, request, timeout=30):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request.encode())
        out = b""
        while chunk := s.recv(65536):
            out += chunk
    return out


def text_reply(status, reason, body):
    return (f"HTTP/1.1 {status} {reason}\r\nContent-Type: text/plain; charset=utf-8\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n{body}").encode()


def ws_frame(text):
    """One masked text frame from a client."""
    payload = text.encode()
    mask = bytes([1, 2, 3, 4])
    n = len(payload)
    head = bytes([0x81]) + (bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + n.to_bytes(2, "big"))
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def read_ws_frame(s):
    def exact(n):
        buf = b""
        while len(buf) < n:
            chunk = s.recv(n - len(buf))
            assert chunk, "connection closed inside a frame"
            buf += chunk
        return buf

    b0, b1 = exact(2)
    n = b1 & 0x7F
    if n == 126:
        n = int.from_bytes(exact(2), "big")
    elif n == 127:
        n = int.from_bytes(exact(8), "big")
    assert b1 & 0x80 == 0, "server frames are not masked"
    return b0 & 0x0F, exact(n)


def test_http_rows_end_to_end(daemon):
    port = daemon.port
    silent = socket.create_connection(("127.0.0.1", port))
    silent_since = time.monotonic()

    # The page's address carries the token (without it, see test_daemon_access).
    root = exchange(port, f"GET /?token={daemon.token} HTTP/1.1\r\nHost: x\r\n\r\n")
    head, body = root.split(b"\r\n\r\n", 1)
    assert head.split(b"\r\n") == [b"HTTP/1.1 200 OK", b"Content-Type: text/html; charset=utf-8",
                                     f"Content-Length: {len(body)}".encode(), b"Cache-Control: no-store",
                                     b"Connection: close"]
    assert exchange(port, f"GET /index.html?token={daemon.token} HTTP/1.1\r\n\r\n") == root
    assert exchange(port, "POST /ws HTTP/1.1\r\n\r\n") == text_reply(405, "Method Not Allowed",
                                                                       "only GET supported")
    assert exchange(port, "GET /nope HTTP/1.1\r\n\r\n") == text_reply(404, "Not Found", "not found")
    ws = f"/ws?token={daemon.token}"
    assert exchange(port, f"GET {ws} HTTP/1.1\r\n\r\n") == text_reply(400, "Bad Request",
                                                                        "missing Sec-WebSocket-Key")
    forbidden = exchange(port, f"GET {ws} HTTP/1.1\r\nSec-WebSocket-Key: {RFC_KEY}\r\n"
                               "Origin: https://example.com\r\n\r\n")
    assert forbidden.startswith(b"HTTP/1.1 403 Forbidden\r\n")
    for target in ("/ws", "/ws?token=" + "0" * 64, "/ws?token="):
        refused = exchange(port, f"GET {target} HTTP/1.1\r\nSec-WebSocket-Key: {RFC_KEY}\r\n\r\n")
        assert refused == text_reply(403, "Forbidden", "missing or invalid token"), target

    # An upgrade from the viewer's own origin, then the session protocol.
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(f"GET {ws} HTTP/1.1\r\nSEC-WEBSOCKET-KEY: {RFC_KEY}\r\n"
                  f"Origin: http://localhost:{port}\r\n\r\n".encode())
        expected = (f"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    f"Sec-WebSocket-Accept: {RFC_ACCEPT}\r\n\r\n").encode()
        got = b""
        while len(got) < len(expected):
            got += s.recv(len(expected) - len(got))
        assert got == expected
        assert read_ws_frame(s) == (1, PROVIDER_STATUS.encode())
        s.sendall(ws_frame('{"op":"ping"}'))
        assert read_ws_frame(s) == (1, b'{"event":"pong"}')

    # The silent client is dropped without a reply once its 10 seconds are up.
    silent.settimeout(60)
    assert silent.recv(1) == b""
    waited = time.monotonic() - silent_since
    silent.close()
    assert 9.5 <= waited < 40
    daemon.wait_for("tcp task ended with error error=timed out reading request head")
