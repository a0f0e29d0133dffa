// The web viewer in headless chromium (Debian's, driven by playwright-core)
// against the real daemon, each figure beside a reference measured in the
// same run:
//   replay_growth   time to ready (the page opened with its token until the
//                   count shows every entry) at 8,000 entries, against four
//                   times the time at 2,000: 1 is linear;
//   live_output     a cell printing 200,000 lines of 90 bytes, from the send
//                   in the page to "cell: idle" with its badge, against the
//                   same cell from `cell_run` to `cell_exec` at a bare
//                   WebSocket client in another page of the same browser;
//   open_8k_vs_tui  time to ready at 8,000 entries, against the terminal
//                   client (`moxel tui` in tmux) started on the same session
//                   until its screen shows the session's last entry.
// Each figure is the best of five rounds on each side. Sessions are journals
// written before their daemon starts: a quarter of the entries are cells
// printing one line (their `cell_exec`, one card each), the rest notes from
// the agent.
//
// Usage: node viewer.js <moxel binary> [figure ...]
// Prints one line per figure in the benchmark format.
'use strict';

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const MOXEL = process.argv[2];
const ONLY = process.argv.slice(3);
const ROUNDS = 5;
// A figure that has not finished by then is reported as this long.
const GIVE_UP_MS = 300000;
const OUTPUT_LINES = 200000;
const OUTPUT_CODE = `line = 'x' * 89\nfor i in range(${OUTPUT_LINES}):\n    print(line)`;

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'moxel-bench-viewer-'));
const home = path.join(scratch, 'home');

// The best of the rounds: what the code costs, less what other work on the
// machine took from it.
function best(values) {
  return Math.min(...values);
}

function seconds(ms) {
  return (ms / 1000).toFixed(2) + 's';
}

// ---- sessions and daemons ------------------------------------------------------

// The journal of a session of n entries, written before its daemon starts.
function writeSession(workspace, session, n) {
  const dir = path.join(workspace, '.moxel', 'sessions', session);
  fs.mkdirSync(dir, { recursive: true });
  const lines = [];
  for (let i = 0; i < n; i++) {
    const id = '01J9ZC' + String(i).padStart(20, '0');
    const kind = i % 4 === 0
      ? { type: 'cell_exec', cell_id: 'C' + i, language: 'python', code: `print(${i})`,
        envelope: { status: 'ok', stdout: `${i}\n`, stderr: '', duration_ms: 2 } }
      : { type: 'agent_text', text: `note ${i}: the loader reads **${i % 13}** files` };
    lines.push(JSON.stringify({ id, ts: '2026-01-02T03:04:05.000000Z', kind }));
  }
  fs.writeFileSync(path.join(dir, 'journal.jsonl'), lines.join('\n') + '\n');
}

class Daemon {
  // A daemon on its own workspace; with `entries`, on a session of that many.
  static async start(name, entries) {
    const workspace = path.join(scratch, name);
    fs.mkdirSync(workspace, { recursive: true });
    const args = ['daemon', '--workspace', workspace, '--http', '127.0.0.1:0', '--python', '/usr/bin/python3'];
    if (entries) {
      const session = '2026-01-02-030405-bench-' + name;
      writeSession(workspace, session, entries);
      args.push('--session', session);
    }
    const env = { ...process.env, NO_COLOR: '1', MOXEL_HOME: home };
    delete env.MOXEL_LOG;
    const proc = spawn(MOXEL, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    const d = new Daemon();
    d.workspace = workspace;
    d.proc = proc;
    let out = '';
    [d.port, d.token] = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('daemon did not listen:\n' + out)), 30000);
      const take = (chunk) => {
        out += chunk;
        const m = /open http:\/\/127\.0\.0\.1:(\d+)\/\?token=([0-9a-f]+)/.exec(out);
        if (m) {
          clearTimeout(timer);
          resolve([Number(m[1]), m[2]]);
        }
      };
      proc.stdout.on('data', take);
      proc.stderr.on('data', take);
      proc.on('exit', (code) => {
        clearTimeout(timer);
        reject(new Error(`daemon exited with ${code}:\n${out}`));
      });
    });
    return d;
  }

  get base() {
    return `http://127.0.0.1:${this.port}`;
  }

  get page() {
    return `${this.base}/?token=${this.token}`;
  }

  async stop() {
    const proc = this.proc;
    if (proc.exitCode !== null || proc.signalCode !== null) return;
    const gone = new Promise((resolve) => proc.once('exit', resolve));
    proc.kill('SIGINT');
    await gone;
  }
}

// ---- the page ------------------------------------------------------------------

function countText(n) {
  return n + ' ' + (n === 1 ? 'entry' : 'entries');
}

// Milliseconds from opening the viewer to its count showing n entries.
async function timeToReady(browser, daemon, n) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  try {
    const t0 = Date.now();
    await page.goto(daemon.page);
    await page.waitForFunction((want) => document.getElementById('count').textContent === want,
      countText(n), { timeout: GIVE_UP_MS, polling: 50 });
    return Date.now() - t0;
  } catch (err) {
    return GIVE_UP_MS;
  } finally {
    await page.close();
  }
}

async function replayGrowth(browser) {
  const small = await Daemon.start('r2k', 2000);
  const large = await Daemon.start('r8k', 8000);
  try {
    const t2 = [], t8 = [];
    for (let i = 0; i < ROUNDS; i++) {
      t2.push(await timeToReady(browser, small, 2000));
      t8.push(await timeToReady(browser, large, 8000));
    }
    const ours = best(t8), ref = 4 * best(t2);
    console.log(`viewer replay_growth ours=${seconds(ours)} ref=${seconds(ref)} ratio=${(ref / ours).toFixed(2)} target=0.8`);
  } finally {
    await small.stop();
    await large.stop();
  }
}

// ---- live output ---------------------------------------------------------------

// `cell_run` to `cell_exec` at a bare WebSocket client in a page of the
// daemon's origin that does nothing else; every frame is parsed.
async function rawCell(browser, daemon, round) {
  const page = await browser.newPage();
  try {
    await page.goto(daemon.base + '/style.css');
    return await page.evaluate(([token, code, cellId]) => new Promise((resolve, reject) => {
      const ws = new WebSocket('ws://' + location.host + '/ws?token=' + token);
      let t0 = 0;
      ws.onmessage = (m) => {
        const ev = JSON.parse(m.data);
        if (ev.event === 'subscribed' && t0 === 0) {
          t0 = performance.now();
          ws.send(JSON.stringify({ op: 'cell_run', cell_id: cellId, language: 'python', code }));
        } else if (ev.event === 'journal_entry' && ev.entry.kind.type === 'cell_exec' &&
                   ev.entry.kind.cell_id === cellId) {
          resolve(performance.now() - t0);
          ws.close();
        }
      };
      ws.onopen = () => ws.send(JSON.stringify({ op: 'subscribe', from: null }));
      ws.onerror = () => reject(new Error('bare socket failed'));
    }), [daemon.token, OUTPUT_CODE, 'raw-' + round]);
  } finally {
    await page.close();
  }
}

// The send in the viewer to "cell: idle" with the cell's badge set.
async function viewerCell(page) {
  await page.fill('#input', OUTPUT_CODE);
  const before = await page.$$eval('#entries li.cell', (cs) => cs.length);
  const t0 = Date.now();
  await page.press('#input', 'Control+Enter');
  try {
    await page.waitForFunction((n) => {
      const cells = document.querySelectorAll('#entries li.cell');
      return cells.length > n && cells[cells.length - 1].querySelector('.badge.ok') &&
        document.getElementById('cell-status').textContent === 'cell: idle';
    }, before, { timeout: GIVE_UP_MS, polling: 50 });
    return Date.now() - t0;
  } catch (err) {
    return GIVE_UP_MS;
  }
}

async function liveOutput(browser) {
  const daemon = await Daemon.start('live');
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  try {
    await page.goto(daemon.page);
    await page.waitForFunction(() => document.getElementById('status').textContent === 'connected');
    await page.click('.toggle.mode button[data-mode=code]');
    const ours = [], ref = [];
    for (let i = 0; i < ROUNDS; i++) {
      ref.push(await rawCell(browser, daemon, i));
      const t = await viewerCell(page);
      ours.push(t);
      if (t >= GIVE_UP_MS) break;
    }
    const o = best(ours), r = best(ref);
    console.log(`viewer live_output ours=${seconds(o)} ref=${seconds(r)} ratio=${(r / o).toFixed(2)} target=0.5`);
  } finally {
    await page.close();
    await daemon.stop();
  }
}

// ---- the terminal client -------------------------------------------------------

// Milliseconds from starting `moxel tui` in a tmux pane on the workspace until
// its screen shows `needle`.
async function tuiTime(daemon, needle) {
  const socket = 'moxel-bench-' + process.pid;
  const tmux = (...args) => execFileSync('tmux', ['-L', socket, '-f', '/dev/null', ...args],
    { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  const env = ['env', '-i', `MOXEL_HOME=${home}`, 'TERM=xterm-256color', 'LANG=C.UTF-8', 'LC_ALL=C.UTF-8',
    `PATH=${process.env.PATH}`, `HOME=${scratch}`];
  const command = [...env, MOXEL, 'tui', '--workspace', daemon.workspace, '--no-spawn']
    .map((a) => `'${a.replace(/'/g, `'\\''`)}'`).join(' ');
  const t0 = Date.now();
  tmux('new-session', '-d', '-s', 't', '-x', '120', '-y', '40', command);
  // `env` hands over to the client: the pane's process is the client.
  const pid = Number(tmux('display', '-p', '-t', 't', '#{pane_pid}'));
  try {
    for (;;) {
      if (tmux('capture-pane', '-p', '-t', 't').includes(needle)) return Date.now() - t0;
      if (Date.now() - t0 > GIVE_UP_MS) return GIVE_UP_MS;
      await new Promise((r) => setTimeout(r, 20));
    }
  } finally {
    // F10 quits; a client that is still there after a while is killed, so
    // that none outlives its round.
    const alive = () => fs.existsSync('/proc/' + pid);
    tmux('send-keys', '-t', 't', 'F10');
    for (let i = 0; i < 100 && alive(); i++) await new Promise((r) => setTimeout(r, 50));
    if (alive()) process.kill(pid, 'SIGKILL');
    try {
      tmux('kill-server');
    } catch (err) {
      // gone with its only pane
    }
  }
}

async function openVsTui(browser) {
  const n = 8000;
  const daemon = await Daemon.start('o8k', n);
  try {
    const page = [], tui = [];
    for (let i = 0; i < ROUNDS; i++) {
      tui.push(await tuiTime(daemon, `note ${n - 1}:`));
      page.push(await timeToReady(browser, daemon, n));
    }
    const ours = best(page), ref = best(tui);
    console.log(`viewer open_8k_vs_tui ours=${seconds(ours)} ref=${seconds(ref)} ratio=${(ref / ours).toFixed(2)} target=0.5`);
  } finally {
    await daemon.stop();
  }
}

// ---- main ----------------------------------------------------------------------

const FIGURES = { replay_growth: replayGrowth, live_output: liveOutput, open_8k_vs_tui: openVsTui };

async function main() {
  if (!MOXEL) throw new Error('usage: viewer.js <moxel binary> [figure ...]');
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  try {
    for (const [name, run] of Object.entries(FIGURES)) {
      if (ONLY.length === 0 || ONLY.includes(name)) await run(browser);
    }
  } finally {
    await browser.close();
    fs.rmSync(scratch, { recursive: true, force: true });
  }
}

main().catch((err) => {
  console.error('viewer bench:', err);
  process.exit(1);
});
