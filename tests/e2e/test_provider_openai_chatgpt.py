"""The OpenAI and ChatGPT providers in the real daemon: provider selection,
the validation probe, and the ChatGPT token refresh at start-up."""

import asyncio
import base64
import json
import os
import stat
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "fakes"))
from sse_fake import FakeService  # noqa: E402

from daemon_process import DaemonProcess, connect, frames_until  # noqa: E402
from test_provider_anthropic import agent_run_reply, log_lines, provider_status, start_until_kernel  # noqa: E402

OPENAI_KEY = "sk-openai-e2e-secret-9876"


def b64(data):
    return base64.urlsafe_b64encode(data.encode()).decode().rstrip("=")


def jwt(claims):
    return b64('{"alg":"none"}') + "." + b64(json.dumps(claims)) + ".sig-" + str(time.monotonic_ns())


def id_token(account):
    return jwt({"https://api.openai.com/auth": {"chatgpt_account_id": account}})


def rfc3339(t):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t))


def write_chatgpt_auth(home, expires_in):
    exp = int(time.time()) + expires_in
    auth = {"access_token": jwt({"exp": exp}), "refresh_token": "rt-e2e-secret", "id_token": id_token("acct-e2e"),
            "account_id": "acct-e2e", "expires_at": rfc3339(exp)}
    (home / "auth").mkdir(exist_ok=True)
    (home / "auth" / "chatgpt.json").write_text(json.dumps(auth, indent=2))
    return auth


def start(moxel_bin, tmp_path, home, env, *args):
    base = {"ANTHROPIC_API_KEY": None, "OPENAI_API_KEY": None}
    base.update(env)
    return DaemonProcess(moxel_bin, tmp_path / "w", home, env=base, args=args).ready()


def secrets_absent(daemon, tmp_path, secrets):
    """No token or key in the daemon's log or anywhere in the workspace's
    .moxel directory (the journal included)."""
    texts = [daemon.log_text().encode(), daemon.stderr]
    for root, _, files in os.walk(tmp_path / "w" / ".moxel"):
        for name in files:
            try:
                texts.append(open(os.path.join(root, name), "rb").read())
            except OSError:
                pass
    for secret in secrets:
        for text in texts:
            assert secret.encode() not in text


# ---- OpenAI -----------------------------------------------------------------

def test_openai_probe_exact_request(moxel_bin, tmp_path, home):
    with FakeService([{"status": 200, "body": {"id": "chatcmpl-1", "choices": []}}]) as fake:
        d = start(moxel_bin, tmp_path, home, {"OPENAI_API_KEY": OPENAI_KEY}, "--base-url", fake.url + "/v1/",
                  "--model", "gpt-e2e")
        try:
            assert d.wait_line("agent provider validated") is not None
        finally:
            d.stop()
        [req] = fake.requests
        assert req["path"] == "/v1/chat/completions"
        assert req["body"] == ('{"max_tokens":1,"messages":[{"content":"ping","role":"user"}],'
                               '"model":"gpt-e2e","stream":false}')
        assert req["headers"][1:] == [["Accept", "*/*"], ["authorization", "Bearer " + OPENAI_KEY],
                                      ["content-type", "application/json"],
                                      ["Content-Length", str(len(req["body"]))]]
        secrets_absent(d, tmp_path, [OPENAI_KEY])


@pytest.mark.parametrize("status,body,error", [
    (401, "bad key", "invalid or unauthorized API key (HTTP 401 Unauthorized): bad key"),
    (403, "", "invalid or unauthorized API key (HTTP 403 Forbidden): "),
    (400, "The model `gpt-e2e` does not exist", "unknown or unsupported model id (HTTP 400 Bad Request): "
                                                "The model `gpt-e2e` does not exist"),
    (503, "busy", "transient provider error: HTTP 503 Service Unavailable: busy"),
    (599, "odd", "transient provider error: HTTP 599 <unknown status code>: odd"),
])
def test_openai_validation_outcomes(moxel_bin, tmp_path, home, status, body, error):
    with FakeService([{"status": status, "body": body}]) as fake:
        d = start(moxel_bin, tmp_path, home, {"OPENAI_API_KEY": OPENAI_KEY}, "--base-url", fake.url,
                  "--model", "gpt-e2e")
        try:
            got = asyncio.run(provider_status(d, lambda f: "error" in f))
            assert got == {"event": "agent_provider_status", "configured": True, "ok": False, "model": "gpt-e2e",
                           "error": error}
            refused = asyncio.run(agent_run_reply(d))
            assert (refused is not None) == (status < 500)
        finally:
            d.stop()
        secrets_absent(d, tmp_path, [OPENAI_KEY])


# ---- ChatGPT ------------------------------------------------------------------

def chatgpt_env(fake):
    return {"CHATGPT_BASE_URL": fake.url + "/backend", "CHATGPT_AUTH_BASE_URL": fake.url + "/"}


def test_chatgpt_probe_exact_request(moxel_bin, tmp_path, home):
    auth = write_chatgpt_auth(home, 3600)
    with FakeService([{"status": 200, "body": {"id": "resp_1"}}]) as fake:
        d = start(moxel_bin, tmp_path, home, chatgpt_env(fake), "--model", "gpt-e2e")
        try:
            assert d.wait_line("agent provider validated") is not None
        finally:
            d.stop()
        [req] = fake.requests
        assert req["path"] == "/backend/responses"
        assert req["body"] == ('{"input":[{"content":[{"text":"ping","type":"input_text"}],"role":"user",'
                               '"type":"message"}],"instructions":"","max_output_tokens":1,"model":"gpt-e2e",'
                               '"store":false,"stream":false}')
        names = [h[0] for h in req["headers"]]
        assert names == ["Host", "Accept", "Authorization", "chatgpt-account-id", "OpenAI-Beta", "originator",
                         "session_id", "content-type", "Content-Length"]
        headers = dict(req["headers"])
        assert headers["Authorization"] == "Bearer " + auth["access_token"]
        assert headers["chatgpt-account-id"] == "acct-e2e"
        assert headers["OpenAI-Beta"] == "responses=experimental"
        assert headers["originator"] == "codex_cli_rs"
        assert len(headers["session_id"]) == 26
        secrets_absent(d, tmp_path, [auth["access_token"], auth["refresh_token"], auth["id_token"]])


def test_chatgpt_slow_probe_keeps_the_agent(moxel_bin, tmp_path, home):
    write_chatgpt_auth(home, 3600)
    with FakeService([{"status": 200, "body": "{}", "head_delay": 13}]) as fake:
        d = start(moxel_bin, tmp_path, home, chatgpt_env(fake), "--model", "gpt-e2e")
        try:
            got = asyncio.run(provider_status(d, lambda f: "error" in f))
            assert got["error"] == "transient provider error: validate timed out after 10s"
            assert asyncio.run(agent_run_reply(d)) is None
        finally:
            d.stop()


def test_chatgpt_expired_token_is_refreshed_at_start(moxel_bin, tmp_path, home):
    old = write_chatgpt_auth(home, -60)
    exp = int(time.time()) + 7200
    fresh = jwt({"exp": exp})
    with FakeService(routes={"/oauth/token": {"body": {"access_token": fresh, "token_type": "Bearer"}},
                             "/backend/responses": {"body": "{}"}}) as fake:
        d = start(moxel_bin, tmp_path, home, chatgpt_env(fake), "--model", "gpt-e2e")
        try:
            assert d.wait_line("agent provider validated") is not None
        finally:
            d.stop()
        posts = [r for r in fake.requests if r["path"] == "/oauth/token"]
        assert len(posts) == 1
        assert posts[0]["body"] == (
            "client_id=app_EMoamEEZ73f0CkXaXp7hrann&grant_type=refresh_token&refresh_token=rt-e2e-secret"
            "&scope=openid+profile+email+offline_access+api.connectors.read+api.connectors.invoke")
        [probe] = [r for r in fake.requests if r["path"] == "/backend/responses"]
        assert dict(probe["headers"])["Authorization"] == "Bearer " + fresh
        path = home / "auth" / "chatgpt.json"
        assert path.read_text() == (
            "{\n"
            f'  "access_token": "{fresh}",\n'
            '  "refresh_token": "rt-e2e-secret",\n'
            f'  "id_token": "{old["id_token"]}",\n'
            '  "account_id": "acct-e2e",\n'
            f'  "expires_at": "{rfc3339(exp)}"\n'
            "}")
        assert stat.S_IMODE(path.stat().st_mode) == 0o600
        assert stat.S_IMODE(path.parent.stat().st_mode) == 0o700
        secrets_absent(d, tmp_path, [old["access_token"], fresh, "rt-e2e-secret", old["id_token"]])


# ---- Provider selection -------------------------------------------------------

def warn_line(proc):
    [line] = log_lines(proc, "auto-selected provider unavailable; agent disabled")
    return line


def test_empty_anthropic_key_falls_to_openai(run, tmp_path, home):
    proc = start_until_kernel(run, tmp_path, {"ANTHROPIC_API_KEY": "", "OPENAI_API_KEY": OPENAI_KEY},
                              "--model", "gpt-x")
    [line] = log_lines(proc, "agent provider configured")
    assert line.endswith(' INFO agent provider configured provider="openai" model=gpt-x')


@pytest.mark.parametrize("content", ['{"api_key": ""}', '["api_key"]', '{"api_key": 5}', "{}"])
def test_openai_file_without_key_disables_the_agent(run, tmp_path, home, content):
    (home / "auth").mkdir()
    path = home / "auth" / "openai.json"
    path.write_text(content)
    (home / "auth" / "chatgpt.json").write_text("{}")  # never tried after openai
    proc = start_until_kernel(run, tmp_path, {})
    assert proc.stderr.startswith(b"Error: start kernel")
    assert warn_line(proc).endswith(
        f' WARN auto-selected provider unavailable; agent disabled provider="openai" '
        f"error=OPENAI_API_KEY is not set and {path} has no `api_key`")
    assert not log_lines(proc, "agent provider configured")


def test_openai_file_key_and_stray_text(run, tmp_path, home):
    (home / "auth").mkdir()
    path = home / "auth" / "openai.json"
    path.write_text('{"api_key": "sk-from-file"} x')
    proc = start_until_kernel(run, tmp_path, {})
    assert warn_line(proc).endswith(f' provider="openai" error=parse {path}')
    path.write_text('{"api_key": "sk-from-file", "other": 1}')
    proc = start_until_kernel(run, tmp_path, {})
    assert log_lines(proc, 'agent provider configured provider="openai"')
    # An explicit openai with the key in the environment does not read the file.
    path.write_text("garbage")
    proc = start_until_kernel(run, tmp_path, {"OPENAI_API_KEY": OPENAI_KEY}, "--provider", "openai")
    assert log_lines(proc, 'agent provider configured provider="openai"')
    proc = start_until_kernel(run, tmp_path, {}, "--provider", "openai")
    assert proc.returncode == 1
    assert proc.stderr.decode().startswith(
        "Error: configure provider `openai` (explicitly requested)\n\nCaused by:\n")
    assert f"parse {path}" in proc.stderr.decode()


def test_explicit_chatgpt_without_sign_in(run, tmp_path, home):
    proc = start_until_kernel(run, tmp_path, {}, "--provider", "chatgpt")
    assert proc.returncode == 1
    path = home / "auth" / "chatgpt.json"
    assert proc.stderr.decode() == (
        "Error: configure provider `chatgpt` (explicitly requested)\n\nCaused by:\n"
        "    0: load ChatGPT credentials\n"
        f"    1: no ChatGPT credentials at {path} — run `moxel login chatgpt` first\n")


def test_stored_sign_in_selects_chatgpt(run, tmp_path, home):
    auth = write_chatgpt_auth(home, 3600)
    proc = start_until_kernel(run, tmp_path, {}, "--model", "gpt-c")
    [line] = log_lines(proc, "agent provider configured")
    assert line.endswith(' INFO agent provider configured provider="chatgpt" model=gpt-c')
    assert auth["access_token"].encode() not in proc.stdout + proc.stderr
