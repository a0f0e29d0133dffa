# moxel kernel runner: turns a plain Python interpreter into the session's
# kernel. Started as `python -c <this text>`; reads one JSON command per line
# on standard input, writes one JSON envelope per line on the protocol
# descriptor (MOXEL_PROTOCOL_FD, default 3; standard output when it is not
# open), and frames each cell's output on descriptors 1 and 2 with barrier
# lines so that the daemon can attribute it.
#
# The runner never imports matplotlib, pandas or numpy itself; it looks at
# them only when a cell has loaded them.

import ast
import base64
import importlib
import io
import json
import os
import signal
import sys
import threading
import time
import traceback

PREVIEW_MAX = 2048
SAMPLE_HEAD_ROWS = 5
SAMPLE_CELL_MAX = 256
COLUMNS_MAX = 100
INTROSPECTION_MAX_BYTES = 64 * 1024
DISPLAY_MAX_BYTES = 4 * 1024 * 1024

# Barrier lines carry the token the daemon chose for this start, so that no
# output of a cell is taken for one; cells never see it. By hand there is none.
_BARRIER_TOKEN = os.environ.pop("MOXEL_BARRIER_TOKEN", None)
BARRIER_START = "__MOXEL_BARRIER__:" + (_BARRIER_TOKEN + ":" if _BARRIER_TOKEN else "")

os.environ.setdefault("MPLBACKEND", "Agg")


def _protocol_fd():
    try:
        fd = int(os.environ.get("MOXEL_PROTOCOL_FD", "3"))
        os.fstat(fd)
    except (ValueError, OSError):
        return None
    # Processes that a cell starts must not keep the protocol pipe open:
    # its end of file is how the daemon learns that the kernel is gone.
    try:
        os.set_inheritable(fd, False)
    except OSError:
        pass
    return fd


_PROTO_FD = _protocol_fd()
_EMIT_LOCK = threading.Lock()
_ORIG_STDOUT = sys.stdout

_root = os.environ.get("MOXEL_WORKSPACE_ROOT")
_SRC_PATH = os.path.join(_root, "src") if _root else None
if _SRC_PATH and _SRC_PATH not in sys.path:
    sys.path.insert(0, _SRC_PATH)

NS = {"__name__": "__main__"}


# ---------------------------------------------------------------- standard streams

# Whether the last byte written on descriptors 1 and 2 through Python ended a
# line: a barrier must start on a fresh line or the daemon takes it for
# output and never sees the cell close.
_AT_LINE_START = {1: True, 2: True}


class _TrackedFileIO(io.FileIO):
    written = 0.0  # monotonic time of the last write

    def write(self, b):
        n = super().write(b)
        if n:
            _AT_LINE_START[self.fileno()] = bytes(memoryview(b)[n - 1:n]) == b"\n"
        self.written = time.monotonic()
        return n


# A cell's output that comes slowly is written at once, line by line, so
# that what a cell printed just before the kernel died (os._exit, a crash,
# the out-of-memory killer) is not lost with it. Output that comes fast
# gathers in a buffer and reaches the descriptor once _GATHER has passed
# since the last write, or a pipe's worth at a time: one system call per
# print made a cell that prints many short lines as slow as the pipe's
# wake-ups. The buffer is also emptied on every flush (barriers,
# flush=True), before the cell starts or forks a process (which writes to
# the same descriptor, and must not write it twice), and by the flusher
# thread _FLUSH_DELAY after anything was left in it.
_OUTPUT_BUFFER = 64 * 1024
_GATHER = 0.001
_FLUSH_DELAY = 0.005
_PENDING = threading.Event()


class _CellStream(io.TextIOWrapper):
    def write(self, s):
        n = super().write(s)
        if "\n" in s and time.monotonic() - self.raw_file.written >= _GATHER:
            self.flush()
        elif not _PENDING.is_set():
            _PENDING.set()
        return n


def _tracked_stream(fd, errors):
    try:
        raw = _TrackedFileIO(fd, "wb", closefd=False)
        stream = _CellStream(io.BufferedWriter(raw, _OUTPUT_BUFFER), encoding="utf-8", errors=errors,
                             write_through=True)
        stream.raw_file = raw
        return stream
    except OSError:
        return None


def _flush_output():
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except Exception:
            pass


def _flusher():
    while True:
        _PENDING.wait()
        time.sleep(_FLUSH_DELAY)
        # Cleared before the flush: output left after it sets it again.
        _PENDING.clear()
        _flush_output()


_PROCESS_EVENTS = frozenset(("os.fork", "os.forkpty", "os.system", "os.exec", "os.posix_spawn", "os.spawn",
                             "subprocess.Popen"))


def _before_process(event, args):
    # What a cell printed comes before what a process it starts prints, and
    # a forked child does not write it a second time.
    if event in _PROCESS_EVENTS:
        _flush_output()


def _setup_streams():
    # Commands arrive on a private copy of standard input; descriptor 0
    # becomes the null device, so input() in a cell, or a process it starts,
    # reads end of file instead of the next command.
    cmd_fd = os.dup(0)
    try:
        null = os.open(os.devnull, os.O_RDONLY)
        os.dup2(null, 0)
        os.close(null)
        sys.stdin = io.TextIOWrapper(io.FileIO(0, "rb", closefd=False), encoding="utf-8")
    except OSError:
        pass
    out = _tracked_stream(1, "strict")
    err = _tracked_stream(2, "backslashreplace")
    if out is not None:
        sys.stdout = out
    if err is not None:
        sys.stderr = err
    sys.addaudithook(_before_process)
    threading.Thread(target=_flusher, name="moxel-flusher", daemon=True).start()
    return io.open(cmd_fd, "rb")


# ---------------------------------------------------------------- interrupts

# SIGINT stops a running cell; outside a cell (waiting for a command, writing
# barriers and envelopes) it is ignored so that it cannot end the runner.
# While the main thread writes an envelope the interrupt waits until the line
# is whole: a torn line would swallow the next envelope with it.
_IN_CELL = False
_EMITTING = False
_PENDING_INT = False
_MAIN_IDENT = threading.main_thread().ident


def _on_sigint(signum, frame):
    global _PENDING_INT
    if not _IN_CELL:
        return
    if _EMITTING:
        _PENDING_INT = True
        return
    raise KeyboardInterrupt


# ---------------------------------------------------------------- envelopes


# One encoder for every envelope: json.dumps would build a new one per call.
_ENCODER = json.JSONEncoder(separators=(", ", ": "), ensure_ascii=False, default=str)


def _json_text(obj):
    return _ENCODER.encode(obj)


def _emit_real(obj):
    global _EMITTING, _PENDING_INT
    data = (_json_text(obj) + "\n").encode("utf-8", "replace")
    on_main = threading.get_ident() == _MAIN_IDENT
    if on_main:
        _EMITTING = True
    try:
        _write_envelope(data)
    finally:
        if on_main:
            _EMITTING = False
            if _PENDING_INT:
                _PENDING_INT = False
                if _IN_CELL:
                    raise KeyboardInterrupt


def _write_envelope(data):
    with _EMIT_LOCK:
        if _PROTO_FD is not None:
            view = memoryview(data)
            while view:
                try:
                    n = os.write(_PROTO_FD, view)
                except InterruptedError:
                    continue
                except OSError:
                    return
                if n <= 0:
                    return
                view = view[n:]
        else:
            _ORIG_STDOUT.write(data.decode("utf-8"))
            _ORIG_STDOUT.flush()


def _emit(kind, **fields):
    obj = {"kind": kind}
    obj.update(fields)
    _emit_real(obj)


def _emit_barrier(cell_id, op):
    _flush_output()
    line = (BARRIER_START + cell_id + ":" + op + "\n").encode("utf-8", "replace")
    for fd in (1, 2):
        data = line if _AT_LINE_START.get(fd, True) else b"\n" + line
        try:
            os.write(fd, data)
        except OSError:
            return
        _AT_LINE_START[fd] = True


# ---------------------------------------------------------------- introspection


def _short_repr(value):
    try:
        text = repr(value)
    except Exception as e:
        return "<repr-error: %s>" % type(e).__name__
    if len(text) > SAMPLE_CELL_MAX:
        return text[:SAMPLE_CELL_MAX] + "\u2026"
    return text


def _loaded(name):
    return sys.modules.get(name)


def _introspect_scalar(v):
    if v is None:
        return {"kind": "none"}
    if isinstance(v, (bool, int, float)):
        return {"kind": "scalar", "value": v}
    if isinstance(v, str):
        return {"kind": "string", "len": len(v), "sample": v[:SAMPLE_CELL_MAX],
                "truncated": len(v) > SAMPLE_CELL_MAX}
    if isinstance(v, bytes):
        return {"kind": "bytes", "len": len(v), "sample_hex": v[:SAMPLE_CELL_MAX].hex(),
                "truncated": len(v) > SAMPLE_CELL_MAX}
    return None


def _introspect_dataframe(v):
    pd = _loaded("pandas")
    if pd is None or not isinstance(v, pd.DataFrame):
        return None
    rows, cols = v.shape
    listed = list(v.columns[:COLUMNS_MAX])
    try:
        head = []
        for row in v.head(SAMPLE_HEAD_ROWS).itertuples(index=False, name=None):
            head.append(["None" if _is_missing(pd, x) else _short_repr(x) for x in row])
    except Exception:
        head = None
    return {"kind": "dataframe", "rows": rows, "cols": cols, "columns": listed,
            "columns_truncated": cols > COLUMNS_MAX,
            "dtypes": [str(v.dtypes.iloc[i]) for i in range(len(listed))],
            "sample_head": head}


def _is_missing(pd, x):
    try:
        return bool(pd.isna(x))
    except Exception:
        return False


def _introspect_series(v):
    pd = _loaded("pandas")
    if pd is None or not isinstance(v, pd.Series):
        return None
    rec = {"kind": "series", "dtype": str(v.dtype), "length": len(v), "name": _short_repr(v.name)}
    try:
        rec["sample"] = [_short_repr(x) for x in v.head(SAMPLE_HEAD_ROWS).tolist()]
    except Exception:
        pass
    return rec


def _introspect_ndarray(v):
    np = _loaded("numpy")
    if np is None or not isinstance(v, np.ndarray):
        return None
    rec = {"kind": "ndarray", "dtype": str(v.dtype), "shape": [int(n) for n in v.shape],
           "size": int(v.size), "ndim": int(v.ndim)}
    try:
        flat = v.reshape(-1)[:SAMPLE_HEAD_ROWS]
        rec["sample"] = [_short_repr(x) for x in flat.tolist()]
    except Exception:
        pass
    return rec


def _introspect_path(v):
    import pathlib
    if not isinstance(v, pathlib.PurePath):
        return None
    rec = {"kind": "path", "value": str(v), "exists": False}
    if isinstance(v, pathlib.Path):
        try:
            rec["exists"] = v.exists()
            if rec["exists"]:
                rec["size"] = v.stat().st_size
        except Exception:
            pass
    return rec


def _introspect_sequence(v):
    if isinstance(v, (list, tuple)):
        return {"kind": "sequence", "py_type": type(v).__name__, "length": len(v),
                "sample_head": [_short_repr(x) for x in v[:SAMPLE_HEAD_ROWS]],
                "truncated": len(v) > SAMPLE_HEAD_ROWS}
    if isinstance(v, (set, frozenset)):
        sample = []
        for x in v:
            if len(sample) == SAMPLE_HEAD_ROWS:
                break
            sample.append(_short_repr(x))
        return {"kind": "set", "py_type": type(v).__name__, "length": len(v), "sample": sample,
                "truncated": len(v) > SAMPLE_HEAD_ROWS}
    return None


def _introspect_mapping(v):
    if not isinstance(v, dict):
        return None
    keys = []
    for k in v:
        if len(keys) == SAMPLE_HEAD_ROWS:
            break
        keys.append(_short_repr(k))
    return {"kind": "mapping", "length": len(v), "sample_keys": keys,
            "truncated": len(v) > SAMPLE_HEAD_ROWS}


INTROSPECTORS = [
    _introspect_scalar,
    _introspect_dataframe,
    _introspect_series,
    _introspect_ndarray,
    _introspect_path,
    _introspect_sequence,
    _introspect_mapping,
]


def _introspect(value):
    record = None
    for introspector in INTROSPECTORS:
        try:
            record = introspector(value)
        except Exception:
            record = None
        if record is not None:
            break
    if record is None:
        record = {"kind": "object", "py_type": type(value).__name__}
    try:
        too_large = len(_json_text(record)) > INTROSPECTION_MAX_BYTES
    except Exception:
        too_large = True
    if too_large:
        record = {"kind": "unknown", "reason": "introspection too large"}
    return record


def _title(record, value):
    kind = record.get("kind")
    get = lambda key: record.get(key, "?")
    if kind == "dataframe":
        return "DataFrame \u00b7 %s\u00d7%s" % (get("rows"), get("cols"))
    if kind == "series":
        return "Series \u00b7 %s" % get("length")
    if kind == "ndarray":
        shape = record.get("shape")
        return "ndarray \u00b7 " + ("\u00d7".join(str(n) for n in shape) if shape is not None else "?")
    if kind == "sequence":
        return "%s \u00b7 %s" % (get("py_type"), get("length"))
    if kind == "mapping":
        return "dict \u00b7 %s" % get("length")
    if kind == "string":
        return "str \u00b7 %s" % get("len")
    if kind == "none":
        return "None"
    return type(value).__name__


# ---------------------------------------------------------------- pictures


def _capture_figures(cell_id):
    plt = _loaded("matplotlib.pyplot")
    if plt is None:
        return False
    try:
        numbers = list(plt.get_fignums())
    except Exception:
        return False
    captured = False
    for num in numbers:
        fig = None
        try:
            fig = plt.figure(num)
            buf = io.BytesIO()
            fig.savefig(buf, format="png", bbox_inches="tight")
            png = buf.getvalue()
            env = {"kind": "display", "cell_id": cell_id, "mime": "image/png"}
            try:
                w, h = fig.get_size_inches()
                dpi = fig.dpi
                env["width"] = int(w * dpi)
                env["height"] = int(h * dpi)
            except Exception:
                pass
            if len(png) > DISPLAY_MAX_BYTES:
                env["truncated"] = True
                env["bytes"] = len(png)
            else:
                env["data"] = base64.b64encode(png).decode("ascii")
                env["bytes"] = len(png)
            _emit_real(env)
            captured = True
        except Exception as e:
            _emit("diagnostic", message="figure capture failed: %s: %s" % (type(e).__name__, e))
        finally:
            try:
                plt.close(fig if fig is not None else num)
            except Exception:
                pass
    return captured


def _is_figure_or_axes(value):
    if _loaded("matplotlib.pyplot") is None:
        return False
    try:
        classes = []
        figure = _loaded("matplotlib.figure")
        axes = _loaded("matplotlib.axes")
        if figure is not None:
            classes.append(figure.Figure)
        if axes is not None:
            classes.append(axes.Axes)
        return bool(classes) and isinstance(value, tuple(classes))
    except Exception:
        return False


def _emit_value_picture(cell_id, value):
    for method, mime in (("_repr_png_", "image/png"), ("_repr_jpeg_", "image/jpeg")):
        fn = getattr(value, method, None)
        if fn is None or not callable(fn):
            continue
        try:
            data = fn()
        except Exception:
            continue
        if data is None:
            continue
        if isinstance(data, tuple):
            data = data[0] if data else None
        if isinstance(data, str):
            _emit("display", cell_id=cell_id, mime=mime, data=data, bytes=len(data))
            return
        if isinstance(data, (bytes, bytearray)):
            env = {"kind": "display", "cell_id": cell_id, "mime": mime, "bytes": len(data)}
            if len(data) > DISPLAY_MAX_BYTES:
                env["truncated"] = True
            else:
                env["data"] = base64.b64encode(bytes(data)).decode("ascii")
            _emit_real(env)
            return


def _emit_return(cell_id, value):
    introspection = _introspect(value)
    try:
        preview = repr(value)
    except Exception as e:
        preview = "<repr-error: %s>" % type(e).__name__
    truncated = len(preview) > PREVIEW_MAX
    if truncated:
        preview = preview[:PREVIEW_MAX]
    try:
        size = sys.getsizeof(value)
    except Exception:
        size = None
    cls = type(value)
    result = {
        "type": "%s.%s" % (cls.__module__, cls.__name__),
        "title": _title(introspection, value),
        "preview": preview,
        "preview_truncated": truncated,
        "bytes_estimate": size,
    }
    _emit("return", cell_id=cell_id, result=result, introspection=introspection)


# ---------------------------------------------------------------- cells


def _run(cell_id, code):
    global _IN_CELL, _PENDING_INT
    start = time.monotonic()
    _PENDING_INT = False
    _emit("started", cell_id=cell_id)
    _emit_barrier(cell_id, "open")
    importlib.invalidate_caches()
    status = "ok"
    try:
        _IN_CELL = True
        filename = "<cell:%s>" % cell_id
        tree = ast.parse(code, filename=filename, mode="exec")
        last = None
        if tree.body and isinstance(tree.body[-1], ast.Expr):
            last = ast.Expression(body=tree.body.pop().value)
        if tree.body:
            exec(compile(tree, filename, "exec"), NS, NS)
        value = None
        if last is not None:
            value = eval(compile(last, filename, "eval"), NS, NS)
        captured = _capture_figures(cell_id)
        suppressed = captured and _is_figure_or_axes(value)
        if value is not None and not suppressed:
            _emit_value_picture(cell_id, value)
            _emit_return(cell_id, value)
        _IN_CELL = False
    except KeyboardInterrupt:
        _IN_CELL = False
        status = "aborted"
        _emit("error", cell_id=cell_id, data="KeyboardInterrupt: cell cancelled\n")
    except BaseException:
        _IN_CELL = False
        status = "error"
        _emit("error", cell_id=cell_id, data=traceback.format_exc())
    finally:
        _IN_CELL = False
    _emit_barrier(cell_id, "close")
    _emit("done", cell_id=cell_id, status=status, duration_ms=int((time.monotonic() - start) * 1000))


def _main():
    commands = _setup_streams()
    try:
        signal.signal(signal.SIGINT, _on_sigint)
    except (ValueError, OSError):
        pass
    _emit("ready", python=sys.version.split()[0], platform=sys.platform)
    # The lifeline guard in front of the runner (when the daemon put it there)
    # left a process of its start-up to reap.
    reap = globals().get("_moxel_reap")
    if reap is not None:
        reap()
    for raw in commands:
        line = raw.decode("utf-8", "replace").strip()
        if not line:
            continue
        try:
            cmd = json.loads(line)
        except Exception as e:
            _emit("diagnostic", message="bad json: %s" % e)
            continue
        name = cmd.get("cmd") if isinstance(cmd, dict) else None
        if name == "run":
            try:
                cell_id, code = cmd["cell_id"], cmd["code"]
            except KeyError as e:
                _emit("diagnostic", message="missing field for run: %s" % e)
                continue
            _run(str(cell_id), str(code))
        elif name == "cancel":
            pass
        elif name == "shutdown":
            break
        else:
            _emit("diagnostic", message="unknown cmd: %r" % (name,))


_main()
