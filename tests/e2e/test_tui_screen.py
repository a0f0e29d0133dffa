"""The terminal client on screen against the real daemon: layout, resizing,
the composer, cells, the slash commands and colour."""

import json
import re

import pytest

from tui_harness import DAEMON, Tui, append, daemon_ops, journal, lock, wait_until

RULE = "─"
HELP = ("Enter send · Tab mode · Esc clear · Ctrl-S send (multi) · Ctrl-C cancel/quit · F2 autonomy · F10 quit · "
        "PgUp/PgDn scroll | /status /plan /backlog /auto L2|L3 /cancel /show <id> /allow <id> "
        "[once|session|always] /deny <id> /help /quit (/exit)")


@pytest.fixture
def tui(moxel_bin, ws, tmp_path):
    made = []

    def start(*args, env=None, size=(80, 24), raw=False):
        t = Tui(moxel_bin, ws, tmp_path / "home" / ".moxel", tmp_path, args=[*DAEMON, *args], env=env, size=size,
                raw=raw)
        made.append(t)
        t.wait_ready()
        return t

    yield start
    for t in made:
        t.finish("F10")


def composer(t):
    return t.screen()[-1]


def quit_cleanly(t):
    t.keys("F10")
    assert t.exit_code() == 0
    assert t.stty_restored()


def test_layout_small_pane_and_resize(tui):
    t = tui(raw=True)
    rows = t.screen()
    assert len(rows) == 24
    assert rows[0].startswith("moxel · session ")
    assert re.search(r"pid \d+ · L2 · agent: idle · cell: idle", rows[0])
    assert rows[1] == RULE * 79 and rows[22] == RULE * 79
    assert rows[23] == "ask>"
    assert all(r == "" for r in rows[2:22])

    # Smaller than 20x5: drawn as 20x5 (the terminal makes what it can of
    # it) and the client lives on.
    seen = len(t.raw())
    t.resize(10, 3)
    small = wait_until(lambda: (lambda b: b if "\x1b[5;1H".encode() in b else None)(t.raw()[seen:]),
                       what="a paint for the small pane")
    composer_at = small.index(b"\x1b[5;1H")
    frame = small[small.rindex(b"\x1b[1;1H", 0, composer_at):composer_at]
    assert frame.count((RULE * 19).encode()) == 2 and (RULE * 20).encode() not in frame
    assert b"\x1b[6;1H" not in small
    t.type("ok")
    t.resize(100, 30)
    rows = t.wait_for(lambda rows: len(rows) == 30 and rows[1] == RULE * 99)
    assert rows[29] == "ask> ok"
    assert not t.exited()
    quit_cleanly(t)


def test_composer_editing(tui):
    t = tui()
    t.type("héllo 日本")
    t.wait_for(lambda rows: rows[-1] == "ask> héllo 日本")
    t.keys("Home", "Delete", "Right", "BSpace")
    t.wait_for(lambda rows: rows[-1] == "ask> llo 日本")
    t.keys("C-d")  # deletes the character under the cursor
    t.wait_for(lambda rows: rows[-1] == "ask> lo 日本")
    t.keys("End")  # scrolls the transcript; the cursor stays
    t.type("X")
    t.wait_for(lambda rows: rows[-1] == "ask> Xlo 日本")
    t.keys("Escape")
    t.wait_for(lambda rows: rows[-1] == "ask>")

    t.keys("Tab")
    t.wait_for(lambda rows: rows[-1] == "code>")
    t.type("x = 6")
    t.keys("M-Enter")
    t.type("print(x * 7)")
    t.wait_for(lambda rows: rows[-1] == "code> x = 6↵print(x * 7)")
    t.keys("C-s")
    rows = t.wait_for("[cell ")
    rows = t.wait_for(lambda rows: any("· ok" in r for r in rows))
    text = "\n".join(rows)
    assert "│   x = 6\n│   print(x * 7)\n│   stdout:\n│     42" in text
    # Back in ask mode after a cell.
    assert rows[-1] == "ask>"
    # Ctrl-D on an empty composer quits.
    t.keys("C-d")
    assert t.exit_code() == 0
    assert t.stty_restored()


def test_paste_is_composer_text_until_sent(tui, ws):
    t = tui(raw=True)
    t.keys("Tab")
    t.wait_for(lambda rows: rows[-1] == "code>")
    before = len(journal(ws))
    # tmux brackets the paste only when the client asked for it; it sends the
    # line breaks as CR, as a terminal does.
    t.tmux("set-buffer", "a = 1\nb = 2\nprint(a+b)")
    t.tmux("paste-buffer", "-p", "-t", "t")
    rows = t.wait_for(lambda rows: rows[-1].startswith("code> a = 1"))
    assert rows[-1] == "code> a = 1↵b = 2↵print(a+b)"
    assert "cell: idle" in rows[0] and "agent: idle" in rows[0]
    assert len(journal(ws)) == before

    t.keys("C-s")
    rows = t.wait_for(lambda rows: any("· ok" in r for r in rows))
    assert "│   a = 1\n│   b = 2\n│   print(a+b)\n│   stdout:\n│     3" in "\n".join(rows)
    assert [e["kind"]["type"] for e in journal(ws)[before:]] == ["cell_started", "cell_exec"]
    assert journal(ws)[before]["kind"]["code"] == "a = 1\nb = 2\nprint(a+b)"
    quit_cleanly(t)
    # Given back with the terminal: a shell after us gets plain pastes.
    wait_until(lambda: t.raw().rfind(b"\x1b[?2004l") > t.raw().rfind(b"\x1b[?2004h") >= 0,
               what="bracketed paste off at the end")


def test_cell_output_cut_at_twenty_lines(tui):
    t = tui(size=(80, 40))
    t.keys("Tab")
    t.submit("for i in range(25): print(f'line {i}')")
    rows = t.wait_for(lambda rows: any(r.startswith("[cell ") and "· ok" in r for r in rows))
    start = next(i for i, r in enumerate(rows) if r.startswith("[cell "))
    assert rows[start + 1] == "│   for i in range(25): print(f'line {i}')"
    assert rows[start + 2] == "│   stdout:"
    assert rows[start + 3:start + 23] == [f"│     line {i}" for i in range(20)]
    assert rows[start + 23] == "│     …"
    assert rows[start + 24] == ""


def run_command(t, ws, text):
    before = len(journal(ws))
    t.submit(text)
    return before


@pytest.mark.parametrize("command,message,journalled", [
    ("/auto l3", "usage: /auto L2|L3", None),
    ("/auto", "usage: /auto L2|L3", None),
    ("/show", "usage: /show <entry_id>", None),
    ("/show NOPE", "no entry matches `NOPE`", None),
    ("/deny", "usage: /deny <request_id>", None),
    ("/allow", "usage: /allow <request_id> [once|session|always]", None),
    ("/allow R9 later", "unknown allow scope `later` (once|session|always)", None),
    ("/cancel everything", "unknown cancel target: everything", None),
    ("/Help", "unknown command: /Help (try /help)", None),
    ("/plan", "no plan yet", None),
    ("/backlog", "no backlog", None),
    ("/auto L3", None, {"type": "autonomy_changed", "from": "L2", "to": "L3"}),
    ("/deny R9", None, None),
    ("/allow R9 always", None, None),
    ("/status", None, None),
    ("/cancel agent", None, None),
])
def test_slash_commands(tui, ws, command, message, journalled):
    t = tui()
    before = len(journal(ws))
    t.submit(command)
    if message is not None:
        rows = t.wait_for(lambda rows: rows[-1].endswith(" · " + message))
        assert rows[-1].startswith("ask> ")
    if journalled is not None:
        wait_until(lambda: len(journal(ws)) > before, what="the journal entry")
        assert journal(ws)[-1]["kind"] == journalled
        t.wait_for(lambda rows: " · L3 · " in rows[0])
    else:
        # What the command sent (if anything) is answered by the daemon by
        # then: nothing was journalled.
        daemon_ops(ws)
        assert len(journal(ws)) == before
    assert composer(t).startswith("ask>"), t.screen_text() + "\nEXITED=" + str(t.exited())


def test_help_fits_on_an_eighty_column_screen(tui):
    t = tui()
    t.submit("/help")
    rows = t.wait_for("[help]")
    text = "\n".join(rows[2:22])
    shown = re.sub(r"\n│ ", " ", text[text.index("[help]"):]).replace("[help] ", "").strip()
    assert shown == HELP
    assert rows[-1] == "ask>"


def test_show_expands_reasoning(tui, ws):
    t = tui()
    append(ws, {"type": "agent_reasoning", "text": "first thought\nsecond thought\nthird thought"})
    rows = t.wait_for("[reasoning] 3 lines · /show ")
    short = re.search(r"/show (\S+)", "\n".join(rows)).group(1)
    entry_id = journal(ws)[-1]["id"]
    assert short == entry_id[:4] + "…" + entry_id[-4:]
    t.submit("/show " + entry_id[-6:])
    rows = t.wait_for("│ third thought")
    text = "\n".join(rows)
    assert f"[reasoning] {short}\n│ first thought\n│ second thought\n│ third thought" in text


def test_colour_off_and_no_color(tui, ws):
    t = tui("--no-color", raw=True)
    append(ws, {"type": "error", "message": "red alert"})
    t.wait_for("red alert")
    t.keys("Tab")
    t.wait_for(lambda rows: rows[-1] == "code>")
    assert not re.search(rb"\x1b\[[0-9;]*m", t.raw())
    assert "\x1b[" not in t.screen_escapes().replace("\x1b[0m", "").replace("\x1b[39m", "").replace("\x1b[49m", "")
    quit_cleanly(t)

    t = tui(env={"NO_COLOR": "1"}, raw=True)
    append(ws, {"type": "backlog_added", "id": "B1", "item": "bold label"})
    t.wait_for("[backlog +B1]")
    sgr = set(re.findall(rb"\x1b\[([0-9;]*)m", t.raw()))
    assert sgr <= {b"", b"0", b"1", b"22"}, sgr
    assert b"1" in sgr and b"" in sgr
    quit_cleanly(t)
