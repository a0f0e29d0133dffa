"""The agent's tools through the real daemon: what the model service is sent
as the tool list, and a tool call that asks the user, driven by a fake
Anthropic service that plays the model's part."""

import asyncio
import hashlib
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "fakes"))
from sse_fake import FakeService  # noqa: E402
from shapes import A_PROBE_OK as PROBE, a_text_reply as text_reply, a_tool_reply as tool_reply  # noqa: E402

from daemon_process import DaemonProcess, connect, subscribe_and_run  # noqa: E402

KEY = "sk-ant-e2e-tools"

# name: (description bytes, sha256 of the description)
DESCRIPTIONS = [
    ("plan", 1193, "8a429085d9426505b58cb005b0cff9aeda12a5deb7cb12c054f5e95ec2108f9d"),
    ("backlog", 1055, "0c620ab4290baef63557f470c2c7f3e16fe92ee53b269ab30a6c5c484ea0a045"),
    ("cell_run", 330, "d3f672d15c3caaed818ca214ec2f3f13ec43cbe46a5ae7f9956aea5ee89be6bd"),
    ("script_run", 625, "c6a652b8134e4a2810b0c36af43e13e904c6fbe41f5671bed4f680f8dfaffee0"),
    ("read", 459, "afe08875c789c97141673941093edff66e8fe1b2d7e4b93def0a07bcc1d4319a"),
    ("glob", 204, "3b688a139ecc5a3e0260821b6ca855a5e2ef0df1f02bc6010f4bd1a2cdaf079a"),
    ("file_create", 342, "32fd3fb94c554df6ccc2b5a230ae451d0ac01c1cc0b3433988b563f3eccd5e62"),
    ("file_delete", 254, "b1b83c520bf3d2b3c1a9c76948bbc4a974127349e8082d58d6b0237005f41aab"),
    ("file_move", 259, "1c5f333fc634a2a4c8276a8b52bd1dea6121aea0e22f0d72e7c77b2dce199281"),
    ("file_edit", 413, "c5331e0f8824b38ead52a2cdd26ffbd6a468fffe8d5be410efae1d3b836c5fa3"),
    ("grep", 179, "4a9f4fa9c80785e3c67fc9128eac7957a51994104c1358b33884dc35db334a0b"),
]

FILE_DELETE_SCHEMA = (
    '{"properties":{"path":{"description":"Workspace-relative path to delete.","type":"string"},'
    '"rationale":{"description":"Short one-line reason for removing this file.","type":"string"},'
    '"require_approval":{"default":false,"description":"If true, force a user prompt even at L3.",'
    '"type":"boolean"}},"required":["path","rationale"],"type":"object"}')
READ_SCHEMA = (
    '{"properties":{"path":{"description":"Workspace-relative path to read.","type":"string"},'
    '"range":{"description":"Optional 1-indexed inclusive line range.","properties":{"end":{"format":"uint",'
    '"minimum":0.0,"type":"integer"},"start":{"format":"uint","minimum":0.0,"type":"integer"}},'
    '"required":["end","start"],"type":["object","null"]}},"required":["path"],"type":"object"}')


def start(moxel_bin, tmp_path, fake, *args):
    home = tmp_path / "home" / ".moxel"
    home.mkdir(parents=True, exist_ok=True)
    d = DaemonProcess(moxel_bin, tmp_path / "w", home, env={"ANTHROPIC_API_KEY": KEY},
                      args=("--base-url", fake.url, "--model", "claude-e2e", *args)).ready()
    assert d.wait_line("agent provider validated") is not None
    return d


async def run_agent(daemon, prompt, on_frame=None, until=None):
    """Subscribes, starts an agent run and reads frames until `until` holds;
    `on_frame` may answer frames. Returns every frame after the replay."""
    frames = []
    async with connect(daemon) as ws:
        await subscribe_and_run(ws, prompt)

        async def loop():
            while True:
                frame = json.loads(await ws.recv())
                frames.append(frame)
                if on_frame:
                    await on_frame(ws, frame)
                if until(frame):
                    return

        await asyncio.wait_for(loop(), 60)
    return frames


def entry_type(frame):
    return frame["entry"]["kind"]["type"] if frame.get("event") == "journal_entry" else None


def is_turn(frame):
    return entry_type(frame) == "agent_turn"


def test_first_request_offers_the_eleven_tools(moxel_bin, tmp_path):
    with FakeService([PROBE, text_reply("hi")]) as fake:
        d = start(moxel_bin, tmp_path, fake)
        try:
            asyncio.run(run_agent(d, "hello", until=is_turn))
        finally:
            d.stop()
        req = fake.wait_requests(2)[1]
        raw = req["body"]
        tools = json.loads(raw)["tools"]
        assert [t["name"] for t in tools] == [name for name, _, _ in DESCRIPTIONS]
        for t, (name, size, digest) in zip(tools, DESCRIPTIONS):
            data = t["description"].encode()
            assert (len(data), hashlib.sha256(data).hexdigest()) == (size, digest), name
        # The schemas as written on the wire: keys sorted, minimum as 0.0.
        assert '"input_schema":' + FILE_DELETE_SCHEMA in raw
        assert '"input_schema":' + READ_SCHEMA in raw
        assert raw.count('"minimum":0.0') == 3  # range.start, range.end, timeout_s


def test_a_question_denied_by_the_user(moxel_bin, tmp_path):
    args = {"code": "open('x', 'w')", "require_approval": True, "rationale": "write a file"}
    with FakeService([PROBE, tool_reply(("toolu_01", "cell_run", args)), text_reply("ok, I won't")]) as fake:
        d = start(moxel_bin, tmp_path, fake, "--autonomy", "L3")
        asked = {}

        async def answer(ws, frame):
            if frame.get("event") == "permission_pending":
                asked.update(frame)
                await ws.send(json.dumps({"op": "approve_permission", "request_id": frame["request_id"],
                                          "decision": "deny"}))

        try:
            frames = asyncio.run(run_agent(d, "write it", on_frame=answer, until=is_turn))
        finally:
            d.stop()

        assert asked == {"event": "permission_pending", "request_id": asked["request_id"], "tool": "cell_run",
                         "scope": "*", "rationale": "write a file"}
        rid = asked["request_id"]
        order = [entry_type(f) or f["event"] for f in frames
                 if entry_type(f) in ("permission_request", "permission_decision", "tool_call")
                 or f.get("event") in ("permission_pending", "permission_resolved")]
        assert order == ["permission_request", "permission_pending", "permission_decision", "permission_resolved",
                         "tool_call"]
        [decision] = [f["entry"]["kind"] for f in frames if entry_type(f) == "permission_decision"]
        assert decision == {"type": "permission_decision", "request_id": rid, "tool": "cell_run", "scope": "*",
                            "decision": "deny", "actor": "user"}
        [resolved] = [f for f in frames if f.get("event") == "permission_resolved"]
        assert resolved == {"event": "permission_resolved", "request_id": rid, "decision": "deny"}
        assert not any(entry_type(f) == "cell_started" for f in frames)
        assert not (tmp_path / "w" / "x").exists()

        # The model reads, in the conversation rebuilt from the journal, that
        # the user said no.
        second = json.loads(fake.wait_requests(3)[2]["body"])
        texts = [block["text"] for m in second["messages"] if isinstance(m["content"], list)
                 for block in m["content"] if block.get("type") == "text"]
        [call] = [t for t in texts if t.startswith("<tool_call ")]
        assert 'tool="cell_run"' in call
        assert ('{"error":"&lt;tool_error type=\\"permission-denied\\" '
                'message=\\"permission denied: user denied\\"/&gt;"}') in call


def test_a_plan_edited_in_its_approval_is_the_plan_saved(moxel_bin, tmp_path):
    create = {"op": "create", "goal": "first goal",
              "steps": [{"id": "S1", "question": "What?", "method": "look"}]}
    with FakeService([PROBE, tool_reply(("toolu_01", "plan", create)), text_reply("planned")]) as fake:
        d = start(moxel_bin, tmp_path, fake, "--autonomy", "L2")
        asked = {}

        async def approve(ws, frame):
            if frame.get("event") == "permission_pending":
                asked.update(frame)
                edited = frame["plan_markdown"].replace("first goal", "edited goal")
                await ws.send(json.dumps({"op": "edit_plan", "request_id": frame["request_id"], "content": edited}))
                await ws.send(json.dumps({"op": "approve_plan", "request_id": frame["request_id"],
                                          "action": "approve"}))

        try:
            frames = asyncio.run(run_agent(d, "plan it", on_frame=approve, until=is_turn))
        finally:
            d.stop()

        assert asked["tool"] == "plan.create" and asked["plan"] is True
        assert asked["rationale"] == "Goal: first goal\n\nSteps (1):\n  1. S1 \u2014 What?"
        assert "- Approved: pending\n" in asked["plan_markdown"]
        [created] = [f["entry"]["kind"] for f in frames if entry_type(f) == "plan_created"]
        assert created == {"type": "plan_created", "goal": "edited goal", "step_count": 1, "version": 1}
        [plan_md] = list((tmp_path / "w" / ".moxel" / "sessions").glob("*/plan.md"))
        text = plan_md.read_text()
        assert "- Goal: edited goal\n" in text and "### S1 \u2014 approved\n" in text
