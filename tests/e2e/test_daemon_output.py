"""Cells that print fast: every byte reaches a reading client live, and the
journal's capped record is computed from every byte."""

import pytest

from daemon_harness import Daemon, check_capture, live_output, run, run_cell


@pytest.fixture(scope="module")
def daemon(moxel_bin, tmp_path_factory):
    d = Daemon(moxel_bin, tmp_path_factory.mktemp("output")).start()
    yield d
    d.kill()


CELLS = [
    # 20,000 lines of 6 bytes, the shape that lost whole runs of lines.
    ("short", "for i in range(20000):\n    print(f'{i:05d}')",
     "".join(f"{i:05d}\n" for i in range(20000)), 20),
    # 200,000 lines of 100 bytes: 20 MB.
    ("hundred", "for i in range(200000):\n    print(f'{i:07d}' + 'y' * 92)",
     "".join(f"{i:07d}" + "y" * 92 + "\n" for i in range(200000)), 1),
    # 20,000 lines of 1 KiB.
    ("kib", "for i in range(20000):\n    print(f'{i:05d}' + 'z' * 1018)",
     "".join(f"{i:05d}" + "z" * 1018 + "\n" for i in range(20000)), 1),
]


@pytest.mark.parametrize("name,code,output,runs", CELLS, ids=[c[0] for c in CELLS])
def test_fast_printing_cell_loses_nothing(daemon, name, code, output, runs):
    lagged_before = daemon.count("lagged")

    async def body():
        c = await daemon.client()
        await c.subscribe()
        for n in range(runs):
            cell_id = f"{name}-{n}"
            frames = await run_cell(c, code, cell_id, timeout=120)
            assert not [f for f in frames if f["event"] == "lagged"]
            live = live_output(frames, cell_id)
            assert len(live) == len(output), (cell_id, len(live))
            assert live == output, cell_id
            envelope = frames[-1]["entry"]["kind"]["envelope"]
            assert envelope["status"] == "ok"
            check_capture(envelope["stdout"], output)
            assert envelope["stderr"] == ""

    run(body(), timeout=600)
    # Never a warning per envelope: at most one per cell.
    assert daemon.count("lagged") - lagged_before <= runs
