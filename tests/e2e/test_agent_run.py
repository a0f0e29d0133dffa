"""Agent runs in the real daemon against the fake Anthropic messages service:
what the run journals, the live events of its model calls, the turn budget,
the repetition guard, retries with back-off, and cancels."""

import asyncio
import json
import os
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "fakes"))
from sse_fake import FakeService  # noqa: E402
from shapes import (A_PROBE_OK as PROBE, a_json, a_stop, a_text_reply as text_reply,  # noqa: E402
                    a_tool_reply as tool_reply, a_tool_start)

from daemon_process import DaemonProcess, connect, frames_until, subscribe_and_run  # noqa: E402

KEY = "sk-ant-e2e-agent-0123456789"
MODEL = "claude-e2e"
OPENING = "You are moxel, an autonomous data-science assistant that operates inside a stateful Python session."
UNKNOWN = '<tool_error type="bad-input" message="unknown tool: frobnicate"/>'


# ---- Daemon and client ------------------------------------------------------

def start(moxel_bin, tmp_path, home, fake, config=None, env=None):
    if config is not None:
        (home / "config.json").write_text(json.dumps(config))
    base = {"ANTHROPIC_API_KEY": KEY, "OPENAI_API_KEY": None, "MOXEL_LOG": "info"}
    base.update(env or {})
    args = ("--base-url", fake.url, "--model", MODEL) if fake else ()
    d = DaemonProcess(moxel_bin, tmp_path / "w", home, env=base, args=args).ready()
    if fake:
        assert d.wait_line("agent provider validated") is not None
    return d


def one_run(moxel_bin, tmp_path, home, script, prompt, **start_kw):
    """One agent run on a daemon whose fake service answers with `script`;
    the run's frames, the fake and the daemon, both stopped."""
    with FakeService(script) as fake:
        d = start(moxel_bin, tmp_path, home, fake, **start_kw)
        try:
            r = asyncio.run(agent_run(d, prompt))
        finally:
            d.stop()
    return r, fake, d


class Run:
    """The frames one client saw during one agent run."""

    def __init__(self, frames):
        self.frames = frames

    def events(self, name):
        return [f for f in self.frames if f.get("event") == name]

    @property
    def entries(self):
        return [f["entry"]["kind"] for f in self.events("journal_entry")]

    def kinds(self):
        return [k["type"] for k in self.entries]

    def of(self, kind):
        return [k for k in self.entries if k["type"] == kind]

    @property
    def turn(self):
        [t] = self.of("agent_turn")
        return t


BUSY = "an agent run is already in flight"


async def agent_run(daemon, prompt, on_frame=None, timeout=90):
    """Sends one agent_run and reads until its agent_turn entry (or an error
    frame). `on_frame` may answer a frame with an operation to send.

    The previous run journals its agent_turn just before it lets go of the
    agent slot, so a run asked for right after one may be refused as busy:
    it is asked for again."""
    frames = []
    async with connect(daemon) as ws:
        await subscribe_and_run(ws, prompt)

        async def loop():
            while True:
                f = json.loads(await ws.recv())
                f["_at"] = time.monotonic()
                admitted = any(x.get("event") == "journal_entry" for x in frames)
                if f.get("event") == "error" and f.get("message") == BUSY and not admitted:
                    await asyncio.sleep(0.05)
                    await ws.send(json.dumps({"op": "agent_run", "prompt": prompt}))
                    continue
                frames.append(f)
                reply = on_frame(f) if on_frame else None
                for op in ([reply] if isinstance(reply, dict) else reply or []):
                    await ws.send(json.dumps(op))
                if f.get("event") == "error":
                    return
                if f.get("event") == "journal_entry" and f["entry"]["kind"]["type"] == "agent_turn":
                    return
        await asyncio.wait_for(loop(), timeout)
    return Run(frames)


def strip_at(frame):
    return {k: v for k, v in frame.items() if k != "_at"}


def body(req):
    return json.loads(req["body"])


# ---- Answers ----------------------------------------------------------------

def test_text_answers_and_admission(moxel_bin, tmp_path, home):
    script = [PROBE, text_reply("  Hello", " world\n"), text_reply(" \n\t "),
              text_reply("slow", end="hold"), text_reply("after")]
    with FakeService(script) as fake:
        d = start(moxel_bin, tmp_path, home, fake)
        try:
            r = asyncio.run(agent_run(d, "say hello"))
            assert r.kinds() == ["user_intent", "agent_text", "agent_turn"]
            assert r.of("user_intent") == [{"type": "user_intent", "text": "say hello"}]
            assert r.of("agent_text") == [{"type": "agent_text", "text": "  Hello world\n"}]
            turn = r.turn
            assert list(turn) == ["type", "model", "input_tokens", "output_tokens", "duration_ms", "stop_reason"]
            assert turn | {"duration_ms": 0} == {"type": "agent_turn", "model": MODEL, "input_tokens": 12,
                                                 "output_tokens": 5, "duration_ms": 0, "stop_reason": "end_turn"}
            assert [strip_at(f) for f in r.events("agent_token")] == [
                {"event": "agent_token", "delta": "  Hello"}, {"event": "agent_token", "delta": " world\n"}]
            # The built-in prompt goes out as the system text.
            [request] = r.events("agent_provider_request")
            assert request["turn"] == 1 and request["attempt"] == 1 and request["model"] == MODEL
            assert request["system"].startswith(OPENING + "\n")
            assert body(fake.requests[1])["system"] == request["system"]
            [response] = r.events("agent_provider_response")
            assert strip_at(response) | {"duration_ms": 0} == {
                "event": "agent_provider_response", "turn": 1, "attempt": 1, "duration_ms": 0,
                "text": "  Hello world\n", "tool_uses": [], "input_tokens": 12, "output_tokens": 5,
                "stop_reason": "end_turn"}

            blank = asyncio.run(agent_run(d, "again"))
            assert blank.kinds() == ["user_intent", "agent_turn"]

            # One run at a time; the flag is cleared when the run ends.
            async def two_at_once():
                async with connect(d) as other:
                    held = asyncio.ensure_future(agent_run(d, "slow one"))
                    await asyncio.to_thread(fake.wait_requests, 4)
                    await other.send(json.dumps({"op": "agent_run", "prompt": "second"}))
                    refused = await frames_until(other, lambda f: f.get("event") == "error")
                    await other.send(json.dumps({"op": "agent_cancel"}))
                    return refused, await held
            refused, held = asyncio.run(two_at_once())
            assert refused == {"event": "error", "message": BUSY, "op": "agent_run"}
            assert held.turn["stop_reason"] == "cancelled"
            assert asyncio.run(agent_run(d, "next")).of("agent_text") == [{"type": "agent_text", "text": "after"}]
        finally:
            d.stop()
    assert KEY not in d.log_text()


def test_without_provider_the_agent_is_disabled(moxel_bin, tmp_path, home):
    d = start(moxel_bin, tmp_path, home, None, env={"ANTHROPIC_API_KEY": None})
    try:
        r = asyncio.run(agent_run(d, "hello"))
        assert [strip_at(f) for f in r.events("error")] == [
            {"event": "error", "message": "agent disabled: no provider configured", "op": "agent_run"}]
    finally:
        d.stop()


def test_only_the_last_tool_call_runs(moxel_bin, tmp_path, home):
    script = [PROBE, tool_reply(("t1", "frobnicate", {"first": True}), ("t2", "frobnicate", {})),
              text_reply("ok")]
    r, fake, _ = one_run(moxel_bin, tmp_path, home, script, "use a tool")
    assert r.kinds() == ["user_intent", "tool_call", "agent_text", "agent_turn"]
    assert r.of("tool_call") == [{"type": "tool_call", "tool": "frobnicate", "args": {},
                                  "result": {"error": UNKNOWN}}]
    assert r.turn["tool_calls"] == 1 and r.turn["tool_errors"] == 1
    first = r.events("agent_provider_response")[0]
    assert first["tool_uses"] == [{"id": "t1", "input": {"first": True}, "name": "frobnicate"},
                                  {"id": "t2", "input": {}, "name": "frobnicate"}]
    # The second call sees the tool's reply, rendered from the journal.
    assert "unknown tool: frobnicate" in fake.requests[2]["body"]


# ---- Turn budget and repetition guard ----------------------------------------

def test_budget_resets_once_then_runs_out(moxel_bin, tmp_path, home):
    script = [PROBE] + [tool_reply((f"t{i}", "frobnicate", {"n": i})) for i in range(4)] + [text_reply("never")]
    r, fake, _ = one_run(moxel_bin, tmp_path, home, script, "loop",
                         config={"agent": {"max_iterations": 2, "max_resets": 1}})
    assert len(fake.requests) == 5  # the probe and exactly four model calls
    assert r.kinds() == ["user_intent", "tool_call", "tool_call", "turn_budget_reset", "user_intent", "tool_call",
                         "tool_call", "turn_budget_exhausted", "agent_turn"]
    assert r.of("turn_budget_reset") == [{"type": "turn_budget_reset", "iterations_used": 2, "resets_remaining": 0}]
    assert r.of("user_intent")[1]["text"] == (
        "[turn budget exhausted at 2 tool calls; 0 resets remaining. Review the plan, summarize what you've done, "
        "and either finish the current step or stop. If you need more space, prefer plan/finish over continued "
        "exploration.]")
    assert r.of("turn_budget_exhausted") == [
        {"type": "turn_budget_exhausted", "total_iterations": 4, "resets_used": 1}]
    assert [f["turn"] for f in r.events("agent_provider_request")] == [1, 2, 1, 2]
    assert [strip_at(f) for f in r.events("agent_turn_budget_reset")] == [
        {"event": "agent_turn_budget_reset", "iterations_used": 2, "resets_remaining": 0}]
    assert [strip_at(f) for f in r.events("agent_turn_budget_exhausted")] == [
        {"event": "agent_turn_budget_exhausted", "total_iterations": 4, "resets_used": 1}]
    assert r.turn["tool_calls"] == 4 and r.turn["tool_errors"] == 4


def test_zero_iterations_make_no_model_call(moxel_bin, tmp_path, home):
    r, fake, _ = one_run(moxel_bin, tmp_path, home, [PROBE], "nothing", config={"agent": {"max_iterations": 0}})
    assert len(fake.requests) == 1
    assert r.kinds() == ["user_intent"] + ["turn_budget_reset", "user_intent"] * 3 + [
        "turn_budget_exhausted", "agent_turn"]
    assert [k["resets_remaining"] for k in r.of("turn_budget_reset")] == [2, 1, 0]
    assert r.of("turn_budget_exhausted")[0]["total_iterations"] == 0
    assert list(r.turn) == ["type", "model", "duration_ms"]


@pytest.mark.parametrize("inputs,doom,nudge_start", [
    ([{}] * 5, {"tool": "frobnicate", "repeats": 5, "key": "frobnicate::{}::error"},
     "[repetition guard: 5 consecutive calls with the same outcome (error) for `frobnicate::{}::error`. Stop "
     "retrying \u2014 change strategy"),
    ([{"a": 1}, {"b": 1}, {"a": 1}, {"b": 1}], {"tool": "frobnicate", "repeats": 4, "key": 'frobnicate::{"b":1}::error'},
     '[repetition guard: detected a length-2 cycle of repeating tool outcomes (latest: `frobnicate::{"b":1}::error`). '
     "You're alternating"),
], ids=["streak", "cycle"])
def test_repetition_guard(moxel_bin, tmp_path, home, inputs, doom, nudge_start):
    script = [PROBE] + [tool_reply((f"t{i}", "frobnicate", x)) for i, x in enumerate(inputs)] + [text_reply("stop")]
    r, _, _ = one_run(moxel_bin, tmp_path, home, script, "repeat")
    kinds = r.kinds()
    assert kinds[len(inputs) + 1:] == ["doom_loop", "user_intent", "agent_text", "agent_turn"]
    assert r.of("doom_loop") == [{"type": "doom_loop", **doom}]
    assert r.of("user_intent")[-1]["text"].startswith(nudge_start)


# ---- Retries ----------------------------------------------------------------

def test_rate_limits_are_retried_with_back_off(moxel_bin, tmp_path, home):
    limited = {"status": 429, "body": '{"type":"error","error":{"type":"rate_limit_error"}}'}
    r, _, d = one_run(moxel_bin, tmp_path, home, [PROBE, limited, limited, limited, text_reply("finally")], "go")
    requests = r.events("agent_provider_request")
    responses = r.events("agent_provider_response")
    assert [(f["turn"], f["attempt"]) for f in requests] == [(1, 1), (1, 2), (1, 3), (1, 4)]
    assert [(f["turn"], f["attempt"]) for f in responses] == [(1, 1), (1, 2), (1, 3), (1, 4)]
    assert responses[0]["error"] == ('transient provider error: HTTP 429 Too Many Requests: '
                                     '{"type":"error","error":{"type":"rate_limit_error"}}')
    assert "error" not in responses[3]
    gaps = [requests[i + 1]["_at"] - responses[i]["_at"] for i in range(3)]
    for gap, pause in zip(gaps, [0.5, 1.0, 2.0]):
        assert pause - 0.05 <= gap <= pause + 10, gaps
    assert r.kinds() == ["user_intent", "agent_text", "agent_turn"]
    assert "transient provider error; backing off attempt=1 delay=500ms" in d.log_text()


def test_server_errors_give_up_after_four_attempts(moxel_bin, tmp_path, home):
    # 511 bytes of ASCII, then a 2-byte character across the 512-byte cut.
    long_body = "x" * 511 + "\u00e9" + "tail"
    r, fake, _ = one_run(moxel_bin, tmp_path, home, [PROBE, {"status": 500, "body": long_body}], "go")
    assert len(fake.requests) == 5
    message = "transient provider error: HTTP 500 Internal Server Error: " + "x" * 511
    assert r.of("error") == [{"type": "error", "message": "provider error: " + message, "source": "agent"}]
    assert [f["attempt"] for f in r.events("agent_provider_response")] == [1, 2, 3, 4]
    assert r.events("agent_provider_response")[3]["error"] == message
    assert "stop_reason" not in r.turn


def test_a_refused_request_is_not_retried(moxel_bin, tmp_path, home):
    r, fake, _ = one_run(moxel_bin, tmp_path, home,
                         [PROBE, {"status": 400, "body": "bad request"}, text_reply("never")], "go")
    assert len(fake.requests) == 2
    assert r.of("error") == [{"type": "error", "source": "agent",
                              "message": "provider error: permanent provider error: HTTP 400 Bad Request: bad request"}]
    assert len(r.events("agent_provider_request")) == 1


def test_a_refusal_that_echoes_the_key_does_not_spread_it(moxel_bin, tmp_path, home):
    echo = f"refused x-api-key {KEY} (Authorization: Bearer {KEY})"
    r, fake, d = one_run(moxel_bin, tmp_path, home, [PROBE, {"status": 401, "body": echo}], "go")
    assert r.of("error") == [{"type": "error", "source": "agent", "message":
                              "provider error: permanent provider error: HTTP 401 Unauthorized: refused x-api-key "
                              "[redacted] (Authorization: Bearer [redacted])"}]
    [session] = d.session_dirs()
    for where, text in [("frames", json.dumps(r.frames)), ("log", d.log_text()), ("stderr", d.stderr.decode()),
                        ("journal", (session / "journal.jsonl").read_text())]:
        assert KEY not in text, where


def test_a_dropped_attempt_leaves_only_the_full_answer(moxel_bin, tmp_path, home):
    # The first attempt streams text and a tool call, then the connection
    # drops; the retry answers in full.
    dropped = {"events": text_reply("partial ")["events"][:3] + [
        a_tool_start(1, "t9", "frobnicate"), a_json(1, "{}"), a_stop(1)], "end": "drop"}
    r, _, _ = one_run(moxel_bin, tmp_path, home, [PROBE, dropped, text_reply("full answer")], "go")
    assert r.kinds() == ["user_intent", "agent_text", "agent_turn"]
    assert r.of("agent_text") == [{"type": "agent_text", "text": "full answer"}]
    first, second = r.events("agent_provider_response")
    assert first["text"] == "partial " and first["tool_uses"] == [{"id": "t9", "input": {}, "name": "frobnicate"}]
    assert first["error"].startswith("transient provider error: ")
    assert second["text"] == "full answer"
    assert "tool_calls" not in r.turn


# ---- Cancels ------------------------------------------------------------------

def cancel_on(pred):
    sent = []

    def on_frame(f):
        if not sent and pred(f):
            sent.append(f)
            return {"op": "agent_cancel"}
        return None
    return on_frame


def test_cancel_mid_stream(moxel_bin, tmp_path, home):
    with FakeService([PROBE, text_reply("partial", " more", end="hold"), text_reply("next")]) as fake:
        d = start(moxel_bin, tmp_path, home, fake)
        try:
            r = asyncio.run(agent_run(d, "go", cancel_on(lambda f: f.get("event") == "agent_token")))
            assert fake.wait_disconnect(1)
            assert r.kinds() == ["user_intent", "agent_turn"]
            assert r.turn["stop_reason"] == "cancelled"
            # The next run is admitted.
            assert asyncio.run(agent_run(d, "again")).of("agent_text") == [{"type": "agent_text", "text": "next"}]
        finally:
            d.stop()


def test_cancel_during_back_off_starts_no_further_attempt(moxel_bin, tmp_path, home):
    with FakeService([PROBE, {"status": 529, "body": "overloaded"}, text_reply("never")]) as fake:
        d = start(moxel_bin, tmp_path, home, fake)
        try:
            r = asyncio.run(agent_run(d, "go", cancel_on(lambda f: f.get("event") == "agent_provider_response")))
            time.sleep(1.0)  # past the 500 ms pause
            assert len(fake.requests) == 2
        finally:
            d.stop()
    assert r.kinds() == ["user_intent", "agent_turn"]
    assert r.turn["stop_reason"] == "cancelled"
    assert len(r.events("agent_provider_request")) == 1


def test_cancel_during_a_tool_call_stops_at_the_next_step(moxel_bin, tmp_path, home):
    sleepy = {"code": "import time\ntime.sleep(2)\nprint('slept')"}
    script = [PROBE, tool_reply(("c1", "cell_run", sleepy)), text_reply("never")]
    with FakeService(script) as fake:
        d = start(moxel_bin, tmp_path, home, fake)
        try:
            r = asyncio.run(agent_run(d, "sleep", cancel_on(
                lambda f: f.get("event") == "journal_entry" and f["entry"]["kind"]["type"] == "cell_started")))
        finally:
            d.stop()
        assert len(fake.requests) == 2
    assert r.kinds() == ["user_intent", "cell_started", "cell_exec", "agent_turn"]
    assert r.turn["stop_reason"] == "cancelled" and r.turn["tool_calls"] == 1


# ---- The conversation as sent ----------------------------------------------

def test_a_client_cell_then_a_prompt(moxel_bin, tmp_path, home):
    with FakeService([PROBE, text_reply("seen")]) as fake:
        d = start(moxel_bin, tmp_path, home, fake)
        try:
            async def cell_then_prompt():
                async with connect(d) as ws:
                    await ws.send(json.dumps({"op": "subscribe"}))
                    await ws.send(json.dumps({"op": "cell_run", "cell_id": "c1", "language": "python",
                                              "code": "print('hello-from-cell')"}))
                    await frames_until(ws, lambda f: f.get("event") == "journal_entry"
                                       and f["entry"]["kind"]["type"] == "cell_exec")
                return await agent_run(d, "what now?")
            asyncio.run(cell_then_prompt())
        finally:
            d.stop()
        messages = body(fake.requests[1])["messages"]
    assert [m["role"] for m in messages] == ["user", "assistant", "user"]
    assert messages[0]["content"] == [
        {"type": "text", "text": "(session resumed; earlier cells were run directly by the user)"}]
    assert messages[1]["content"] == [{"type": "tool_use", "id": "toolu_cell_c1", "name": "cell_run",
                                       "input": {"code": "print('hello-from-cell')"}}]
    result, prompt = messages[2]["content"]
    assert result["type"] == "tool_result" and result["tool_use_id"] == "toolu_cell_c1"
    assert "hello-from-cell" in result["content"] and "is_error" not in result
    assert prompt["type"] == "text"
    assert prompt["text"].startswith("<env>\n  Workspace root: ")
    assert prompt["text"].endswith("</env>\n\nwhat now?")


def test_missing_system_prompt_file_falls_back_once(moxel_bin, tmp_path, home):
    with FakeService([PROBE, text_reply("a"), text_reply("b")]) as fake:
        d = start(moxel_bin, tmp_path, home, fake, config={"system_prompt_path": str(tmp_path / "absent.md")})
        try:
            asyncio.run(agent_run(d, "one"))
            asyncio.run(agent_run(d, "two"))
        finally:
            d.stop()
        systems = [body(r)["system"] for r in fake.requests[1:]]
    assert all(s.startswith(OPENING + "\n") for s in systems) and len(systems) == 2
    warnings = [line for line in d.log_text().splitlines()
                if "system_prompt_path unreadable; falling back to embedded prompt" in line]
    assert len(warnings) == 1 and " WARN " in warnings[0]
