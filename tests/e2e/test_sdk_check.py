"""The fake model services read through the services' own TypeScript
clients: every stream shape the provider tests use must come out of the
published client the way the provider reads it."""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE / "fakes"))
import shapes  # noqa: E402
from sse_fake import FakeService  # noqa: E402

ROOT = HERE.parents[1]


@pytest.mark.parametrize("service,command", [
    ("anthropic", ["anthropic_check.cjs"]),
    ("openai", ["openai_check.cjs", "chat"]),
    ("chatgpt", ["openai_check.cjs", "responses"]),
])
def test_fake_matches_the_published_client(service, command):
    node = shutil.which("node")
    if node is None:
        pytest.skip("node is not installed")
    assert (ROOT / "node_modules").is_dir(), "run scripts/install-deps first"
    served = shapes.SHAPES[service]
    fake = FakeService(routes={f"/shape/{n}/": s["reply"] for n, s in served.items()})
    fake.shapes = {n: {"expect": s["expect"], "sdk": s["sdk"]} for n, s in served.items()}
    with fake:
        proc = subprocess.run([node, str(HERE / "sdk_check" / command[0]), *command[1:], fake.url], cwd=ROOT,
                              capture_output=True, timeout=120)
    out = proc.stdout.decode()
    assert proc.returncode == 0, out + proc.stderr.decode()
    assert "FAIL" not in out
