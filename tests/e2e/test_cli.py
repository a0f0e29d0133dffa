import os

import pytest

AFTER_HELP = [
    "Configuration:",
    "  ~/.moxel/config.json     Per-provider `model` + `base_url`, and an",
    "                           optional `default_provider` for auto-spawned",
    "                           daemons.",
    "  ~/.moxel/auth/           Per-provider credentials (mode 0600).",
    "                           Run `moxel login chatgpt` to populate",
    "                           chatgpt.json via OAuth.",
    "",
    "Env vars:",
    "  ANTHROPIC_API_KEY      OPENAI_API_KEY",
    "  ANTHROPIC_BASE_URL     OPENAI_BASE_URL     (also OPENAI_API_BASE)",
    "  CHATGPT_BASE_URL       CHATGPT_AUTH_BASE_URL",
    "  MOXEL_HOME             Override the ~/.moxel directory.",
    "  MOXEL_LOG              Tracing filter (e.g. `debug`).",
    "",
    "Setting resolution order (each setting independently):",
    "  CLI flag  >  env var  >  ~/.moxel/config.json  >  built-in default",
]

TOP_HELP = "\n".join(
    [
        "LLM-native sandboxed notebook with a plan-first agent.",
        "",
        "Usage: moxel [COMMAND]",
        "",
        "Commands:",
        "  version  Print version and exit",
        "  daemon   Run the per-workspace daemon (UDS WebSocket server)",
        "  tui      Open a terminal client against a running daemon (see `design/24-tui.md`)",
        "  login    Authenticate against a remote LLM provider",
        "  help     Print this message or the help of the given subcommand(s)",
        "",
        "Options:",
        "  -h, --help     Print help",
        "  -V, --version  Print version",
        "",
    ]
    + AFTER_HELP
) + "\n"


@pytest.mark.parametrize("args", [("--help",), ("-h",), ("help",)])
def test_top_level_help_is_exact(run, args):
    proc = run(*args)
    assert proc.returncode == 0
    assert proc.stderr == b""
    assert proc.stdout.decode() == TOP_HELP
    # The last 17 lines are the after-help text.
    assert proc.stdout.decode().rstrip("\n").split("\n")[-17:] == AFTER_HELP


def test_help_daemon_equals_daemon_help(run):
    via_help = run("help", "daemon")
    via_flag = run("daemon", "--help")
    assert via_help.returncode == via_flag.returncode == 0
    assert via_help.stdout == via_flag.stdout
    text = via_flag.stdout.decode()
    assert text.startswith("Run the per-workspace daemon (UDS WebSocket server)\n\nUsage: moxel daemon [OPTIONS]\n")
    assert "Use `127.0.0.1:0` for an OS-picked port [default: 127.0.0.1:8765]\n" in text
    assert "      --workspace <WORKSPACE>  Workspace root. Defaults to the current directory\n" in text
    assert "      --debug                  Enable verbose (debug) logging. Equivalent to `MOXEL_LOG=debug`\n" in text
    assert text.endswith("  -h, --help                   Print help\n")
    assert "Configuration:" not in text


def test_login_alone_prints_its_help_on_stderr(run):
    proc = run("login")
    assert proc.returncode == 2
    assert proc.stdout == b""
    assert proc.stderr == run("login", "--help").stdout
    assert proc.stderr.startswith(b"Authenticate against a remote LLM provider\n\nUsage: moxel login <COMMAND>\n")


def test_version_flag(run):
    assert run("-V").stdout == b"moxel 0.0.1\n"
    assert run("--version").stdout == b"moxel 0.0.1\n"


@pytest.mark.parametrize(
    "args,needle",
    [
        (("daemon", "--http", "localhost:8765"), "invalid socket address syntax"),
        (("daemon", "--workspace", ""), "'--workspace <WORKSPACE>'"),
        (("daemon", "--debug", "--debug"), "cannot be used multiple times"),
        (("daemon", "-V"), "'-V'"),
        (("frobnicate",), "'frobnicate'"),
    ],
)
def test_usage_errors(run, tmp_path, args, needle):
    work = tmp_path / "work"
    work.mkdir()
    proc = run(*args, cwd=work)
    assert proc.returncode == 2
    assert proc.stdout == b""
    err = proc.stderr.decode()
    assert needle in err
    assert "Usage: moxel" in err
    assert err.endswith("For more information, try '--help'.\n")
    assert os.listdir(work) == []
    assert not (tmp_path / "home").exists()
