"""A cell whose result is large: its end entry stays within the journal's
line limit, so the cell ends, and the journal still reads."""

import json

from daemon_harness import Daemon, run, run_cell

# 30 open figures of 3 MB of PNG each (4 MB in base64): far more than one
# journal line may hold when every picture is kept. The machine has no
# plotting library, so the cell registers a stand-in for the part of
# matplotlib.pyplot that the kernel uses to capture open figures.
FIGURES = """
import os, sys, types
class Figure:
    dpi = 100
    def __init__(self, n):
        self.png = b"\\x89PNG\\r\\n\\x1a\\n" + os.urandom(3_000_000 - 8 - n)
    def get_size_inches(self):
        return (10.0, 10.0)
    def savefig(self, buf, **kw):
        buf.write(self.png)
figures = {n: Figure(n) for n in range(1, 31)}
plt = types.ModuleType("matplotlib.pyplot")
plt.get_fignums = lambda: sorted(figures)
plt.figure = lambda n: figures[n]
plt.close = lambda f: [figures.pop(k) for k, v in list(figures.items()) if v is f]
sys.modules["matplotlib.pyplot"] = plt
"""
BUDGET = 16 << 20


def test_later_displays_are_recorded_truncated_once_the_budget_is_spent(tmp_path, moxel_bin):
    d = Daemon(moxel_bin, tmp_path).start()
    try:
        async def body():
            c = await d.client()
            await c.subscribe()
            frames = await run_cell(c, FIGURES, "figures", timeout=300)
            end = frames[-1]["entry"]["kind"]
            assert end["type"] == "cell_exec"
            displays = end["envelope"]["displays"]
            assert len(displays) == 30
            kept = [p for p in displays if "data" in p]
            dropped = [p for p in displays if "data" not in p]
            assert len(kept) == 4  # 4 MB each in base64, within 16 MiB; a fifth is not
            # Whole pictures first, while the budget lasts; then type and size only.
            assert displays[:len(kept)] == kept
            assert sum(len(p["data"]) for p in kept) <= BUDGET
            for p in dropped:
                assert p["mime"] == "image/png" and p["truncated"] is True
                assert 2_999_900 < p["bytes"] <= 3_000_000
                assert (p["width"], p["height"]) == (1000, 1000)
            # A new client replays the journal, this entry included.
            late = await d.client()
            entries, _ = await late.subscribe()
            assert [e["kind"]["type"] for e in entries][-2:] == ["cell_started", "cell_exec"]

        run(body(), timeout=400)
        [session] = d.session_dirs()
        lines = (session / "journal.jsonl").read_bytes().split(b"\n")
        assert lines[-1] == b""
        assert all(len(line) < 64 << 20 for line in lines)
        assert [json.loads(line)["kind"]["type"] for line in lines[:-1]] == ["cell_started", "cell_exec"]
    finally:
        d.kill()
