"""`moxel login chatgpt` end to end: a fake browser opener on PATH, the
loopback callback driven by the test, and a fake token endpoint."""

import base64
import hashlib
import json
import os
import socket
import stat
import subprocess
import sys
import threading
import time
import urllib.parse

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "fakes"))
from sse_fake import FakeService  # noqa: E402

from test_provider_openai_chatgpt import id_token, jwt, rfc3339  # noqa: E402

SUCCESS = "Authorization successful. You can close this tab and return to your terminal."


def port_free(port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


@pytest.fixture(autouse=True)
def no_login_left():
    """A failed test must not leave a sign-in holding the ports for the next."""
    yield
    while Login.started:
        proc = Login.started.pop()
        if proc.poll() is None:
            proc.kill()
            proc.wait()


@pytest.fixture
def login_env(tmp_path):
    if not port_free(1455) or not port_free(1457):
        pytest.skip("the sign-in's ports are taken on this machine")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    opener = bin_dir / "xdg-open"
    opener.write_text('#!/bin/sh\nprintf "%s\\n" "$@" >> "$OPENER_LOG"\n')
    opener.chmod(0o755)
    home = tmp_path / "home" / ".moxel"
    return {"home": home, "env": dict(os.environ, NO_COLOR="1", MOXEL_HOME=str(home),
                                      PATH=f"{bin_dir}:{os.environ['PATH']}",
                                      OPENER_LOG=str(tmp_path / "opened.txt"))}


class Login:
    started = []  # processes of the current test

    def __init__(self, moxel_bin, env, auth_base):
        env = dict(env, CHATGPT_AUTH_BASE_URL=auth_base)
        env.pop("MOXEL_LOG", None)
        self.proc = subprocess.Popen([moxel_bin, "login", "chatgpt"], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        Login.started.append(self.proc)
        self.err = b""
        lines = []
        while len(lines) < 4:
            line = self.proc.stderr.readline()
            assert line, f"login ended early: {b''.join(lines)!r}"
            lines.append(line)
        self.head = b"".join(lines)
        self.url = lines[2].decode().strip()
        parsed = urllib.parse.urlsplit(self.url)
        self.params = urllib.parse.parse_qsl(parsed.query)
        self.port = int(urllib.parse.urlsplit(dict(self.params)["redirect_uri"]).port)

    def get(self, target):
        with socket.create_connection(("127.0.0.1", self.port), timeout=30) as s:
            s.sendall(f"GET {target} HTTP/1.1\r\nHost: localhost:{self.port}\r\n\r\n".encode())
            data = b""
            while chunk := s.recv(65536):
                data += chunk
        return data

    def finish(self):
        out, err = self.proc.communicate(timeout=60)
        self.err = err
        return self.proc.returncode, out.decode(), err.decode()


def page(status, message):
    body = ('<!doctype html><html><body style="font-family:system-ui;padding:2rem"><h2>moxel</h2><p>'
            f"{message}</p></body></html>").encode()
    return (f"HTTP/1.1 {status}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {len(body)}\r\n"
            "Connection: close\r\n\r\n").encode() + body


def tokens(exp_in=3600, account="acct-login", **drop):
    t = {"access_token": jwt({"exp": int(time.time()) + exp_in}) if exp_in is not None else "opaque-access",
         "refresh_token": "rt-login-secret", "id_token": id_token(account), "token_type": "Bearer"}
    for k in drop:
        t.pop(k)
    return t


def challenge_of(verifier):
    return base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).decode().rstrip("=")


def test_sign_in_end_to_end_twice(moxel_bin, login_env):
    for round_ in range(2):
        reply = tokens()
        with FakeService(routes={"/oauth/token": {"body": reply}}) as fake:
            login = Login(moxel_bin, login_env["env"], fake.url + "//")
            assert login.port == 1455
            redirect = "http://localhost:1455/auth/callback"
            names = [k for k, _ in login.params]
            assert names == ["response_type", "client_id", "redirect_uri", "scope", "code_challenge",
                             "code_challenge_method", "state", "id_token_add_organizations",
                             "codex_cli_simplified_flow", "originator"]
            p = dict(login.params)
            assert login.url.startswith(fake.url + "/oauth/authorize?response_type=code&client_id="
                                        "app_EMoamEEZ73f0CkXaXp7hrann&redirect_uri="
                                        "http%3A%2F%2Flocalhost%3A1455%2Fauth%2Fcallback&scope=openid%20profile")
            assert p["code_challenge_method"] == "S256" and p["originator"] == "codex_cli_rs"
            assert len(p["state"]) == 43 and len(p["code_challenge"]) == 43
            assert login.head == ("Open the following URL in your browser to authorize moxel:\n\n"
                                  f"  {login.url}\n\n").encode()

            assert login.get("/favicon.ico") == page("400 Bad Request", "Bad request")
            assert login.get("/auth/callback?code=C&state=wrong") == page("400 Bad Request", "State parameter mismatch")
            assert login.get("/auth/callback?code=C") == page("400 Bad Request", "State parameter mismatch")
            assert login.get("/auth/callback?error=access_denied") == page("400 Bad Request",
                                                                           "State parameter mismatch")
            state = urllib.parse.quote(p["state"])
            assert login.get(f"/auth/callback?state={state}") == page("400 Bad Request", "Missing code parameter")
            assert login.proc.poll() is None
            assert login.get(f"/auth/callback?code=first&code=second&state={state}") == page("200 OK", SUCCESS)
            code, out, err = login.finish()
            assert code == 0, err
            path = login_env["home"] / "auth" / "chatgpt.json"
            assert err == f"Saved credentials to {path}\n"
            assert f" INFO ChatGPT credentials saved to {path}" in out

            [post] = fake.requests
            assert post["path"] == "/oauth/token"
            form = urllib.parse.parse_qsl(post["body"])
            assert [k for k, _ in form] == ["grant_type", "code", "redirect_uri", "client_id", "code_verifier"]
            f = dict(form)
            assert f["grant_type"] == "authorization_code" and f["code"] == "first"
            assert f["redirect_uri"] == redirect and f["client_id"] == "app_EMoamEEZ73f0CkXaXp7hrann"
            assert len(f["code_verifier"]) == 86
            assert challenge_of(f["code_verifier"]) == p["code_challenge"]

            exp = json.loads(base64.urlsafe_b64decode(reply["access_token"].split(".")[1] + "=="))["exp"]
            assert path.read_text() == (
                "{\n"
                f'  "access_token": "{reply["access_token"]}",\n'
                f'  "refresh_token": "rt-login-secret",\n'
                f'  "id_token": "{reply["id_token"]}",\n'
                '  "account_id": "acct-login",\n'
                f'  "expires_at": "{rfc3339(exp)}"\n'
                "}")
            assert stat.S_IMODE(path.stat().st_mode) == 0o600
            assert stat.S_IMODE(path.parent.stat().st_mode) == 0o700
            opened = (login_env["env"]["OPENER_LOG"])
            assert open(opened).read().splitlines()[-1] == login.url
            for secret in (reply["access_token"], reply["refresh_token"], reply["id_token"], f["code_verifier"]):
                assert secret not in out + err


def test_busy_port_moves_to_1457_and_token_without_expiry(moxel_bin, login_env):
    blocker = socket.socket()
    blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    blocker.bind(("127.0.0.1", 1455))
    blocker.listen(1)
    try:
        with FakeService(routes={"/oauth/token": {"body": tokens(exp_in=None)}}) as fake:
            login = Login(moxel_bin, login_env["env"], fake.url)
            assert login.port == 1457
            assert "redirect_uri=http%3A%2F%2Flocalhost%3A1457%2Fauth%2Fcallback" in login.url
            state = urllib.parse.quote(dict(login.params)["state"])
            assert login.get(f"/auth/callback?code=C&state={state}") == page("200 OK", SUCCESS)
            code, _, err = login.finish()
            assert code == 0, err
            saved = json.loads((login_env["home"] / "auth" / "chatgpt.json").read_text())
            left = time.mktime(time.strptime(saved["expires_at"], "%Y-%m-%dT%H:%M:%SZ")) - time.mktime(time.gmtime())
            assert 3000 < left <= 3700
            assert dict(urllib.parse.parse_qsl(fake.requests[0]["body"]))["redirect_uri"] == \
                "http://localhost:1457/auth/callback"
    finally:
        blocker.close()


def test_idle_connections_do_not_hold_up_the_callback(moxel_bin, login_env):
    with FakeService(routes={"/oauth/token": {"body": tokens()}}) as fake:
        login = Login(moxel_bin, login_env["env"], fake.url)
        state = urllib.parse.quote(dict(login.params)["state"])
        # A browser's pre-connection that never sends, and a scanner's probe.
        idle = [socket.create_connection(("127.0.0.1", login.port), timeout=60) for _ in range(2)]
        try:
            # Each is dropped after a while without ending the sign-in.
            assert idle[0].recv(1) == b""
            assert login.proc.poll() is None
            assert login.get(f"/auth/callback?code=C&state={state}") == page("200 OK", SUCCESS)
            code, _, err = login.finish()
            assert code == 0, err
            assert idle[1].recv(1) == b""
        finally:
            for s in idle:
                s.close()


@pytest.mark.parametrize("callback,token_reply,message", [
    ("error=access_denied&code=C", None, "OAuth callback returned error: access_denied"),
    ("code=C", {"status": 401, "body": "nope"}, "token exchange failed: HTTP 401 Unauthorized: nope"),
    ("code=C", {"body": tokens(id_token=True)}, "token response missing id_token"),
    ("code=C", {"body": tokens(access_token=True, refresh_token=True)}, "token response missing access_token"),
    ("code=C", {"body": dict(tokens(), id_token=jwt({"sub": "x"}))}, "id_token missing chatgpt_account_id claim"),
], ids=["error-parameter", "token-401", "no-id-token", "no-access-token", "no-account-claim"])
def test_sign_in_failures(moxel_bin, login_env, callback, token_reply, message):
    with FakeService(routes={"/oauth/token": token_reply or {"status": 500}}) as fake:
        login = Login(moxel_bin, login_env["env"], fake.url)
        state = urllib.parse.quote(dict(login.params)["state"])
        reply = login.get(f"/auth/callback?{callback}&state={state}")
        if callback.startswith("error="):
            assert reply == page("400 Bad Request", "Authorization failed: access_denied")
        else:
            assert reply == page("200 OK", SUCCESS)
        code, _, err = login.finish()
        assert code == 1
        assert err == f"Error: {message}\n"
        assert not (login_env["home"] / "auth" / "chatgpt.json").exists()
