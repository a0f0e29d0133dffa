"""The daemon under load: a reader that stops, many readers at once, large
journals and entries, a process out of descriptors."""

import asyncio
import json
import resource
import socket
import threading
import time

import pytest

from daemon_harness import SANITIZED, Daemon, ends_cell, run, run_cell

FLOOD = "line = 'f' * 999\nwhile True:\n    print(line)"


@pytest.fixture(scope="module")
def daemon(moxel_bin, tmp_path_factory):
    d = Daemon(moxel_bin, tmp_path_factory.mktemp("load")).start()
    yield d
    d.kill()


def test_reader_that_stops_is_told_it_lagged_while_others_go_on(daemon):
    async def body():
        # The stalled client's library reads nothing more once one frame waits.
        stalled = await daemon.client("tcp", max_queue=1, read_limit=4096)
        c = await daemon.client()
        await c.subscribe()
        await c.send({"op": "cell_run", "cell_id": "flood", "code": FLOOD})
        received = 0
        pings = 0
        # Far more than the live channel (1024 batches of up to about 32 KiB) and the socket buffers hold.
        while received < 100 << 20:
            frames = await c.ping()
            pings += 1
            received += sum(len(f.get("chunk", "")) for f in frames)
        await c.send({"op": "cell_cancel", "cell_id": "flood"})
        frames = await c.until(ends_cell("flood"))
        assert frames[-1]["entry"]["kind"]["envelope"]["status"] == "aborted"
        assert pings > 1

        # The stalled client reads again: some old output, the lag notice, newer output.
        frames = await stalled.until(lambda e: e["event"] == "lagged", timeout=60)
        lagged = frames[-1]
        assert list(lagged) == ["event", "stream", "skipped"]
        assert lagged["stream"] == "live" and lagged["skipped"] > 0
        assert all(f["event"] == "cell_stdout" for f in frames[:-1])
        frames = await stalled.ping(timeout=60)
        assert all(f["event"] in ("cell_stdout", "lagged") for f in frames[:-1])

    run(body(), timeout=120)
    daemon.wait_for(r"WARN client\{id=\d+ transport=tcp peer=[0-9.:]+\}: client lagged on live events skipped=\d+")


def sample_peak_rss(daemon):
    """Samples the daemon's RSS in a thread; returns (peak holder, stop function)."""
    peak = [0]
    sampling = [True]

    def sample():
        while sampling[0]:
            peak[0] = max(peak[0], daemon.rss_kb())
            time.sleep(0.05)

    threading.Thread(target=sample, daemon=True).start()
    return peak, lambda: sampling.__setitem__(0, False)


def test_fifty_subscribers_get_every_entry_while_a_cell_prints_20_mb(daemon):
    async def body():
        runner = await daemon.client()
        await runner.subscribe()
        await run_cell(runner, "print('warm')", "warm")
        baseline = daemon.rss_kb()
        clients = [await daemon.client("uds" if n % 2 else "tcp") for n in range(50)]
        got = [[] for _ in clients]

        async def follow(n, c):
            entries, _ = await c.subscribe()
            got[n].extend(entries)
            while True:
                text = await c.recv_text(60)
                if text.startswith('{"event":"cell_stdout"'):
                    continue
                e = json.loads(text)
                if e["event"] == "journal_entry":
                    got[n].append(e["entry"])
                    if ends_cell("print")(e):
                        return

        followers = [asyncio.create_task(follow(n, c)) for n, c in enumerate(clients)]
        await asyncio.sleep(0.2)  # every client has subscribed
        peak, stop = sample_peak_rss(daemon)
        await run_cell(runner, "line = 'p' * 999\nfor i in range(20_000):\n    print(line)", "print", timeout=90)
        await asyncio.gather(*followers)
        stop()
        journal = daemon.journal()
        for entries in got:
            assert entries == journal
        # Nobody was dropped: each connection still answers.
        for c in clients:
            assert (await c.ping())[-1] == {"event": "pong"}
        return baseline, peak[0]

    baseline, peak = run(body(), timeout=120)
    # The 1 GB that went out was never held: the daemon stays within tens of MB of where it began.
    assert SANITIZED or peak - baseline < 100 * 1024, (baseline, peak)


def test_ten_clients_replaying_a_200_mb_journal_at_once_hold_little(spawn_daemon, tmp_path):
    session = "2026-01-01-000000-big-journal"
    journal = tmp_path / "big" / "w" / ".moxel" / "sessions" / session / "journal.jsonl"
    journal.parent.mkdir(parents=True)
    entries = 2_000
    text = "j" * 100_000
    with open(journal, "w") as f:
        for i in range(entries):
            f.write(json.dumps({"id": f"01J9ZC{i:020d}", "ts": "2026-01-01T00:00:00Z",
                                "kind": {"type": "user_intent", "text": text}}, separators=(",", ":")) + "\n")
    assert journal.stat().st_size > 200_000_000
    d = spawn_daemon("big", args=["--session", session])

    async def body():
        first = await d.client()
        await first.ping()
        baseline = d.rss_kb()
        peak, stop = sample_peak_rss(d)
        clients = [await d.client() for _ in range(10)]

        async def replay(c):
            await c.send({"op": "subscribe"})
            count = 0
            while True:
                frame = await c.recv_text(120)
                if frame.startswith('{"event":"journal_entry"'):
                    count += 1
                elif frame.startswith('{"event":"subscribed"'):
                    return count, json.loads(frame)

        results = await asyncio.gather(*(replay(c) for c in clients))
        stop()
        return baseline, peak[0], results

    baseline, peak, results = run(body(), timeout=600)
    for count, subscribed in results:
        assert count == entries
        assert subscribed == {"event": "subscribed", "replayed": entries}
    # Each replay streams the file: ten at once hold a few batches each, not
    # ten copies of the journal.
    assert SANITIZED or peak - baseline < 100 * 1024, (baseline, peak)


def test_large_entries_appended_in_a_row_keep_the_daemon_small(spawn_daemon):
    d = spawn_daemon()
    count, writers = 3_072, 4
    text = "a" * (256 * 1024)

    async def body():
        follower = await d.client()
        await follower.subscribe()

        # Several writers: each connection decodes its own frames.
        async def append(share):
            c = await d.client()
            for _ in range(share):
                await c.send({"op": "append", "entry": {"type": "user_intent", "text": text}})
            await c.ping(120)

        # The follower reads nothing meanwhile: the broadcast holds what it
        # has not taken, as far as the broadcast's bounds go.
        await asyncio.gather(*(append(count // writers) for _ in range(writers)))
        rss = d.rss_kb()
        frames = await follower.until(lambda e: e["event"] == "lagged", timeout=120)
        return rss, frames[-1]

    rss, lagged = run(body(), timeout=900)
    assert lagged["stream"] == "journal"
    # The journal broadcast holds what fits in its byte budget, not its last
    # 1024 entries whatever their size (256 MiB of them here).
    assert SANITIZED or rss < 150 * 1024, rss


def test_accept_errors_pause_instead_of_spinning(spawn_daemon):
    def few_descriptors():
        resource.setrlimit(resource.RLIMIT_NOFILE, (32, 32))

    d = spawn_daemon(preexec_fn=few_descriptors)
    conns = []
    try:
        for _ in range(40):
            s = socket.socket(socket.AF_UNIX)
            s.connect(str(d.sock))
            conns.append(s)
        d.wait_for("ERROR uds accept failed error=Too many open files")
        time.sleep(1.0)
        failures = d.count("uds accept failed")
        # About one a 100 ms pause; a listener that retried at once would log thousands.
        assert 1 <= failures <= 30, failures
    finally:
        for s in conns:
            s.close()

    async def served_again():
        c = await d.client()
        assert await c.ping() == [{"event": "pong"}]

    run(served_again())
