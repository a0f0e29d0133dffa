"""A kernel that dies stays dead (there is no restart), but the session goes
on: every later cell ends at once with the reason, and nothing waits for it."""

import os
import signal
import time

import pytest

from daemon_harness import ends_cell, run, run_cell, wait_until


async def later_cells(c, reason):
    for n in range(3):
        cell_id = f"later-{n}"
        t0 = time.monotonic()
        await c.send({"op": "cell_run", "cell_id": cell_id, "code": "print('never')"})
        frames = await c.until(ends_cell(cell_id), timeout=30)
        # The client that sent it is told, and its cell ends in the journal.
        errors = [f for f in frames if f["event"] == "error"]
        if not errors:
            errors = [await c.recv()]
        assert errors == [{"event": "error", "message": reason, "op": "cell_run"}]
        end = frames[-1]["entry"]["kind"]
        assert end == {"type": "cell_aborted", "cell_id": cell_id, "reason": reason}
        assert time.monotonic() - t0 < 5  # within a second on an idle machine; at once in any case
    # The run slot is free and the daemon answers.
    assert (await c.ping())[-1] == {"event": "pong"}


@pytest.mark.parametrize("death", ["exit", "kill"])
def test_cells_after_the_kernel_died_end_at_once_with_the_reason(spawn_daemon, death):
    d = spawn_daemon()
    kernel = d.kernel_pid

    async def body():
        c = await d.client()
        await c.subscribe()
        if death == "exit":
            frames = await run_cell(c, "import os\nprint('bye', flush=True)\nos._exit(1)", "dies")
            envelope = frames[-1]["entry"]["kind"]["envelope"]
            assert envelope["status"] == "error"
            assert envelope["stdout"] == "bye\n"
            reason = "kernel is not running (exited with status 1); restart the daemon"
        else:
            os.kill(kernel, signal.SIGKILL)
            reason = "kernel is not running (killed by signal 9 (Killed)); restart the daemon"
        # Reaped by the daemon, which then knows.
        wait_until(lambda: not os.path.exists(f"/proc/{kernel}"), what="the kernel reaped")
        await later_cells(c, reason)

    run(body())
    journal = d.journal()
    types = [e["kind"]["type"] for e in journal]
    assert types.count("cell_started") == types.count("cell_exec") + types.count("cell_aborted")
    assert d.count("cell_run driver failed") == 0
    assert d.stop() == 0
