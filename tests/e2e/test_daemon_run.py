"""The daemon's life: start-up log, the lock, SIGINT and SIGTERM, failures to start."""

import signal
import socket
import urllib.request

import pytest

from daemon_harness import PYTHON, alive, entry_type, run, wait_until

START_UP = [
    "INFO bootstrapping workspace workspace={ws}",
    "INFO session ready session={session}",
    "INFO lock acquired sock={ws}/.moxel/daemon/sock",
    f"INFO python interpreter python={PYTHON}",
    "INFO agent disabled (no provider credentials)",
    "INFO git init (no .git/ found) root={ws}",
    "INFO wrote baseline .gitignore path={ws}/.gitignore",
    "INFO git repo ready root={ws}",
    f"INFO starting python kernel python={PYTHON}",
    "INFO kernel ready pid={kernel} py=",
    "INFO python kernel ready pid={kernel}",
    "INFO agent disabled (no provider)",
    "INFO autonomy initialized level=L2",
    "INFO daemon listening (UDS) sock={ws}/.moxel/daemon/sock session={session}",
    "INFO daemon listening (HTTP/WS) — open http://127.0.0.1:{port}/?token={token} addr=127.0.0.1:{port}",
]


def test_start_up_log_names_the_real_port_and_sigint_cleans_up(spawn_daemon):
    d = spawn_daemon()
    session = d.session_dirs()[0].name
    kernel = d.kernel_pid
    expected = [line.format(ws=d.workspace, session=session, kernel=kernel, port=d.port, token=d.token)
                for line in START_UP]
    got = d.messages()[:len(expected)]
    for want, line in zip(expected, got):
        assert line.startswith(want)
    assert len(got) == len(expected)

    # The address of the log line is the one serving.
    with urllib.request.urlopen(f"http://127.0.0.1:{d.port}/?token={d.token}") as reply:
        assert reply.status == 200
        assert reply.headers["Content-Type"] == "text/html; charset=utf-8"

    async def with_clients_connected():
        uds = await d.client("uds")
        tcp = await d.client("tcp")
        await uds.subscribe()
        await tcp.ping()
        assert d.stop() == 0
        # Both connections are closed with the daemon.
        for c in (uds, tcp):
            await c.ws.wait_closed()

    run(with_clients_connected())
    assert not d.sock.exists()
    assert not d.lock.exists()
    assert not alive(kernel)
    tail = d.messages()
    assert "INFO shutdown signal received" in tail
    assert tail[-1] == "INFO daemon stopped"
    assert d.stderr == b""


def test_second_daemon_on_the_same_workspace_is_refused(spawn_daemon):
    first = spawn_daemon("one")
    lock_before = first.lock.read_bytes()
    second = spawn_daemon("two", start=False)
    second.workspace = first.workspace
    second.start(wait=False)
    assert second.wait() == 1
    assert second.stderr == (
        f"Error: acquire daemon lock\n\nCaused by:\n"
        f"    daemon already running (pid {first.proc.pid}, sock {first.sock})\n").encode()
    # The first daemon is untouched and still serving.
    assert first.lock.read_bytes() == lock_before

    async def still_serving():
        c = await first.client()
        assert (await c.ping())[-1] == {"event": "pong"}

    run(still_serving())
    assert first.stop() == 0


def test_default_options_on_two_workspaces_both_run(spawn_daemon):
    # Without --http the port moves past a taken one; each daemon serves its own.
    first = spawn_daemon("one", http=None)
    second = spawn_daemon("two", http=None)
    assert first.port != second.port
    assert 8765 < second.port <= 8765 + 50
    assert f"INFO HTTP port taken; bound the next free one wanted=127.0.0.1:8765 addr=127.0.0.1:{second.port}" \
        in second.messages()

    async def sessions():
        return [(await (await d.client("tcp")).request({"op": "hello", "client": "e2e"}))["session_id"]
                for d in (first, second)]

    ids = run(sessions())
    assert ids == [first.session_dirs()[0].name, second.session_dirs()[0].name]
    assert first.stop() == 0 and second.stop() == 0


def test_git_integration_off_touches_no_repository(spawn_daemon):
    d = spawn_daemon(config={"git_integration": False})
    assert "INFO git integration disabled in config; skipping ensure_repo()" in d.messages()
    assert d.stop() == 0
    assert not (d.workspace / ".git").exists()
    assert not (d.workspace / ".gitignore").exists()
    assert not any("git init" in m or "git repo ready" in m for m in d.messages())


def test_tcp_port_in_use_fails_with_lock_removed_and_no_kernel_left(spawn_daemon):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        d = spawn_daemon(start=False, http=f"127.0.0.1:{port}")
        d.start(wait=False)
        assert d.wait() == 1
    assert d.stderr == f"Error: bind TCP 127.0.0.1:{port}\n\nCaused by:\n    Address already in use\n".encode()
    kernel = d.kernel_pid
    assert wait_until(lambda: not alive(kernel))
    assert not d.lock.exists()
    assert d.messages()[-1] == "INFO daemon stopped"


@pytest.mark.parametrize(
    "content,cause",
    [
        (b"", "parse {file}"),
        (b'{"rules":[{"tool":"file_delete","action":"allow"}]}', "parse {file}"),
        (b'{"rules":[{"tool":"t","scope":"s","action":"deny"}]}', "parse {file}"),
        (None, "read {file}"),  # a directory where the file should be
    ],
    ids=["empty", "rule without scope", "deny", "unreadable"],
)
def test_bad_permissions_file_stops_the_start(spawn_daemon, content, cause):
    d = spawn_daemon(start=False)
    path = d.workspace / ".moxel" / "daemon" / "permissions.json"
    path.parent.mkdir(parents=True)
    if content is None:
        path.mkdir()
    else:
        path.write_bytes(content)
    d.start(wait=False)
    assert d.wait() == 1
    err = d.stderr.decode()
    assert err.startswith(f"Error: load permissions\n\nCaused by:\n    0: {cause.format(file=path)}\n    1: ")
    kernel = d.kernel_pid
    assert wait_until(lambda: not alive(kernel))
    assert not d.lock.exists()


# SIGTERM is what `kill`, service managers and a closing terminal send.
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_stop_signal_during_a_cell_journals_its_end(spawn_daemon, sig):
    d = spawn_daemon()
    kernel = d.kernel_pid

    async def cell_then_signal():
        c = await d.client()
        await c.subscribe()
        await c.send({"op": "cell_run", "cell_id": "long", "code": "import time\ntime.sleep(60)"})
        await c.until(lambda e: entry_type(e) == "cell_started")
        d.proc.send_signal(sig)
        assert d.wait() == 0

    run(cell_then_signal())
    last = d.journal()[-1]
    assert last["kind"] == {"type": "cell_aborted", "cell_id": "long", "reason": "daemon shut down"}
    assert wait_until(lambda: not alive(kernel))
    assert not d.lock.exists()
    assert not d.sock.exists()
    assert "INFO shutdown signal received" in d.messages()
