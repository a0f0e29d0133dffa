"""Cells on the daemon's real Python kernel, seen by WebSocket clients."""

import re
import statistics
import time

import pytest

from daemon_harness import Daemon, ends_cell, entry_type, live_output, run, run_cell

MARKER = re.compile(r"\[… (\d+) bytes / (\d+) lines elided …\]\n")


@pytest.fixture(scope="module")
def daemon(moxel_bin, tmp_path_factory):
    # A time limit too large to add to the clock counts as no limit: every
    # cell of this module would be aborted at once if it overflowed.
    config = {"agent": {"cell_timeout_s": 2**64 - 1}}
    d = Daemon(moxel_bin, tmp_path_factory.mktemp("cells"), config=config).start()
    yield d
    d.kill()


def kinds(frames):
    return [entry_type(f) or f["event"] for f in frames]


def test_print_gives_started_live_chunk_and_exec(daemon):
    async def body():
        c = await daemon.client()
        quiet = await daemon.client("tcp")
        await c.subscribe()
        frames = await run_cell(c, "print('hi')", "hi")
        assert kinds(frames) == ["cell_started", "cell_stdout", "cell_exec"]
        assert frames[0]["entry"]["kind"] == {"type": "cell_started", "cell_id": "hi", "language": "python",
                                              "code": "print('hi')"}
        assert frames[1] == {"event": "cell_stdout", "cell_id": "hi", "chunk": "hi\n"}
        exec_kind = frames[2]["entry"]["kind"]
        envelope = exec_kind.pop("envelope")
        assert exec_kind == {"type": "cell_exec", "cell_id": "hi", "language": "python", "code": "print('hi')"}
        assert list(envelope) == ["status", "stdout", "stderr", "duration_ms"]
        assert envelope["status"] == "ok" and envelope["stdout"] == "hi\n" and envelope["stderr"] == ""
        # The connection that did not subscribe saw the output only.
        assert await quiet.ping() == [{"event": "cell_stdout", "cell_id": "hi", "chunk": "hi\n"}, {"event": "pong"}]

        # Without an id the cell gets a new one; the language is recorded as given.
        await c.send({"op": "cell_run", "language": "R", "code": "x = 6 * 7\nx"})
        frames = await c.until(lambda e: entry_type(e) == "cell_exec")
        started, done = frames[0]["entry"]["kind"], frames[-1]["entry"]["kind"]
        assert re.fullmatch(r"[0-9A-HJKMNP-TV-Z]{26}", started["cell_id"])
        assert started["language"] == done["language"] == "R"
        assert done["envelope"]["result"]["preview"] == "42"

    run(body())


def test_next_cell_sent_the_moment_the_last_one_ends_runs(daemon):
    async def body():
        c = await daemon.client()
        await c.subscribe()
        for n in range(200):
            await c.send({"op": "cell_run", "cell_id": f"seq{n}", "code": f"print({n})"})
            frames = await c.until(lambda e: e["event"] == "error" or ends_cell(f"seq{n}")(e))
            assert frames[-1]["event"] == "journal_entry", frames[-1]
            assert frames[-1]["entry"]["kind"]["envelope"]["stdout"] == f"{n}\n"

    run(body())


def test_busy_kernel_refuses_a_second_cell_and_cancel_aborts_the_first(daemon):
    async def body():
        c = await daemon.client()
        other = await daemon.client("tcp")
        await c.subscribe()
        code = "import time\nprint('sleeping', flush=True)\ntime.sleep(2)"
        await c.send({"op": "cell_run", "cell_id": "slow", "code": code})
        await c.until(lambda e: e["event"] == "cell_stdout")  # the kernel is in the cell
        # The other connection sees the cell's output live, then its refusal.
        await other.send({"op": "cell_run", "code": "1"})
        frames = await other.until(lambda e: e["event"] == "error")
        assert frames[-1] == {"event": "error", "message": "a cell is already running", "op": "cell_run"}
        await other.send({"op": "cell_cancel", "cell_id": "slow"})
        frames = await c.until(ends_cell("slow"))
        envelope = frames[-1]["entry"]["kind"]["envelope"]
        assert entry_type(frames[-1]) == "cell_exec" and envelope["status"] == "aborted"
        # The kernel and its state live on: the next cell runs.
        frames = await run_cell(c, "print('again')", "again")
        assert frames[-1]["entry"]["kind"]["envelope"]["stdout"] == "again\n"

    run(body())


def test_failed_cell_records_stderr_then_traceback(daemon):
    async def body():
        c = await daemon.client()
        await c.subscribe()
        code = "import sys\nprint('oops', file=sys.stderr)\n1/0"
        frames = await run_cell(c, code, "fails")
        envelope = frames[-1]["entry"]["kind"]["envelope"]
        assert envelope["status"] == "error"
        assert envelope["stderr"].startswith("oops\n\nTraceback (most recent call last):\n")
        assert envelope["stderr"].rstrip("\n").endswith("ZeroDivisionError: division by zero")
        assert live_output(frames, "fails", "cell_stderr") == "oops\n"

    run(body())


def test_large_output_is_elided_in_the_journal_and_whole_live(daemon):
    code = "for i in range(1200):\n    print(f'{i:05d}' + 'y' * 94)"
    output = "".join(f"{i:05d}" + "y" * 94 + "\n" for i in range(1200))
    assert len(output) == 120_000

    async def body():
        c = await daemon.client()
        await c.subscribe()
        frames = await run_cell(c, code, "big")
        # Every chunk arrives before the entry that ends the cell.
        assert live_output(frames, "big") == output
        stdout = frames[-1]["entry"]["kind"]["envelope"]["stdout"]
        head = output[:16384]
        assert stdout.startswith(head + "\n")
        m = MARKER.match(stdout, len(head) + 1)
        assert m, stdout[16384:16500]
        tail = stdout[m.end():]
        assert output.endswith(tail) and 0 < len(tail) <= 16384
        assert tail[0:5].isdigit(), "the tail starts at a line"
        elided = output[len(head):len(output) - len(tail)]
        assert (int(m.group(1)), int(m.group(2))) == (len(elided), elided.count("\n"))

    run(body())


def test_trickled_output_reaches_the_client_promptly(daemon):
    code = ("import time\n"
            "for i in range(8):\n"
            "    print(repr(time.time()), flush=True)\n"
            "    time.sleep(0.15)")

    async def body():
        c = await daemon.client()
        await c.send({"op": "cell_run", "cell_id": "trickle", "code": code})
        delays = []
        while len(delays) < 8:
            e = await c.recv()
            if e["event"] == "cell_stdout":
                arrived = time.time()
                # One chunk per print: the batch went out before the next line came.
                [line] = e["chunk"].splitlines()
                delays.append(arrived - float(line))
        # Batches leave 25 ms after their first byte; the bound only allows for a loaded machine.
        assert statistics.median(delays) < 0.25, delays
        await c.subscribe()
        await c.until(ends_cell("trickle"))

    run(body())


def test_flooding_cell_does_not_starve_the_connection(daemon):
    """While a cell floods, the same connection's ping and cancel are still read."""

    async def body():
        c = await daemon.client()
        await c.subscribe()
        flood = "line = 'z' * 200\nwhile True:\n    print(line)"
        await c.send({"op": "cell_run", "cell_id": "flood", "code": flood})
        await c.until(lambda e: e["event"] == "cell_stdout")
        await c.send({"op": "ping"})
        frames = await c.until(lambda e: e["event"] in ("pong", "journal_entry"), timeout=30)
        assert frames[-1] == {"event": "pong"}, "the ping waited for the flood to end"
        await c.send({"op": "cell_cancel", "cell_id": "flood"})
        frames = await c.until(ends_cell("flood"), timeout=30)
        assert frames[-1]["entry"]["kind"]["envelope"]["status"] == "aborted"

    run(body())


def test_time_limit_aborts_the_cell_and_the_next_one_runs(spawn_daemon):
    d = spawn_daemon(config={"agent": {"cell_timeout_s": 1}})

    async def body():
        c = await d.client()
        await c.subscribe()
        frames = await run_cell(c, "import time\ntime.sleep(30)", "limited")
        assert frames[-1]["entry"]["kind"] == {"type": "cell_aborted", "cell_id": "limited",
                                               "reason": "timeout after 1s"}
        frames = await run_cell(c, "print('next')", "next")
        envelope = frames[-1]["entry"]["kind"]["envelope"]
        assert (envelope["status"], envelope["stdout"]) == ("ok", "next\n")

    run(body())
    d.wait_for(r"cell_run\{cell_id=limited\}: cell_run timed out cell_id=limited$")
