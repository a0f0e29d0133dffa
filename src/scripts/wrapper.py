# moxel script wrapper, after the lifeline guard: becomes the script.
# Started as `python -c <guard and this> <file> <python> <script> <args...>`,
# it executes <file> with the arguments from <python> on. The exec keeps the
# process id, the group and the standard streams, so that the script's exit
# status, output and signals are its own.

import signal as _signal
import sys as _sys

# The script, and what it starts without closing descriptors, keep the
# watcher until they are gone; the script inherits no child of ours.
if _MOXEL_ALIVE is not None:
    _os.set_inheritable(_MOXEL_ALIVE, True)
    _moxel_reap()
# The interpreter ignores these at start; the script's starts as it would
# from the daemon.
for _name in ("SIGPIPE", "SIGXFSZ"):
    if hasattr(_signal, _name):
        _signal.signal(getattr(_signal, _name), _signal.SIG_DFL)
try:
    _os.execv(_sys.argv[1], _sys.argv[2:])
except OSError as _e:
    _sys.stderr.write("moxel: cannot start %s: %s\n" % (_sys.argv[1], _e.strerror))
    _os._exit(127)
