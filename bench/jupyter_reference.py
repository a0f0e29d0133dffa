"""Jupyter's figures for bench_daemon, measured with Debian's jupyter_client
and ipykernel: kernel start to ready, execute-request to idle (over the
kernel's own ZeroMQ sockets, no client library in between), the kernel
process's resident size after the cells, and the output rate of cells that
print 20 MB (execute-request to idle with every stream message received,
the bytes checked). Prints one JSON object."""

import json
import os
import statistics
import subprocess
import sys
import time

os.environ.setdefault("PYDEVD_DISABLE_FILE_VALIDATION", "1")

import zmq  # noqa: E402
from jupyter_client.manager import KernelManager  # noqa: E402
from jupyter_client.session import Session  # noqa: E402


def rss_kb(pid):
    out = subprocess.run(["ps", "-o", "rss=", "-p", str(pid)], capture_output=True, text=True).stdout.strip()
    return int(out) if out else 0


def start():
    t0 = time.perf_counter()
    km = KernelManager(kernel_name="python3")
    km.start_kernel(stderr=subprocess.DEVNULL)
    kc = km.client()
    kc.start_channels()
    kc.wait_for_ready(timeout=120)
    elapsed = time.perf_counter() - t0
    kc.stop_channels()
    return km, elapsed


# The printing cells, as bench_daemon runs them: (name, code, line, lines).
OUTPUT_CELLS = [
    ("output", "line = 'x' * 1023\nfor i in range(20480):\n    print(line)", "x" * 1023 + "\n", 20480),
    ("output_short_lines", "line = 'y' * 99\nfor i in range(200000):\n    print(line)", "y" * 99 + "\n", 200000),
]
OUTPUT_RUNS = 3


def execute(session, shell, iopub, code):
    """Runs one cell to idle; returns the seconds taken and its standard output."""
    content = {"code": code, "silent": False, "store_history": True, "user_expressions": {},
               "allow_stdin": False, "stop_on_error": True}
    t0 = time.perf_counter()
    msg_id = session.send(shell, "execute_request", content)["header"]["msg_id"]
    out = []
    while True:
        _, parts = session.feed_identities(iopub.recv_multipart())
        m = session.deserialize(parts)
        if m["parent_header"].get("msg_id") != msg_id:
            continue
        if m["msg_type"] == "stream" and m["content"]["name"] == "stdout":
            out.append(m["content"]["text"])
        elif m["msg_type"] == "status" and m["content"]["execution_state"] == "idle":
            break
    elapsed = time.perf_counter() - t0
    shell.recv_multipart()  # the execute_reply
    return elapsed, "".join(out)


def output_rates(session, shell, iopub):
    """MB/s of each printing cell, the best of a few runs."""
    rates = {}
    for name, code, line, lines in OUTPUT_CELLS:
        expected = line * lines
        best = None
        for _ in range(OUTPUT_RUNS):
            elapsed, out = execute(session, shell, iopub, code)
            if out != expected:
                raise SystemExit(f"{name}: {len(out)} bytes of output, expected {len(expected)}")
            best = elapsed if best is None else min(best, elapsed)
        rates[name + "_mb_s"] = len(expected) / 1e6 / best
    return rates


def main():
    cells = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    starts = []
    for _ in range(3):
        km, elapsed = start()
        starts.append(elapsed)
        km.shutdown_kernel(now=True)
    km, elapsed = start()
    starts.append(elapsed)

    info = km.get_connection_info()
    ctx = zmq.Context()
    session = Session(key=info["key"], signature_scheme=info["signature_scheme"])
    shell = ctx.socket(zmq.DEALER)
    shell.connect(f"tcp://{info['ip']}:{info['shell_port']}")
    iopub = ctx.socket(zmq.SUB)
    iopub.setsockopt(zmq.SUBSCRIBE, b"")
    iopub.connect(f"tcp://{info['ip']}:{info['iopub_port']}")
    time.sleep(0.5)  # the subscription reaches the kernel

    content = {"code": "1+1", "silent": False, "store_history": True, "user_expressions": {},
               "allow_stdin": False, "stop_on_error": True}
    times = []
    for _ in range(cells):
        t0 = time.perf_counter()
        msg_id = session.send(shell, "execute_request", content)["header"]["msg_id"]
        while True:
            _, parts = session.feed_identities(iopub.recv_multipart())
            m = session.deserialize(parts)
            if (m["parent_header"].get("msg_id") == msg_id and m["msg_type"] == "status"
                    and m["content"]["execution_state"] == "idle"):
                break
        times.append(time.perf_counter() - t0)
        shell.recv_multipart()  # the execute_reply

    pid = km.provisioner.process.pid
    result = {"start_ms": statistics.median(starts) * 1000, "roundtrip_ms": statistics.median(times) * 1000,
              "rss_kb": rss_kb(pid)}
    result.update(output_rates(session, shell, iopub))
    shell.close(0)
    iopub.close(0)
    km.shutdown_kernel(now=True)
    print(json.dumps(result))


if __name__ == "__main__":
    main()
