"""Who may reach a running daemon, and what it leaves under `.moxel`:
private whatever the umask."""

import os
import pathlib
import stat

from daemon_harness import Daemon, run, run_cell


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


def test_every_path_under_moxel_is_private_whatever_the_umask(moxel_bin, tmp_path):
    d = Daemon(moxel_bin, tmp_path / "d", preexec_fn=lambda: os.umask(0)).start()
    moxel = d.workspace / ".moxel"

    async def body():
        c = await d.client()
        await c.subscribe()
        await run_cell(c, "print('private')", "p1")
    run(body())

    modes = modes_under(moxel)
    [session] = d.session_dirs()
    for must in ("daemon", "daemon/lock", "daemon/sock", "sessions",
                 f"sessions/{session.name}", f"sessions/{session.name}/journal.jsonl"):
        assert must in modes, must
    for path, (kind, mode) in modes.items():
        assert mode == (0o600 if kind == "file" else 0o700), f"{path} ({kind}) has mode {mode:o}"
    assert stat.S_IMODE(moxel.stat().st_mode) == 0o700
    # What the workspace holds for the user stays theirs to share.
    assert stat.S_IMODE((d.workspace / ".gitignore").stat().st_mode) == 0o666
    assert d.stop() == 0
