"""The terminal client against a scripted daemon: permission questions, the
plan approval box and the external editor, cancelling, a run in flight at
connect time, and the repair of a lagging journal stream."""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "fakes"))
from fake_daemon import FakeDaemon, entry  # noqa: E402

from tui_harness import Tui, wait_until  # noqa: E402

PLAN = "# Plan\n\n## Status\n\n- **Goal:** ship it\n\n## Steps\n\n### S1 — planned\n\n**Question:** how?\n"

EDITOR = """\
mode=$(cat "$EDITOR_MODE")
echo "$1" > "$EDITOR_SEEN/path"
stat -c %a "$1" > "$EDITOR_SEEN/perm"
case "$mode" in
  append) echo "- extra line" >> "$1" ;;
  fail) exit 1 ;;
  same) : ;;
esac
"""


@pytest.fixture
def fake_and_tui(moxel_bin, ws, tmp_path):
    made = []

    def start(replay=(), subscribed=None, env=None, size=(80, 24)):
        fake = FakeDaemon(ws, replay=replay, subscribed=subscribed)
        t = Tui(moxel_bin, ws, tmp_path / "home" / ".moxel", tmp_path, env=env, size=size)
        made.append((fake, t))
        t.wait_ready()
        return fake, t

    yield start
    for fake, t in made:
        t.finish("C-c", "C-c")
        fake.close()


def test_first_frames_and_permission_keys(fake_and_tui):
    fake, t = fake_and_tui()
    assert fake.ops[:2] == [{"op": "hello", "client": "tui"}, {"op": "subscribe"}]
    fake.send({"event": "journal_entry", "entry": entry(
        {"type": "permission_request", "request_id": "01REQUEST00000000000000001", "tool": "file_delete",
         "scope": "src/a.py", "rationale": "tidy up"})},
        {"event": "permission_pending", "request_id": "01REQUEST00000000000000001", "tool": "file_delete",
         "scope": "src/a.py", "rationale": "tidy up"})
    rows = t.wait_for("[a]llow once  [s]ession  [w]always  [d]eny")
    assert "[perm 01RE…0001] file_delete · src/a.py" in "\n".join(rows)
    t.keys("s")
    assert fake.wait_op(lambda op: op["op"] == "approve_permission") == {
        "op": "approve_permission", "request_id": "01REQUEST00000000000000001", "decision": "allow_session"}
    # With text in the composer the letters are typed, not answers.
    t.type("x")
    t.type("w")
    t.wait_for(lambda rows: rows[-1] == "ask> xw")
    t.keys("Escape")
    t.wait_for(lambda rows: rows[-1] == "ask>")  # a lone ESC is told from a sequence by a short wait
    t.submit("/allow 01REQUEST00000000000000001 always")
    fake.wait_op(lambda op: op.get("decision") == "allow_always")
    fake.send({"event": "journal_entry", "entry": entry(
        {"type": "permission_decision", "request_id": "01REQUEST00000000000000001", "tool": "file_delete",
         "scope": "src/a.py", "decision": "allow_session", "actor": "user"})})
    t.wait_for("[perm 01RE…0001] file_delete · src/a.py → allow_session (user)")
    # Answered: a, s, w, d are letters again.
    t.keys("d")
    t.wait_for(lambda rows: rows[-1] == "ask> d")
    assert len(fake.ops_named("approve_permission")) == 2


def test_plan_approval_box_and_the_editor(fake_and_tui, tmp_path):
    seen = tmp_path / "seen"
    seen.mkdir()
    mode = tmp_path / "mode"
    script = tmp_path / "editor.sh"
    script.write_text(EDITOR)
    fake, t = fake_and_tui(env={"EDITOR": f"/bin/sh {script}", "EDITOR_MODE": str(mode), "EDITOR_SEEN": str(seen)})
    pending = {"event": "permission_pending", "request_id": "P1", "tool": "plan.create", "scope": "plan",
               "plan": True, "plan_markdown": PLAN}
    fake.send(pending)
    rows = t.wait_for("┌─ Plan — approval ─")
    text = "\n".join(rows)
    assert "│ Plan " in text and "│ - **Goal:** ship it " in text and "│ Question:  how? " in text
    assert "[a]pprove  [d]eny  [e]dit" in text
    t.keys("Escape")  # an approval cannot be closed
    t.keys("q")
    t.wait_for("Plan — approval")

    # Unchanged: nothing sent.
    mode.write_text("same")
    t.keys("e")
    t.wait_for(lambda rows: rows[-1].endswith(" · plan unchanged"))
    assert fake.ops_named("edit_plan") == []
    path = (seen / "path").read_text().strip()
    assert os.path.basename(path).startswith("moxel-plan-") and path.endswith(".md")
    assert (seen / "perm").read_text().strip() == "600"
    assert not os.path.exists(path)

    # Changed: sent back as edit_plan.
    mode.write_text("append")
    t.keys("e")
    t.wait_for(lambda rows: rows[-1].endswith(" · plan edited — review then approve"))
    edit = fake.wait_op(lambda op: op["op"] == "edit_plan")
    assert edit == {"op": "edit_plan", "request_id": "P1", "content": PLAN + "- extra line\n"}
    assert not os.path.exists((seen / "path").read_text().strip())

    # A failing editor: the message, and the file is gone all the same.
    mode.write_text("fail")
    t.keys("e")
    t.wait_for(lambda rows: rows[-1].endswith(" · editor failed: editor exited with status exit status: 1"))
    assert not os.path.exists((seen / "path").read_text().strip())
    t.wait_for("Plan — approval")

    t.keys("a")
    assert fake.wait_op(lambda op: op["op"] == "approve_plan") == {
        "op": "approve_plan", "request_id": "P1", "action": "approve"}
    fake.send({"event": "permission_resolved", "request_id": "P1", "decision": "allow_once"})
    t.wait_gone("Plan — approval")
    t.keys("C-c", "C-c")
    assert t.exit_code() == 0
    assert t.stty_restored()


def test_ctrl_c_while_busy_cancels_then_quits(fake_and_tui):
    fake, t = fake_and_tui(replay=[entry({"type": "cell_started", "cell_id": "C1", "language": "python",
                                          "code": "import time; time.sleep(60)"})])
    rows = t.wait_for("[cell C1 python · running]")
    assert "cell: running" in rows[0]
    t.keys("C-c")
    t.wait_for(lambda rows: rows[-1].endswith(" · cancelling… press Ctrl-C again to quit"))
    fake.wait_op(lambda op: op["op"] == "cell_cancel")
    names = [op["op"] for op in fake.ops]
    assert names[2:] == ["agent_cancel", "cell_cancel"]
    assert fake.ops_named("cell_cancel") == [{"op": "cell_cancel", "cell_id": "C1"}]
    t.keys("C-c")
    assert t.exit_code() == 0
    assert t.stty_restored()


@pytest.mark.parametrize("running,shown", [(True, "agent: running"), (False, "agent: idle")])
def test_run_in_flight_at_connect(fake_and_tui, running, shown):
    extra = {"agent_running": True} if running else {}
    fake, t = fake_and_tui(replay=[entry({"type": "user_intent", "text": "long job"})], subscribed=extra)
    rows = t.wait_for("> user: long job")
    assert shown in rows[0]


def test_journal_lag_resubscribes_from_the_last_entry(fake_and_tui):
    first = entry({"type": "user_intent", "text": "entry one"})
    fake, t = fake_and_tui(replay=[first], subscribed={"agent_running": True})
    t.wait_for("entry one")
    second = entry({"type": "skill_loaded", "name": "entry-two"})
    third = entry({"type": "skill_loaded", "name": "entry-three"})
    fake.replay += [second, third]
    # The stream fell behind: the notice, then what follows the gap.
    fake.send({"event": "lagged", "stream": "journal", "skipped": 1},
              {"event": "journal_entry", "entry": third})
    again = fake.wait_op(lambda op: op["op"] == "subscribe" and "from" in op)
    assert again == {"op": "subscribe", "from": first["id"]}
    rows = t.wait_for("entry-three")
    text = "\n".join(rows)
    assert text.count("entry one") == 1 and text.count("entry-two") == 1 and text.count("entry-three") == 1
    assert text.index("entry one") < text.index("entry-two") < text.index("entry-three")
    assert rows[-1].endswith(" · [lagged on journal (1 skipped)]")
