"""The Anthropic provider in the real daemon: provider selection at start-up
and the validation probe against a fake messages service."""

import asyncio
import json
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "fakes"))
from sse_fake import FakeService  # noqa: E402
from shapes import A_PROBE_OK  # noqa: E402

from daemon_process import DaemonProcess, connect, frames_until  # noqa: E402

KEY = "sk-ant-e2e-secret-0123456789"


def start(moxel_bin, tmp_path, home, env, *args):
    return DaemonProcess(moxel_bin, tmp_path / "w", home, env=env, args=args).ready()


async def provider_status(daemon, pred):
    async with connect(daemon) as ws:
        return await frames_until(ws, lambda f: f.get("event") == "agent_provider_status" and pred(f))


async def agent_run_reply(daemon):
    """The error frame an agent_run gets, or None when it was admitted."""
    async with connect(daemon) as ws:
        await ws.send(json.dumps({"op": "agent_run", "prompt": "hello"}))
        await ws.send(json.dumps({"op": "ping"}))
        frame = await frames_until(ws, lambda f: f.get("event") in ("error", "pong"))
        return frame if frame["event"] == "error" else None


def test_validation_probe_exact_request(moxel_bin, tmp_path, home):
    with FakeService([A_PROBE_OK]) as fake:
        d = start(moxel_bin, tmp_path, home, {"ANTHROPIC_API_KEY": KEY}, "--base-url", fake.url + "/",
                  "--model", "claude-e2e")
        try:
            assert d.wait_line("agent provider validated") is not None
            status = asyncio.run(provider_status(d, lambda f: f["ok"]))
            assert status == {"event": "agent_provider_status", "configured": True, "ok": True,
                              "model": "claude-e2e"}
        finally:
            d.stop()
        [req] = fake.requests
        assert req["method"] == "POST" and req["path"] == "/v1/messages"
        assert req["body"] == ('{"max_tokens":1,"messages":[{"content":"ping","role":"user"}],'
                               '"model":"claude-e2e","stream":false}')
        assert [h[0] for h in req["headers"]] == ["Host", "Accept", "x-api-key", "anthropic-version",
                                                  "content-type", "Content-Length"]
        assert req["headers"][2:5] == [["x-api-key", KEY], ["anthropic-version", "2023-06-01"],
                                      ["content-type", "application/json"]]
        assert KEY not in d.log_text()


REFUSED = '{"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}}'


@pytest.mark.parametrize("reply,error,disabled,log", [
    ({"status": 401, "body": REFUSED},
     "invalid or unauthorized API key (HTTP 401 Unauthorized): " + REFUSED, True,
     "ERROR agent provider validation failed; disabling agent error=invalid or unauthorized API key"),
    ({"status": 503, "body": "down for a bit"},
     "transient provider error: HTTP 503 Service Unavailable: down for a bit", False,
     " WARN agent provider probe inconclusive; keeping provider configured error=transient provider error: HTTP 503"),
    ({"status": 200, "body": "{}", "head_delay": 13},
     "transient provider error: validate timed out after 10s", False,
     " WARN agent provider probe inconclusive; keeping provider configured error=transient provider error: "
     "validate timed out after 10s"),
], ids=["401-disables", "503-keeps", "slow-head-keeps"])
def test_validation_at_start(moxel_bin, tmp_path, home, reply, error, disabled, log):
    with FakeService([reply]) as fake:
        d = start(moxel_bin, tmp_path, home, {"ANTHROPIC_API_KEY": KEY}, "--base-url", fake.url,
                  "--model", "claude-e2e")
        try:
            status = asyncio.run(provider_status(d, lambda f: "error" in f))
            assert status == {"event": "agent_provider_status", "configured": True, "ok": False,
                              "model": "claude-e2e", "error": error}
            assert d.wait_line(log) is not None
            refused = asyncio.run(agent_run_reply(d))
            if disabled:
                assert refused == {"event": "error", "message": "agent disabled: no provider configured",
                                   "op": "agent_run"}
            else:
                assert refused is None
        finally:
            d.stop()
        assert KEY not in d.log_text()


def test_a_refusal_that_echoes_the_key_does_not_spread_it(moxel_bin, tmp_path, home):
    # A 401 page quoting the request, the key whole and again where the
    # 512-byte quote of the body is cut.
    head = f"401: request with x-api-key {KEY} refused. "
    echo = head + "x" * (505 - len(head)) + KEY
    with FakeService([{"status": 401, "body": echo}]) as fake:
        d = start(moxel_bin, tmp_path, home, {"ANTHROPIC_API_KEY": KEY}, "--base-url", fake.url,
                  "--model", "claude-e2e")
        try:
            status = asyncio.run(provider_status(d, lambda f: "error" in f))
            assert status["error"].startswith("invalid or unauthorized API key (HTTP 401 Unauthorized): "
                                              "401: request with x-api-key [redacted] refused.")
            assert d.wait_line("agent provider validation failed") is not None
        finally:
            d.stop()
    [session] = (tmp_path / "w" / ".moxel" / "sessions").iterdir()
    for where, text in [("frame", json.dumps(status)), ("log", d.log_text()), ("stderr", d.stderr.decode()),
                        ("journal", (session / "journal.jsonl").read_text())]:
        assert KEY[:12] not in text, where


# ---- Provider selection -------------------------------------------------

def start_until_kernel(run, tmp_path, env, *args):
    """Runs the daemon with an interpreter that cannot be a kernel: the
    start-up goes through provider selection and then fails."""
    base = {"NO_COLOR": "1", "MOXEL_LOG": None, "ANTHROPIC_API_KEY": None, "OPENAI_API_KEY": None}
    base.update(env)
    return run("daemon", "--workspace", str(tmp_path / "w"), "--python", "/bin/true", *args, env=base)


def log_lines(proc, needle):
    return [line for line in proc.stdout.decode().splitlines() if needle in line]


def test_anthropic_key_wins_over_stored_chatgpt_sign_in(run, tmp_path, home):
    (home / "auth").mkdir()
    (home / "auth" / "chatgpt.json").write_text("{}")
    proc = start_until_kernel(run, tmp_path, {"ANTHROPIC_API_KEY": KEY}, "--model", "claude-x")
    assert proc.stderr.startswith(b"Error: start kernel")
    [line] = log_lines(proc, "agent provider configured")
    assert line.endswith(' INFO agent provider configured provider="anthropic" model=claude-x')


def test_no_credentials_disable_the_agent_once(run, tmp_path, home):
    proc = start_until_kernel(run, tmp_path, {})
    assert proc.stderr.startswith(b"Error: start kernel")
    [line] = log_lines(proc, "agent disabled (no provider credentials)")
    assert line.endswith(" INFO agent disabled (no provider credentials)")
    assert not log_lines(proc, "agent provider configured")


@pytest.mark.parametrize("how", ["flag", "config"])
def test_explicit_anthropic_without_key_stops_the_daemon(run, tmp_path, home, how):
    args = ("--provider", "anthropic") if how == "flag" else ()
    if how == "config":
        (home / "config.json").write_text('{"default_provider": "anthropic"}')
    proc = start_until_kernel(run, tmp_path, {"ANTHROPIC_API_KEY": ""}, *args)
    assert proc.returncode == 1
    assert proc.stderr == (b"Error: configure provider `anthropic` (explicitly requested)\n\nCaused by:\n"
                           b"    ANTHROPIC_API_KEY is not set\n")


@pytest.mark.parametrize("how", ["flag", "config"])
def test_unknown_provider_name(run, tmp_path, home, how):
    args = ("--provider", "Anthropic") if how == "flag" else ()
    if how == "config":
        (home / "config.json").write_text('{"default_provider": "Anthropic"}')
    proc = start_until_kernel(run, tmp_path, {"ANTHROPIC_API_KEY": KEY}, *args)
    assert proc.returncode == 1
    assert proc.stderr == b"Error: unknown provider `Anthropic` (expected anthropic, openai, or chatgpt)\n"


def test_explicit_anthropic_with_key(run, tmp_path, home):
    proc = start_until_kernel(run, tmp_path, {"ANTHROPIC_API_KEY": KEY}, "--provider", "anthropic",
                              "--model", "claude-y")
    [line] = log_lines(proc, "agent provider configured")
    assert line.endswith(' INFO agent provider configured provider="anthropic" model=claude-y')
    assert KEY.encode() not in proc.stdout + proc.stderr
