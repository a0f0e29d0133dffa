"""Cells that print fast: every byte reaches a reading client live, and the
journal's capped record is computed from every byte."""

import re

import pytest

from daemon_harness import Daemon, live_output, run, run_cell

MARKER = re.compile(r"\[… (\d+) bytes / (\d+) lines elided …\]\n")
HALF = 32768 // 2


@pytest.fixture(scope="module")
def daemon(moxel_bin, tmp_path_factory):
    d = Daemon(moxel_bin, tmp_path_factory.mktemp("output")).start()
    yield d
    d.kill()


def check_capture(stdout, output):
    """The journal's record of `output`: its first half-cap bytes, the marker
    counting exactly what was left out, and whole lines from its end, no more
    than half the cap and no less than that minus one line."""
    head = output[:HALF]
    if not head.endswith("\n"):
        head += "\n"
    assert stdout.startswith(head), stdout[:100]
    m = MARKER.match(stdout, len(head))
    assert m, stdout[len(head):len(head) + 100]
    tail = stdout[m.end():]
    assert 0 < len(tail) <= HALF and output.endswith(tail)
    start = len(output) - len(tail)
    assert output[start - 1] == "\n", "the tail starts at a line"
    before = output.rfind("\n", 0, start - 1) + 1
    assert len(output) - before >= HALF, "the tail keeps every whole line that fits"
    elided = output[HALF:start]
    assert (int(m.group(1)), int(m.group(2))) == (len(elided), elided.count("\n"))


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
