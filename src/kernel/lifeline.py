# moxel lifeline guard: ends this process's group when the daemon that
# started it ends, however it ended. Placed in front of the kernel runner
# and of the script wrapper (both run as `python -c`).
#
# The daemon holds the only write end of a pipe whose read end arrives as
# the descriptor named in MOXEL_LIFELINE_FD, so end of file on it means the
# daemon is gone. A watcher process in this group waits for that and then
# kills the whole group. It is a process and not a thread, because code that
# holds the interpreter lock can keep a thread from ever running; and it is
# no child of this process, so that waiting for "any child" here never finds
# it. It ends quietly once this process, and what it forked without exec,
# have closed the other pipe made here.

import os as _os


def _moxel_watch(lifeline, alive):
    import signal

    # The stop sequence signals the whole group; only SIGKILL ends the watch.
    for name in ("SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT", "SIGTSTP", "SIGTTIN", "SIGTTOU"):
        try:
            signal.signal(getattr(signal, name), signal.SIG_IGN)
        except (AttributeError, OSError, ValueError):
            pass
    # Holding nothing else open: the daemon reads the pipes of this group to
    # their end.
    null = _os.open(_os.devnull, _os.O_RDWR)
    for fd in (0, 1, 2):
        _os.dup2(null, fd)
    for name in _os.listdir("/dev/fd"):
        fd = int(name)
        if fd > 2 and fd not in (lifeline, alive):
            try:
                _os.close(fd)
            except OSError:
                pass
    try:
        _os.chdir("/")
    except OSError:
        pass
    import select

    while True:
        ready = select.select([lifeline, alive], [], [])[0]
        if lifeline in ready and not _os.read(lifeline, 512):
            _os.killpg(0, signal.SIGKILL)
        if alive in ready and not _os.read(alive, 512):
            _os._exit(0)


def _moxel_guard():
    text = _os.environ.pop("MOXEL_LIFELINE_FD", None)
    if text is None:
        return None, None
    lifeline = int(text)
    alive_r, alive_w = _os.pipe()
    first = _os.fork()
    if first == 0:
        try:
            if _os.fork() == 0:
                _moxel_watch(lifeline, alive_r)
        finally:
            _os._exit(0)
    _os.close(alive_r)
    _os.close(lifeline)
    return alive_w, first


# _MOXEL_ALIVE is kept open for the life of this process: its end tells the
# watcher to go. The go-between that started the watcher is reaped later
# (_moxel_reap), so that start-up does not wait for it.
_MOXEL_ALIVE, _MOXEL_GO_BETWEEN = _moxel_guard()


def _moxel_reap():
    global _MOXEL_GO_BETWEEN
    if _MOXEL_GO_BETWEEN is not None:
        _os.waitpid(_MOXEL_GO_BETWEEN, 0)
        _MOXEL_GO_BETWEEN = None
