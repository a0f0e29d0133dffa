"""Who may reach a running daemon: its user through the private Unix socket,
any client over TCP only with the daemon's access token; and what it leaves
under `.moxel`, private whatever the umask."""

import json
import os
import pathlib
import pwd
import re
import shutil
import socket
import stat
import subprocess
import tempfile

import pytest

from daemon_harness import PYTHON, Daemon, entry_type, run, run_cell

RFC_KEY = "dGhlIHNhbXBsZSBub25jZQ=="

# Run as another user: what it gets from the daemon's files and listeners.
PROBE = r"""
import json, socket, sys
port, sock, token_file, journal, lock = sys.argv[1:6]

def upgrade(target):
    with socket.create_connection(("127.0.0.1", int(port)), timeout=30) as s:
        s.sendall(f"GET {target} HTTP/1.1\r\nSec-WebSocket-Key: %s\r\n\r\n".encode())
        return s.recv(4096).split(b"\r\n", 1)[0].decode()

def attempt(f):
    try:
        f()
        return "ok"
    except OSError as e:
        return type(e).__name__

def uds():
    with socket.socket(socket.AF_UNIX) as s:
        s.connect(sock)

out = {
    "tcp": upgrade("/ws"),
    "tcp guessed": upgrade("/ws?token=" + "0" * 64),
    "uds": attempt(uds),
    "token": attempt(lambda: open(token_file).read()),
    "journal": attempt(lambda: open(journal).read()),
    "lock": attempt(lambda: open(lock).read()),
}
print(json.dumps(out))
""" % RFC_KEY


def as_nobody():
    user = pwd.getpwnam("nobody")

    def drop():
        os.setgroups([])
        os.setgid(user.pw_gid)
        os.setuid(user.pw_uid)
    return drop


def modes_under(root):
    """Every path under `root` with its permission bits, by kind."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = pathlib.Path(dirpath) / name
            st = p.lstat()
            kind = "dir" if stat.S_ISDIR(st.st_mode) else "sock" if stat.S_ISSOCK(st.st_mode) else "file"
            out[str(p.relative_to(root))] = (kind, stat.S_IMODE(st.st_mode))
    return out


@pytest.fixture
def open_workspace():
    """A workspace every user may walk up to, as a shared machine's home directories often are."""
    parent = pathlib.Path(tempfile.mkdtemp(prefix="moxel-access-", dir="/tmp"))
    parent.chmod(0o755)
    yield parent / "w"
    shutil.rmtree(parent, ignore_errors=True)


def test_another_user_reaches_nothing_and_the_owner_everything(moxel_bin, tmp_path, open_workspace):
    if os.geteuid() != 0:
        pytest.skip("needs root to act as another user")
    # The loosest umask: what protects the session is not the umask.
    d = Daemon(moxel_bin, tmp_path / "d", workspace=open_workspace, preexec_fn=lambda: os.umask(0)).start()
    try:
        moxel = open_workspace / ".moxel"
        [session] = d.session_dirs()
        args = [str(d.port), str(d.sock), str(moxel / "daemon" / "token"), str(session / "journal.jsonl"),
                str(d.lock)]
        probe = subprocess.run([PYTHON, "-c", PROBE, *args], cwd="/", preexec_fn=as_nobody(),
                               capture_output=True, text=True, timeout=60)
        assert probe.returncode == 0, probe.stderr
        assert json.loads(probe.stdout) == {
            "tcp": "HTTP/1.1 403 Forbidden",
            "tcp guessed": "HTTP/1.1 403 Forbidden",
            "uds": "PermissionError",
            "token": "PermissionError",
            "journal": "PermissionError",
            "lock": "PermissionError",
        }

        # The owner, over either transport (the harness shows the token over TCP).
        async def body():
            for transport in ("uds", "tcp"):
                c = await d.client(transport)
                await c.subscribe()
                frames = await run_cell(c, "import os; print(os.getuid())", f"uid-{transport}")
                assert entry_type(frames[-1]) == "cell_exec"
                assert frames[-1]["entry"]["kind"]["envelope"]["stdout"] == "0\n"
        run(body())
    finally:
        d.stop()


def test_every_path_under_moxel_is_private_whatever_the_umask(moxel_bin, tmp_path):
    d = Daemon(moxel_bin, tmp_path / "d", preexec_fn=lambda: os.umask(0)).start()
    moxel = d.workspace / ".moxel"

    async def body():
        c = await d.client()
        await c.subscribe()
        await run_cell(c, "print('private')", "p1")
    run(body())

    token_file = moxel / "daemon" / "token"
    assert token_file.read_text() == d.token
    modes = modes_under(moxel)
    [session] = d.session_dirs()
    for must in ("daemon", "daemon/lock", "daemon/sock", "daemon/token", "sessions",
                 f"sessions/{session.name}", f"sessions/{session.name}/journal.jsonl"):
        assert must in modes, must
    for path, (kind, mode) in modes.items():
        assert mode == (0o600 if kind == "file" else 0o700), f"{path} ({kind}) has mode {mode:o}"
    assert stat.S_IMODE(moxel.stat().st_mode) == 0o700
    # What the workspace holds for the user stays theirs to share.
    assert stat.S_IMODE((d.workspace / ".gitignore").stat().st_mode) == 0o666

    assert d.stop() == 0


def test_the_token_is_logged_only_in_the_address_to_open(spawn_daemon):
    d = spawn_daemon(args=["--debug"])

    async def body():
        c = await d.client("tcp")
        await c.ping()
    run(body())
    d.wait_for(r"http request method=GET target=/ws\?token=\[redacted\]")
    assert d.stop() == 0
    [line] = [line for line in d.messages() if d.token in line]
    assert f"daemon listening (HTTP/WS) — open http://127.0.0.1:{d.port}/?token={d.token} " in line


REPLACED = re.compile(r"WARN .*stored access token not used; a new one replaces it path=(\S+) reason=(.*)$")


def test_the_token_is_kept_across_starts_and_replaced_when_it_cannot_be_trusted(moxel_bin, tmp_path):
    """A page left open reconnects to the next start; a token file that another user could have
    planted or read is not used again."""
    root = tmp_path / "d"
    first = Daemon(moxel_bin, root).start()
    token_file = first.workspace / ".moxel" / "daemon" / "token"
    assert first.stop() == 0
    assert token_file.read_text() == first.token

    def start():
        return Daemon(moxel_bin, root, workspace=first.workspace, home=first.home).start()

    # Started again: the address carries the same token, and nothing is replaced.
    again = start()
    assert again.token == first.token
    assert again.stop() == 0
    assert not any(REPLACED.search(line) for line in again.lines)

    elsewhere = tmp_path / "elsewhere"

    def loose():
        token_file.chmod(0o644)

    def link():
        elsewhere.write_text(first.token)
        elsewhere.chmod(0o600)
        token_file.unlink()
        token_file.symlink_to(elsewhere)

    def other():
        token_file.write_text("not a token\n")

    cases = [(loose, "its mode is 0644, not 0600"), (link, "it is a symbolic link"),
             (other, "it does not hold a token")]
    token = first.token
    for plant, why in cases:
        plant()
        d = start()
        try:
            assert d.token != token, why
            m = d.wait_for(REPLACED)
            assert (m.group(1), m.group(2)) == (str(token_file), why)
            st = token_file.lstat()
            assert stat.S_ISREG(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o600
            assert token_file.read_text() == d.token
        finally:
            assert d.stop() == 0
        token = d.token
    assert elsewhere.read_text() == first.token  # the link's target is left as it was

    # Deleted: a new token, with nothing to warn about.
    token_file.unlink()
    d = start()
    try:
        assert d.token != token
        assert token_file.read_text() == d.token
        assert not any(REPLACED.search(line) for line in d.lines)
    finally:
        d.stop()


TOKEN_PAGE = (pathlib.Path(__file__).resolve().parents[2] / "src" / "transport" / "web" / "token.html").read_text()


def http_get(port, target):
    """Status line, headers and body of a GET over a raw connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    status, *headers = head.decode().split("\r\n")
    return status, dict(h.split(": ", 1) for h in headers), body.decode()


def test_the_page_without_the_token_says_where_to_find_it(spawn_daemon):
    d = spawn_daemon()
    token = d.token
    for path in ("/", "/index.html"):
        for query in ("", "?token=", "?token=" + "0" * 64, "?token=" + token[:-1], "?token=" + token + "0"):
            status, headers, body = http_get(d.port, path + query)
            assert status == "HTTP/1.1 403 Forbidden", (path, query)
            assert headers["Content-Type"] == "text/html; charset=utf-8"
            assert headers["Cache-Control"] == "no-store"
            assert body == TOKEN_PAGE
            assert token not in body and "<script" not in body
        status, headers, body = http_get(d.port, f"{path}?token={token}")
        assert status == "HTTP/1.1 200 OK", path
        assert '<script src="/app.js"></script>' in body
    # What the page loads is no secret.
    assert http_get(d.port, "/app.js")[0] == "HTTP/1.1 200 OK"

