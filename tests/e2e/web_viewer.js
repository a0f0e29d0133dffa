// Browser tests of the web viewer: Debian's chromium, headless, driven by
// playwright-core against the real daemon. Entries are injected with the
// `append` operation where that makes a card deterministic; the plan dialog
// and lag cases talk to a scripted WebSocket instead, since the daemon gives
// no way to provoke them on demand.
//
// Environment: MOXEL_BIN (the daemon), MOXEL_ARTIFACTS (where the screenshot
// goes). Prints one line per case; exits 1 when any case failed.
'use strict';

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const MOXEL_BIN = process.env.MOXEL_BIN;
const ARTIFACTS = process.env.MOXEL_ARTIFACTS || path.join(os.tmpdir(), 'moxel-artifacts');
const CELL_ID = /^[0-9A-Z]+-[0-9a-f]{20}$/;
const WAIT_MS = 20000;

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'moxel-web-'));

// ---- the daemon --------------------------------------------------------------

class Daemon {
  constructor(workspace) {
    this.workspace = workspace;
    this.proc = null;
    this.port = null;
    this.token = null;
  }

  // Starts the daemon and resolves once it listens; `port` 0 picks one. The
  // port and the access token come from the address it logs.
  async start({ port = 0, session } = {}) {
    const args = ['daemon', '--workspace', this.workspace, '--http', `127.0.0.1:${port}`,
      '--python', '/usr/bin/python3'];
    if (session) args.push('--session', session);
    const env = { ...process.env, NO_COLOR: '1', MOXEL_HOME: path.join(scratch, 'home') };
    delete env.MOXEL_LOG;
    const proc = spawn(MOXEL_BIN, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.proc = proc;
    let out = '';
    [this.port, this.token] = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('daemon did not listen:\n' + out)), WAIT_MS);
      const take = (chunk) => {
        out += chunk;
        const m = /open http:\/\/127\.0\.0\.1:(\d+)\/\?token=([0-9a-f]{64})/.exec(out);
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
    return this.port;
  }

  get base() {
    return `http://127.0.0.1:${this.port}`;
  }

  // The viewer's address as the daemon logs it.
  get page() {
    return `${this.base}/?token=${this.token}`;
  }

  async kill(signal = 'SIGKILL') {
    const proc = this.proc;
    if (!proc || proc.exitCode !== null || proc.signalCode !== null) return;
    const gone = new Promise((resolve) => proc.once('exit', resolve));
    proc.kill(signal);
    await gone;
  }
}

// A second client on the daemon's origin that appends entries. A ping after
// the appends answers only once they are all journalled.
async function makeDriver(context, daemon) {
  const page = await context.newPage();
  await page.goto(daemon.base + '/style.css');
  await page.evaluate((token) => new Promise((resolve, reject) => {
    const ws = new WebSocket('ws://' + location.host + '/ws?token=' + token);
    window.driver = { ws, pongs: [], errors: [] };
    ws.onmessage = (m) => {
      const ev = JSON.parse(m.data);
      if (ev.event === 'pong') {
        const next = window.driver.pongs.shift();
        if (next) next();
      } else if (ev.event === 'error') {
        window.driver.errors.push(ev);
      }
    };
    ws.onopen = () => resolve();
    ws.onerror = () => reject(new Error('driver socket failed'));
  }), daemon.token);
  return {
    page,
    async append(kinds) {
      const errors = await page.evaluate((list) => new Promise((resolve) => {
        for (const entry of list) window.driver.ws.send(JSON.stringify({ op: 'append', entry }));
        window.driver.pongs.push(() => resolve(window.driver.errors.splice(0)));
        window.driver.ws.send(JSON.stringify({ op: 'ping' }));
      }), kinds);
      assert.deepEqual(errors, [], 'append refused');
    },
  };
}

// ---- page helpers ------------------------------------------------------------

// A viewer page whose sent operations, console messages and page errors are
// recorded from the start.
async function openViewer(context, url, { route } = {}) {
  const page = await context.newPage();
  const rec = { sent: [], received: [], console: [], errors: [], dialogs: [] };
  page.on('websocket', (ws) => {
    ws.on('framesent', (f) => rec.sent.push(JSON.parse(f.payload)));
    ws.on('framereceived', (f) => rec.received.push(JSON.parse(f.payload)));
  });
  page.on('console', (m) => rec.console.push({ type: m.type(), text: m.text() }));
  page.on('pageerror', (e) => rec.errors.push(String(e)));
  page.on('dialog', (d) => {
    rec.dialogs.push(d.message());
    d.dismiss().catch(() => {});
  });
  if (route) await route(page);
  await page.goto(url);
  await waitText(page, '#status', 'connected');
  return { page, rec };
}

async function waitText(page, selector, text) {
  await page.waitForFunction(([s, t]) => {
    const node = document.querySelector(s);
    return node && node.textContent === t;
  }, [selector, text], { timeout: WAIT_MS });
}

async function entryCount(page) {
  return page.evaluate(() => Number(document.getElementById('count').textContent.split(' ')[0]));
}

async function waitCount(page, n) {
  await waitText(page, '#count', n + ' ' + (n === 1 ? 'entry' : 'entries'));
}

// The last n counted cards of the list, as {id, classes, label, headId, text, summary}.
async function lastCards(page, n) {
  return page.evaluate((k) => Array.from(document.querySelectorAll('#entries > li.entry'))
    .filter((c) => c.id !== 'agent-streaming')
    .slice(-k)
    .map((c) => ({
      id: c.id,
      classes: c.className,
      label: c.querySelector('.head .label') && c.querySelector('.head .label').textContent,
      headId: c.querySelector('.head .id') && c.querySelector('.head .id').textContent,
      summary: Array.from(c.querySelectorAll('.summary')).map((s) => s.textContent).join('\n'),
      text: c.textContent,
    })), n);
}

function opsOf(rec, name) {
  return rec.sent.filter((op) => op.op === name);
}

// A scripted stand-in for the daemon's /ws: answers hello and subscribe, and
// records every operation. `onOp` may answer further.
function scriptedSocket(script) {
  const server = { ops: [], sockets: [], connections: 0 };
  server.route = async (page) => {
    await page.routeWebSocket(/\/ws(\?|$)/, (ws) => {
      server.connections += 1;
      const n = server.connections;
      server.sockets.push(ws);
      server.current = ws;
      const send = (ev) => ws.send(JSON.stringify(ev));
      ws.onMessage((message) => {
        const op = JSON.parse(String(message));
        server.ops.push(op);
        script(op, send, n);
      });
    });
  };
  server.send = (ev) => server.current.send(JSON.stringify(ev));
  return server;
}

function entry(id, kind) {
  return { id, ts: '2026-01-02T03:04:05Z', kind };
}

// A session of n entries, written before its daemon starts: a quarter of them
// cells printing one line (cell_started, then cell_exec), the rest notes.
// Returns the element ids of the cards it makes, in order.
function writeLongSession(workspace, session, n) {
  const dir = path.join(workspace, '.moxel', 'sessions', session);
  fs.mkdirSync(dir, { recursive: true });
  const lines = [];
  const cards = [];
  for (let i = 0; i < n; i++) {
    const id = '01J9ZC' + String(i).padStart(20, '0');
    let kind;
    if (i % 8 === 0) {
      kind = { type: 'cell_started', cell_id: 'C' + i, language: 'python', code: `print(${i})` };
      cards.push('cell-C' + i);
    } else if (i % 8 === 1) {
      kind = { type: 'cell_exec', cell_id: 'C' + (i - 1), language: 'python', code: `print(${i - 1})`,
        envelope: { status: 'ok', stdout: `${i - 1}\n`, stderr: '', duration_ms: 2 } };
    } else {
      kind = { type: 'agent_text', text: `note ${i}: the loader reads **${i % 13}** files` };
      cards.push('entry-' + id);
    }
    lines.push(JSON.stringify(entry(id, kind)));
  }
  fs.writeFileSync(path.join(dir, 'journal.jsonl'), lines.join('\n') + '\n');
  return cards;
}

// Waits until the scrolling element is at its end, as a list that follows its
// bottom is once its cards are drawn.
async function atBottom(page, selector) {
  await page.waitForFunction((s) => {
    const l = document.querySelector(s);
    return l.scrollHeight - l.scrollTop - l.clientHeight < 1;
  }, selector, { timeout: WAIT_MS });
}

// The daemon's capture of one stream (its default budget): the first half of
// 32768 bytes, a marker line, and whole lines from the end within the other
// half. An output panel may hold that, and one chunk more.
const CAPTURE_HALF = 16384;
const PANEL_BUDGET = 2 * CAPTURE_HALF + 64;

// Checks that `text` is the capture of the first `lines` lines of a stream
// whose i-th line is line(i) (90 bytes with its newline): the exact head, the
// marker counting what was left out, then consecutive whole lines up to the
// last. Every byte and line printed is accounted for.
function checkCapture(name, text, line, lines) {
  const marker = /\n\[\u2026 (\d+) bytes \/ (\d+) lines elided \u2026\]\n/.exec(text);
  assert.ok(marker, `${name}: no marker in ${JSON.stringify(text.slice(0, 200))}`);
  const head = text.slice(0, marker.index);
  const start = Array.from({ length: Math.ceil(CAPTURE_HALF / 90) + 1 }, (_, i) => line(i) + '\n').join('');
  assert.equal(head, start.slice(0, CAPTURE_HALF), `${name}: head`);
  const tail = text.slice(marker.index + marker[0].length);
  assert.ok(tail.length <= CAPTURE_HALF, `${name}: tail of ${tail.length} bytes`);
  const tailLines = tail.split('\n');
  assert.equal(tailLines.pop(), '', `${name}: tail ends inside a line`);
  const first = lines - tailLines.length;
  tailLines.forEach((l, k) => assert.equal(l, line(first + k), `${name}: tail line ${k}`));
  const headLines = head.split('\n').length - 1;
  assert.equal(head.length + Number(marker[1]) + tail.length, lines * 90, `${name}: bytes`);
  assert.equal(headLines + Number(marker[2]) + tailLines.length, lines, `${name}: lines`);
}

// ---- cases -------------------------------------------------------------------

const cases = [];
function test(name, fn) {
  cases.push({ name, fn });
}

const ctx = {};

test('page loads clean, libraries defined, session and status shown', async () => {
  const { page, rec } = ctx.main;
  const state = await page.evaluate(() => ({
    marked: typeof marked,
    hljs: typeof hljs,
    session: document.getElementById('session').textContent,
    status: document.getElementById('status').textContent,
    title: document.title,
  }));
  assert.equal(state.marked, 'object');
  assert.equal(state.hljs, 'object');
  assert.match(state.session, /^\d{4}-\d\d-\d\d-\d{6}-[a-z]+-[a-z]+$/);
  assert.equal(state.status, 'connected');
  assert.equal(state.title, 'moxel');
  assert.deepEqual(rec.console.filter((m) => m.type === 'error'), []);
  assert.deepEqual(rec.errors, []);
  await waitFor(() => rec.sent.length >= 2);
  assert.deepEqual(rec.sent.slice(0, 2), [{ op: 'hello', client: 'web' }, { op: 'subscribe', from: null }]);
});

test('code mode: Ctrl+Enter runs a cell with a client id; badge and indicator follow', async () => {
  const { page, rec } = ctx.main;
  const before = await entryCount(page);
  await page.evaluate(() => {
    window.cellStates = [];
    const node = document.getElementById('cell-status');
    new MutationObserver(() => window.cellStates.push(node.textContent))
      .observe(node, { subtree: true, childList: true, characterData: true });
  });
  await page.click('.toggle.mode button[data-mode=code]');
  await page.fill('#input', 'print("hello")\n6 * 7');
  await page.press('#input', 'Control+Enter');
  await waitFor(() => opsOf(rec, 'cell_run').length > 0);
  const run = opsOf(rec, 'cell_run').at(-1);
  assert.match(run.cell_id, CELL_ID);
  assert.equal(run.language, 'python');
  assert.equal(run.code, 'print("hello")\n6 * 7');
  assert.equal(await page.inputValue('#input'), '');
  await page.waitForSelector(`[id="cell-${run.cell_id}"] .badge.ok`, { timeout: WAIT_MS });
  const card = await page.$eval(`[id="cell-${run.cell_id}"]`, (c) => ({
    badge: c.querySelector('.badge').textContent,
    stdout: c.querySelector('.panel.stdout .panel-text').textContent,
    result: c.querySelector('.panel.result').textContent,
  }));
  assert.match(card.badge, /^ok · \d+ms$/);
  assert.equal(card.stdout, 'hello\n');
  assert.match(card.result, /42/);
  // The id the page chose comes back in the journal.
  await waitFor(() => rec.received.some((ev) => ev.event === 'journal_entry' &&
    ev.entry.kind.type === 'cell_started' && ev.entry.kind.cell_id === run.cell_id));
  await waitText(page, '#cell-status', 'cell: idle');
  const states = await page.evaluate(() => window.cellStates);
  const running = states.indexOf('cell: running');
  assert.ok(running >= 0, 'indicator never showed running: ' + states);
  assert.equal(states.at(-1), 'cell: idle');
  assert.equal(await page.isDisabled('#cancel'), true);
  await waitCount(page, before + 1);
});

test('a blank composer sends nothing in code or ask mode', async () => {
  const { page, rec } = ctx.main;
  const mark = rec.sent.length;
  for (const mode of ['code', 'ask']) {
    await page.click(`.toggle.mode button[data-mode=${mode}]`);
    await page.fill('#input', '  \n\t \n');
    await page.press('#input', 'Control+Enter');
    await page.click('#run');
    assert.equal(await page.inputValue('#input'), '  \n\t \n');
  }
  // A later operation on the same socket proves the earlier ones were not sent.
  await page.click('.toggle.autonomy button[data-level=L3]');
  await page.click('.toggle.autonomy button[data-level=L3]');
  await waitFor(() => rec.sent.slice(mark).some((op) => op.op === 'set_autonomy'));
  assert.deepEqual(rec.sent.slice(mark), [{ op: 'set_autonomy', level: 'L3' }]);
  await page.click('.toggle.autonomy button[data-level=L2]');
  await waitFor(() => rec.sent.slice(mark).length === 2);
  await page.fill('#input', '');
});

test('ask mode without a provider shows the refusal and ends the run', async () => {
  const { page, rec } = ctx.main;
  await page.click('.toggle.mode button[data-mode=ask]');
  await page.fill('#input', 'hello agent');
  await page.press('#input', 'Control+Enter');
  await waitFor(() => opsOf(rec, 'agent_run').length > 0);
  assert.deepEqual(opsOf(rec, 'agent_run'), [{ op: 'agent_run', prompt: 'hello agent' }]);
  await page.waitForSelector('.notice-error', { timeout: WAIT_MS });
  assert.equal(await page.textContent('.notice-error'), 'agent_run: agent disabled: no provider configured');
  await waitText(page, '#agent-status', 'agent: idle');
  assert.equal(await page.isDisabled('#cancel'), true);
  assert.equal(await page.isDisabled('#run'), false);
  await waitFor(() => rec.console.some((m) => m.type === 'warning' && /agent disabled/.test(m.text)));
});

test('entry cards show their exact texts', async () => {
  const { page } = ctx.main;
  const table = [
    [{ type: 'backlog_added', id: 'B3', item: 'try **caching**', source: 'user' },
      (c) => {
        assert.equal(c.id, 'entry-B3');
        assert.equal(c.label, 'backlog');
        assert.equal(c.headId, 'B3');
        assert.match(c.summary, /^backlog B3$/);
        assert.match(c.text, /try caching — user/);
      }],
    [{ type: 'file_edited', path: 'src/a.py', bytes_before: 10, bytes_after: 15, snapshot_step: 's1', lines_added: 3, lines_removed: 0 },
      (c) => assert.equal(c.summary, 'src/a.py · +5 bytes (10 → 15)')],
    [{ type: 'file_edited', path: 'src/a.py', bytes_before: 15, bytes_after: 10, snapshot_step: 's2', lines_added: 2, lines_removed: 1, rationale: 'shorter' },
      (c) => {
        assert.equal(c.summary, 'src/a.py · -5 bytes (15 → 10)');
        assert.match(c.text, /shorter/);
      }],
    [{ type: 'glob', pattern: '*.py', matches: 1 }, (c) => assert.equal(c.summary, '*.py · 1 match')],
    [{ type: 'grep', pattern: 'TODO', path: 'src', matches: 2, truncated: true },
      (c) => assert.equal(c.summary, 'TODO · in src · 2 matches · truncated')],
    [{ type: 'file_read', path: 'a.txt', range_start: 5, range_end: 10, total_lines: 7, returned_lines: 3 },
      (c) => assert.equal(c.summary, 'a.txt · 3/7 lines · range 5-10')],
    [{ type: 'file_moved', from: 'a.py', to: 'b.py', bytes: 9, snapshot_step: 's3', dest_snapshot_step: 's4' },
      (c) => assert.equal(c.summary, 'a.py  →  b.py · 9 bytes')],
    [{ type: 'turn_budget_reset', iterations_used: 64, resets_remaining: 1 },
      (c) => assert.equal(c.summary, 'reset · used 64 · 1 reset remaining')],
    [{ type: 'turn_budget_reset', iterations_used: 64, resets_remaining: 0 },
      (c) => assert.equal(c.summary, 'reset · used 64 · 0 resets remaining')],
    [{ type: 'turn_budget_exhausted', total_iterations: 256, resets_used: 3 },
      (c) => assert.equal(c.summary, 'total iterations: 256 · 3 reset(s) used')],
    [{ type: 'cell_exec', cell_id: 'C-trunc', language: 'python', code: 'show()',
      envelope: { status: 'ok', stdout: '', stderr: '', duration_ms: 5,
        displays: [{ mime: 'image/png', bytes: 2048, truncated: true },
          { mime: 'text/html', data: '<img src=x onerror="window.pwned=1">', bytes: 40 }] } },
      (c) => {
        assert.equal(c.id, 'cell-C-trunc');
        assert.match(c.text, /\(image\/png truncated · 2048 bytes\)/);
        assert.match(c.text, /\(text\/html · 40 bytes\)/);
      }],
    [{ type: 'permission_decision', request_id: '', tool: 'frobnicate', scope: '*', decision: 'deny', actor: 'auto' },
      (c) => {
        assert.equal(c.summary, 'frobnicate · * · auto-denied');
        assert.match(c.classes, /decided-deny/);
      }],
    [{ type: 'git_commit', kind: 'sync', step_id: 'S1', outcome: { result: 'clean' } },
      (c) => {
        assert.equal(c.label, 'commit');
        assert.equal(c.summary, 'sync · S1');
        assert.doesNotMatch(c.text, /file/);
      }],
    [{ type: 'git_commit', kind: 'step', step_id: 'S2',
      outcome: { result: 'committed', sha: '0123456789abcdef0123456789abcdef01234567', short_sha: '', message: 'feat: caching\n\nwhy', files: ['a.py', 'b.py'] } },
      (c) => {
        assert.equal(c.summary, '0123456 step · S2');
        assert.match(c.text, /feat: caching2 files/);
      }],
    [{ type: 'git_commit_failed', kind: 'step', step_id: 'S3', reason: 'pre-commit hook failed', details: 'lint error' },
      (c) => assert.equal(c.summary, 'step · S3 — pre-commit hook failed')],
    [{ type: 'backlog_read', open: 2, dropped: 1 }, (c) => assert.equal(c.summary, '2 open · 1 dropped')],
    [{ type: 'doom_loop', tool: 'glob', repeats: 5, key: 'glob::*.py::empty' },
      (c) => assert.equal(c.summary, '5× glob [glob::*.py::empty]')],
    [{ type: 'agent_turn', model: 'm-1', input_tokens: 0, duration_ms: 12, stop_reason: 'end_turn' },
      (c) => assert.equal(c.summary, 'm-1 · 12ms · in 0 · stop: end_turn')],
    [{ type: 'plan_created', goal: 'Ship **it**', step_count: 2, version: 1, replaced_previous: true },
      (c) => {
        assert.equal(c.summary, 'plan replaced');
        assert.match(c.text, /Ship it/);
      }],
    [{ type: 'cell_aborted', cell_id: 'C-x', reason: 'kernel restarted' },
      (c) => assert.equal(c.summary, 'C-x — kernel restarted')],
    [{ type: 'tool_call', tool: 'nope', args: { a: 1 }, result: { error: 'unknown tool: nope' } },
      (c) => {
        assert.match(c.classes, /generic/);
        assert.equal(c.label, 'tool_call');
        assert.match(c.text, /show payload/);
      }],
  ];
  const before = await entryCount(page);
  await ctx.driver.append(table.map(([kind]) => kind));
  await waitCount(page, before + table.length);
  const cards = await lastCards(page, table.length);
  table.forEach(([kind, check], i) => {
    try {
      check(cards[i]);
    } catch (err) {
      err.message = `${kind.type}: ${err.message}`;
      throw err;
    }
  });
  assert.equal(await page.$$eval('#cell-C-trunc img', (imgs) => imgs.length), 0);
  assert.equal(await page.evaluate(() => window.pwned), undefined);
});

test('markdown from the model cannot run script or carry unsafe links', async () => {
  const { page, rec } = ctx.main;
  const attacks = [
    '[plain](javascript:alert(1))',
    '[case](JaVaScRiPt:alert(1))',
    '[entity](&#106;avascript:alert(1))',
    '[spaced]( javascript:alert(1))',
    '[tab](java\tscript:alert(1))',
    '[data](data:text/html,<script>alert(1)</script>)',
    '[vb](vbscript:msgbox(1))',
    '<javascript:alert(1)>',
    '[ref][r]\n\n[r]: javascript:alert(1)',
    '![img](javascript:alert(1))',
    '<a href="javascript:alert(1)">raw anchor</a>',
    '<img src=x onerror="window.pwned=1">',
    'inline <pre><img/src=x onerror="window.pwned=2"></pre> tag',
    '<div onclick="window.pwned=3">**not bold**</div>',
    '```x" onmouseover="window.pwned=4\ncode\n```',
    '[ok](https://example.com/a) [mail](mailto:a@example.com) [rel](docs/readme.md) [frag](#top)',
  ].join('\n\n');
  const before = await entryCount(page);
  await ctx.driver.append([
    { type: 'agent_text', text: attacks },
    { type: 'user_intent', text: 'run this:\n```python\nprint(1)\n```' },
    { type: 'cell_exec', cell_id: 'C-html', language: 'python', code: 'print(x)',
      envelope: { status: 'error', stdout: '<img src=x onerror="window.pwned=5">', stderr: '<b>bold?</b>', duration_ms: 3 } },
  ]);
  await waitCount(page, before + 3);
  const report = await page.evaluate(() => {
    const list = document.getElementById('entries');
    const urls = [];
    for (const a of list.querySelectorAll('a')) urls.push(['a', a.getAttribute('href'), a.protocol]);
    for (const img of list.querySelectorAll('.md img')) urls.push(['img', img.getAttribute('src'), new URL(img.src).protocol]);
    const handlers = [];
    for (const node of list.querySelectorAll('*')) {
      for (const attr of node.attributes) if (attr.name.startsWith('on')) handlers.push(node.tagName + ' ' + attr.name);
    }
    const code = document.querySelector('.entry.user pre code');
    const agent = Array.from(list.querySelectorAll('.entry.agent')).at(-1);
    const cell = document.getElementById('cell-C-html');
    return {
      urls,
      handlers,
      anchorsWithoutHref: Array.from(agent.querySelectorAll('a:not([href])')).length,
      agentText: agent.textContent,
      strong: agent.querySelectorAll('strong').length,
      codeClass: code && code.className,
      codeSpans: code ? code.querySelectorAll('span[class^=hljs-]').length : 0,
      codeColours: code && [getComputedStyle(code).backgroundColor, getComputedStyle(code).color],
      cellImages: cell.querySelectorAll('img').length,
      cellStdout: cell.querySelector('.panel.stdout .panel-text').textContent,
      cellStderr: cell.querySelector('.panel.stderr .panel-text').textContent,
      cellBadge: cell.querySelector('.badge').textContent,
      pwned: window.pwned,
    };
  });
  for (const [tag, href, protocol] of report.urls) {
    assert.ok(['http:', 'https:', 'mailto:'].includes(protocol), `${tag} with unsafe address ${href}`);
  }
  const hrefs = report.urls.map(([, href]) => href);
  assert.deepEqual(hrefs, ['https://example.com/a', 'mailto:a@example.com', 'docs/readme.md', '#top']);
  assert.deepEqual(report.handlers, []);
  assert.equal(report.anchorsWithoutHref, 0);
  assert.equal(report.pwned, undefined);
  assert.deepEqual(rec.dialogs, []);
  // Raw HTML is shown as text.
  assert.match(report.agentText, /<a href="javascript:alert\(1\)">raw anchor<\/a>/);
  assert.match(report.agentText, /<img src=x onerror="window.pwned=1">/);
  assert.match(report.agentText, /<pre><img\/src=x onerror="window.pwned=2"><\/pre>/);
  assert.equal(report.strong, 0);
  assert.equal(report.codeClass, 'hljs language-python');
  assert.ok(report.codeSpans > 0, 'python code not highlighted');
  assert.deepEqual(report.codeColours, ['rgb(13, 17, 23)', 'rgb(201, 209, 217)']);
  assert.equal(report.cellImages, 0);
  assert.equal(report.cellStdout, '<img src=x onerror="window.pwned=5">');
  assert.equal(report.cellStderr, '<b>bold?</b>');
  assert.equal(report.cellBadge, 'error · 3ms');
});

test('permission card: Allow session disables the four buttons and sends one answer', async () => {
  const { page, rec } = ctx.main;
  const before = await entryCount(page);
  await ctx.driver.append([{ type: 'permission_request', request_id: 'R-perm', tool: 'file_edit',
    scope: 'src/a.py', rationale: 'fix the bug\nin two lines' }]);
  await waitCount(page, before + 1);
  const card = page.locator('li.permission.pending', { hasText: 'src/a.py' });
  assert.deepEqual(await card.locator('.actions button').allTextContents(),
    ['Deny', 'Allow once', 'Allow session', 'Allow always']);
  assert.equal(await card.locator('.summary').textContent(), 'file_edit  ·  src/a.py');
  assert.equal(await card.locator('.rationale').textContent(), 'fix the bug\nin two lines');
  const mark = rec.sent.length;
  await card.locator('button', { hasText: 'Allow session' }).click();
  assert.deepEqual(await card.locator('.actions button').evaluateAll((bs) => bs.map((b) => b.disabled)),
    [true, true, true, true]);
  await card.locator('button', { hasText: 'Allow once' }).click({ force: true });
  await waitFor(() => opsOf(rec, 'approve_permission').length > 0);
  assert.deepEqual(rec.sent.slice(mark), [{ op: 'approve_permission', request_id: 'R-perm', decision: 'allow_session' }]);
  await ctx.driver.append([{ type: 'permission_decision', request_id: 'R-perm', tool: 'file_edit',
    scope: 'src/a.py', decision: 'allow_session', actor: 'user' }]);
  await page.waitForSelector('li.permission.decided-allow_session:not(.pending)', { timeout: WAIT_MS });
  assert.equal(await card.count(), 0);
  const decided = page.locator('li.permission.decided-allow_session', { hasText: 'src/a.py' });
  assert.equal(await decided.locator('.decision').textContent(), 'allowed (session)');
  assert.equal(await entryCount(page), before + 1);
});

test('drawer: tab survives a reload, a bad stored tab is ignored, agent times', async () => {
  const { page } = ctx.main;
  await page.click('#overview-toggle');
  await page.waitForSelector('#drawer:not([hidden]) #overview-body:not([hidden])');
  const agentTime = () => page.$eval('#overview-body', (b) => {
    for (const row of b.querySelectorAll('tr')) if (row.cells[0] && row.firstChild.textContent === 'agent time') return row.lastChild.textContent;
    return null;
  });
  // Earlier cases journalled one agent_turn of 12ms.
  const durations = [[1488, '1.5s'], [60000, '1m02s'], [63500, '2m05s']];
  for (const [ms, shown] of durations) {
    await ctx.driver.append([{ type: 'agent_turn', model: 'm-1', duration_ms: ms }]);
    await page.waitForFunction((t) => {
      for (const row of document.querySelectorAll('#overview-body tr')) {
        if (row.firstChild.textContent === 'agent time') return row.lastChild.textContent === t;
      }
      return false;
    }, shown, { timeout: WAIT_MS });
  }
  assert.equal(await agentTime(), '2m05s');
  // Two edits of one path add up in one row.
  const rows = await page.$$eval('#overview-body .file-row', (rs) => rs.map((r) => r.textContent));
  assert.deepEqual(rows, ['a.py → b.pymove', 'src/a.py+5-1edit']);

  await page.click('#debug-toggle');
  await page.waitForSelector('#debug-body:not([hidden])');
  assert.equal(await page.textContent('#drawer-summary'), '0 calls');
  await page.reload();
  await waitText(page, '#status', 'connected');
  assert.equal(await page.isVisible('#debug-body'), true);
  assert.equal(await page.getAttribute('#debug-toggle', 'aria-selected'), 'true');

  await page.evaluate(() => localStorage.setItem('moxel.drawer.tab', 'bogus'));
  await page.reload();
  await waitText(page, '#status', 'connected');
  assert.equal(await page.isVisible('#overview-body'), true);
  assert.equal(await page.evaluate(() => localStorage.getItem('moxel.drawer.tab')), 'overview');
  await page.click('#overview-toggle');
  assert.equal(await page.isHidden('#drawer'), true);
  await page.reload();
  await waitText(page, '#status', 'connected');
  assert.equal(await page.isHidden('#drawer'), true);
});

test('with /vendor blocked, Markdown text still renders, escaped', async () => {
  const { page, rec } = await openViewer(ctx.context, ctx.daemon.page, {
    route: (p) => p.route('**/vendor/**', (r) => r.abort()),
  });
  await waitCount(page, await entryCount(ctx.main.page));
  const agent = await page.evaluate(() => {
    const card = Array.from(document.querySelectorAll('#entries .entry.agent')).at(-1);
    return { text: card.querySelector('.md').textContent, elements: card.querySelectorAll('.md *').length,
      marked: typeof marked, hljs: typeof hljs };
  });
  assert.equal(agent.marked, 'undefined');
  assert.equal(agent.hljs, 'undefined');
  assert.equal(agent.elements, 0);
  assert.match(agent.text, /<div onclick="window.pwned=3">\*\*not bold\*\*<\/div>/);
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  assert.deepEqual(rec.errors, []);
  await page.close();
});

test('plan dialog: edit and save, Escape, Review plan, approve', async () => {
  const plan = {
    goal: 'Ship it',
    steps: [
      { id: 'S1', status: 'done', question: 'q1', method: 'm1', risks: '' },
      { id: 'S2', status: 'done', question: 'q2', method: 'm2', risks: 'r' },
      { id: 'S3', status: 'in_progress', question: 'q3', method: 'm3', risks: '' },
      { id: 'S4', status: 'planned', question: 'q4', method: 'm4', risks: '' },
    ],
  };
  const server = scriptedSocket((op, send) => {
    if (op.op === 'hello') send({ event: 'welcome', session_id: 'scripted', pid: 1, version: '0.0.1', plan });
    if (op.op === 'subscribe') {
      send({ event: 'journal_entry', entry: entry('01PLAN', { type: 'permission_request', request_id: 'R-plan', tool: 'plan.create', scope: '*' }) });
      send({ event: 'subscribed', replayed: 1 });
      send({ event: 'permission_pending', request_id: 'R-plan', tool: 'plan.create', scope: '*', plan: true,
        plan_markdown: '# Plan\n\n## Status\n- Goal: Ship it\n' });
    }
  });
  const { page } = await openViewer(ctx.context, ctx.daemon.page, { route: server.route });
  await page.waitForSelector('#plan-modal:not([hidden])', { timeout: WAIT_MS });
  assert.equal(await page.textContent('#plan-toggle'), 'plan 2/4 done, 1 in progress');
  assert.equal(await page.textContent('#plan-modal-subtitle'), 'create new plan');
  assert.match(await page.textContent('#plan-modal-view'), /Goal: Ship it/);

  await page.click('#plan-edit');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'plan-modal-editor');
  assert.equal(await page.inputValue('#plan-modal-editor'), '# Plan\n\n## Status\n- Goal: Ship it\n');
  await page.fill('#plan-modal-editor', '# Plan\n\nedited by hand');
  await page.click('#plan-save');
  await waitFor(() => server.ops.some((op) => op.op === 'edit_plan'));
  assert.equal(await page.isVisible('#plan-modal'), true);
  assert.equal(await page.isHidden('#plan-modal-editor'), true);
  assert.match(await page.textContent('#plan-modal-view'), /edited by hand/);

  await page.keyboard.press('Escape');
  assert.equal(await page.isHidden('#plan-modal'), true);
  await page.click('li.permission button:has-text("Review plan")');
  assert.equal(await page.isVisible('#plan-modal'), true);
  assert.match(await page.textContent('#plan-modal-view'), /edited by hand/);

  server.send({ event: 'permission_resolved', request_id: 'R-other', decision: 'deny' });
  server.send({ event: 'autonomy_changed', level: 'L3' });
  await page.waitForSelector('.toggle.autonomy button.active[data-level=L3]');
  assert.equal(await page.isVisible('#plan-modal'), true);

  await page.click('#plan-approve');
  assert.equal(await page.isHidden('#plan-modal'), true);
  await waitFor(() => server.ops.some((op) => op.op === 'approve_plan'));
  assert.deepEqual(server.ops, [
    { op: 'hello', client: 'web' },
    { op: 'subscribe', from: null },
    { op: 'edit_plan', request_id: 'R-plan', content: '# Plan\n\nedited by hand' },
    { op: 'approve_plan', request_id: 'R-plan', action: 'approve' },
  ]);
  server.send({ event: 'permission_resolved', request_id: 'R-plan', decision: 'allow_once' });
  await page.close();
});

test('lagged: a gap notice, then the journal resumes from the last entry without loss', async () => {
  const kinds = (text) => ({ type: 'user_intent', text });
  const server = scriptedSocket((op, send, connection) => {
    if (op.op === 'hello') send({ event: 'welcome', session_id: connection === 1 ? 'lag-a' : 'lag-b', pid: 1, version: '0.0.1' });
    if (op.op !== 'subscribe') return;
    if (connection === 2) {
      // Another session behind the same address: the page starts over.
      send({ event: 'journal_entry', entry: entry('02NEW', kinds('other session')) });
      send({ event: 'subscribed', replayed: 1 });
    } else if (op.from === null) {
      send({ event: 'journal_entry', entry: entry('01E1', kinds('one')) });
      send({ event: 'journal_entry', entry: entry('01E2', kinds('two')) });
      send({ event: 'subscribed', replayed: 2 });
      send({ event: 'lagged', stream: 'journal', skipped: 2 });
      // Still on the lagging stream until the new subscribe is answered.
      send({ event: 'journal_entry', entry: entry('01E4', kinds('four')) });
      send({ event: 'lagged', stream: 'live', skipped: 7 });
    } else {
      send({ event: 'journal_entry', entry: entry('01E3', kinds('three')) });
      send({ event: 'journal_entry', entry: entry('01E4', kinds('four')) });
      send({ event: 'subscribed', from: op.from, replayed: 2 });
      send({ event: 'journal_entry', entry: entry('01E5', kinds('five')) });
    }
  });
  const { page } = await openViewer(ctx.context, ctx.daemon.page, { route: server.route });
  await waitCount(page, 5);
  const ids = await page.$$eval('#entries > li.entry', (cs) => cs.map((c) => c.id));
  assert.deepEqual(ids, ['entry-01E1', 'entry-01E2', 'entry-01E3', 'entry-01E4', 'entry-01E5']);
  const notices = await page.$$eval('#entries > li.notice', (ns) => ns.map((n) => n.textContent));
  assert.deepEqual(notices, ['gap: 2 journal entries missed; catching up',
    'gap: 7 live events missed; streamed output may be incomplete']);
  assert.deepEqual(server.ops.filter((op) => op.op === 'subscribe'), [
    { op: 'subscribe', from: null }, { op: 'subscribe', from: '01E2' }]);

  server.current.close();
  await waitText(page, '#session', 'lag-b');
  await waitCount(page, 1);
  assert.deepEqual(await page.$$eval('#entries > li', (cs) => cs.map((c) => c.id)), ['entry-02NEW']);
  await page.close();
});

test('own cell aborted ends its card and the run; streamed agent text gives way to its entry', async () => {
  const server = scriptedSocket((op, send) => {
    if (op.op === 'hello') send({ event: 'welcome', session_id: 'scripted-run', pid: 1, version: '0.0.1' });
    if (op.op === 'subscribe') send({ event: 'subscribed', replayed: 0 });
    if (op.op === 'cell_run') {
      send({ event: 'journal_entry', entry: entry('01RUN1', { type: 'cell_started', cell_id: op.cell_id, language: 'python', code: op.code }) });
      send({ event: 'cell_stdout', cell_id: op.cell_id, chunk: 'tick\n' });
    }
  });
  const { page } = await openViewer(ctx.context, ctx.daemon.page, { route: server.route });
  await page.click('.toggle.mode button[data-mode=code]');
  await page.fill('#input', 'while True: pass');
  await page.press('#input', 'Control+Enter');
  await waitFor(() => server.ops.some((op) => op.op === 'cell_run'));
  const cellId = server.ops.find((op) => op.op === 'cell_run').cell_id;
  const card = page.locator(`[id="cell-${cellId}"]`);
  await card.locator('.panel.stdout:not([hidden])').waitFor();
  assert.equal(await card.locator('.badge').textContent(), 'running');
  assert.equal(await page.isEnabled('#cancel'), true);
  assert.equal(await page.textContent('#cell-status'), 'cell: running');

  server.send({ event: 'journal_entry', entry: entry('01RUN2', { type: 'cell_aborted', cell_id: cellId, reason: 'timeout after 1s' }) });
  await waitText(page, '#cell-status', 'cell: idle');
  assert.equal(await card.locator('.badge').textContent(), 'aborted');
  assert.match(await card.locator('.badge').getAttribute('class'), /aborted/);
  assert.equal(await page.isDisabled('#cancel'), true);
  assert.equal(await page.isEnabled('#run'), true);
  assert.equal(await page.textContent('#entry-01RUN2 .summary'), `${cellId} — timeout after 1s`);
  await waitCount(page, 2);

  server.send({ event: 'agent_token', delta: 'Hel' });
  server.send({ event: 'agent_token', delta: 'lo **there**' });
  await waitText(page, '#agent-streaming pre', 'Hello **there**');
  server.send({ event: 'journal_entry', entry: entry('01RUN3', { type: 'agent_text', text: 'Hello **there**' }) });
  await page.waitForSelector('#entry-01RUN3');
  assert.equal(await page.locator('#agent-streaming').count(), 0);
  assert.equal(await page.locator('#entries .entry.agent').count(), 1);
  assert.equal(await page.textContent('#entry-01RUN3 strong'), 'there');
  await waitCount(page, 3);

  server.send({ event: 'agent_token', delta: 'half an ans' });
  await page.waitForSelector('#agent-streaming');
  server.current.close();
  await waitText(page, '#status', 'disconnected');
  assert.equal(await page.locator('#agent-streaming').count(), 0);
  await page.close();
});

test('a session of 8,000 entries opens with every card once, in order, following the bottom', async () => {
  const workspace = path.join(scratch, 'long');
  const session = '2026-01-02-030405-long-session';
  const cards = writeLongSession(workspace, session, 8000);
  const daemon = new Daemon(workspace);
  await daemon.start({ session });
  const page = await ctx.context.newPage();
  try {
    await page.goto(daemon.page);
    // Generous: a page that lays the list out once per card takes minutes.
    await page.waitForFunction((want) => document.getElementById('count').textContent === want,
      cards.length + ' entries', { timeout: 90000, polling: 100 });
    const shown = await page.evaluate(() => {
      const list = document.getElementById('entries');
      const cells = Array.from(list.querySelectorAll('li.cell'));
      return {
        ids: Array.from(list.children).map((c) => c.id),
        cellsWrong: cells.filter((c) => c.querySelector('.badge').textContent !== 'ok · 2ms' ||
          c.querySelector('.panel.stdout .panel-text').textContent !== c.id.slice('cell-C'.length) + '\n').length,
      };
    });
    assert.equal(shown.ids.length, cards.length);
    const wrong = shown.ids.findIndex((id, i) => id !== cards[i]);
    assert.equal(wrong, -1, `card ${wrong} is ${shown.ids[wrong]}, not ${cards[wrong]}`);
    assert.equal(shown.cellsWrong, 0);
    await atBottom(page, '#entries');

    // Away from the bottom the list stays where the user put it; within 80
    // pixels of it, it follows new cards.
    const driver = await makeDriver(ctx.context, daemon);
    const frames = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await page.$eval('#entries', (l) => { l.scrollTop = 0; });
    await frames();
    await driver.append([{ type: 'skill_loaded', name: 'far from the bottom' }]);
    await waitCount(page, cards.length + 1);
    assert.equal(await page.$eval('#entries', (l) => l.scrollTop), 0);
    await page.$eval('#entries', (l) => { l.scrollTop = l.scrollHeight - l.clientHeight - 50; });
    await frames();
    await driver.append([{ type: 'skill_loaded', name: 'near the bottom' }]);
    await waitCount(page, cards.length + 2);
    await atBottom(page, '#entries');
    await driver.page.close();
  } finally {
    await page.close();
    await daemon.kill('SIGTERM');
  }
});

test('a cell printing 200,000 lines: bounded panels while it streams, a live composer, the envelope at the end', async () => {
  const { page, rec } = ctx.main;
  const out = (i) => String(i).padStart(8, '0') + ' ' + 'x'.repeat(80);
  const err = (i) => 'e' + String(i).padStart(7, '0') + ' ' + 'y'.repeat(80);
  // Half of it, then a pause until the test has pressed a key, then the rest.
  const flag = path.join(scratch, 'print-the-rest');
  const code = [
    'import os, sys, time',
    'def lines(a, b):',
    '    for i in range(a, b):',
    "        print(f'{i:08d} ' + 'x' * 80)",
    '    for i in range(a // 200, b // 200):',
    "        print(f'e{i:07d} ' + 'y' * 80, file=sys.stderr)",
    '    sys.stdout.flush()',
    '    sys.stderr.flush()',
    'lines(0, 100000)',
    `while not os.path.exists(${JSON.stringify(flag)}):`,
    '    time.sleep(0.01)',
    'lines(100000, 200000)',
  ].join('\n');
  await page.evaluate(() => {
    window.panelMax = { stdout: 0, stderr: 0 };
    window.panelWatch = new MutationObserver((records) => {
      for (const r of records) {
        const text = r.target.nodeType === Node.TEXT_NODE ? r.target.parentNode : r.target;
        if (!text || !text.classList || !text.classList.contains('panel-text')) continue;
        const stream = text.parentNode.classList.contains('stdout') ? 'stdout' : 'stderr';
        window.panelMax[stream] = Math.max(window.panelMax[stream], text.textContent.length);
      }
    });
    window.panelWatch.observe(document.getElementById('entries'), { subtree: true, childList: true, characterData: true });
  });
  await page.click('.toggle.mode button[data-mode=code]');
  await page.fill('#input', code);
  const mark = rec.received.length;
  await page.press('#input', 'Control+Enter');
  await waitFor(() => opsOf(rec, 'cell_run').some((op) => op.code === code));
  const cellId = opsOf(rec, 'cell_run').find((op) => op.code === code).cell_id;
  const card = `[id="cell-${cellId}"]`;

  // The largest chunk that reached the page so far; every panel sampled must
  // fit the capture's budget and that.
  let scanned = mark;
  let chunk = 0;
  const checkBound = async () => {
    const max = await page.evaluate(() => window.panelMax);
    for (; scanned < rec.received.length; scanned++) {
      const ev = rec.received[scanned];
      if ((ev.event === 'cell_stdout' || ev.event === 'cell_stderr') && ev.cell_id === cellId) {
        chunk = Math.max(chunk, ev.chunk.length);
      }
    }
    assert.ok(max.stdout <= PANEL_BUDGET + chunk && max.stderr <= PANEL_BUDGET + chunk,
      `a panel held ${JSON.stringify(max)} characters; the budget is ${PANEL_BUDGET} + a chunk of ${chunk}`);
  };
  const panels = () => page.$eval(card, (c) => ({
    stdout: c.querySelector('.panel.stdout .panel-text').textContent,
    stderr: c.querySelector('.panel.stderr .panel-text').textContent,
  }));
  const accounted = (text) => {
    const m = /\n\[\u2026 (\d+) bytes \/ \d+ lines elided \u2026\]\n/.exec(text);
    return m ? text.length - m[0].length + Number(m[1]) : text.length;
  };

  // The first half: the panels account for every byte printed so far.
  await page.waitForSelector(card, { timeout: WAIT_MS });
  const until = Date.now() + 120000;
  for (;;) {
    await checkBound();
    const p = await panels();
    if (accounted(p.stdout) === 100000 * 90 && accounted(p.stderr) === 500 * 90) break;
    assert.ok(Date.now() < until, 'the first half never showed in full');
    await new Promise((r) => setTimeout(r, 20));
  }
  const half = await panels();
  checkCapture('stdout so far', half.stdout, out, 100000);
  checkCapture('stderr so far', half.stderr, err, 500);

  assert.equal(await page.textContent('#cell-status'), 'cell: running');
  await page.focus('#input');
  await page.keyboard.type('k');
  assert.equal(await page.inputValue('#input'), 'k');
  await page.fill('#input', '');

  fs.writeFileSync(flag, '');
  for (;;) {
    await checkBound();
    const done = await page.evaluate((sel) => document.querySelector(sel + ' .badge.ok') !== null &&
      document.getElementById('cell-status').textContent === 'cell: idle', card);
    if (done) break;
    assert.ok(Date.now() < until, 'the cell never ended in the page');
    await new Promise((r) => setTimeout(r, 20));
  }
  await checkBound();
  await page.evaluate(() => window.panelWatch.disconnect());
  const exec = rec.received.slice(mark).find((ev) => ev.event === 'journal_entry' &&
    ev.entry.kind.type === 'cell_exec' && ev.entry.kind.cell_id === cellId);
  const env = exec.entry.kind.envelope;
  checkCapture('stdout', env.stdout, out, 200000);
  checkCapture('stderr', env.stderr, err, 1000);
  assert.deepEqual(await panels(), { stdout: env.stdout, stderr: env.stderr });
  assert.match(await page.textContent(card + ' .badge'), /^ok · \d+ms$/);
});

test('a burst: count, overview, streamed text and debug calls exact, both lists at their ends', async () => {
  const server = scriptedSocket((op, send) => {
    if (op.op === 'hello') send({ event: 'welcome', session_id: 'burst', pid: 1, version: '0.0.1' });
    if (op.op === 'subscribe') send({ event: 'subscribed', replayed: 0 });
  });
  const { page } = await openViewer(ctx.context, ctx.daemon.page, { route: server.route });
  await page.click('#overview-toggle');
  await page.waitForSelector('#overview-body:not([hidden])');
  const paths = ['a.py', 'b.py', 'c.py'];
  const sums = new Map();
  for (let i = 0; i < 300; i++) {
    const id = '01B' + String(i).padStart(23, '0');
    if (i % 3 === 0) {
      const p = paths[(i / 3) % 3];
      const row = sums.get(p) || { added: 0, removed: 0 };
      row.added += 2;
      row.removed += i % 2;
      row.last = id;
      sums.set(p, row);
      server.send({ event: 'journal_entry', entry: entry(id, { type: 'file_edited', path: p, bytes_before: 1,
        bytes_after: 2, snapshot_step: 's' + i, lines_added: 2, lines_removed: i % 2 }) });
    } else {
      server.send({ event: 'journal_entry', entry: entry(id, { type: 'agent_text', text: `note ${i}` }) });
    }
  }
  await waitCount(page, 300);
  const rows = Array.from(sums).sort((a, b) => (a[1].last < b[1].last ? 1 : -1))
    .map(([p, row]) => `${p}+${row.added}-${row.removed}edit`);
  assert.deepEqual(await page.$$eval('#overview-body .file-row', (rs) => rs.map((r) => r.textContent)), rows);
  assert.equal(await page.textContent('#drawer-summary'), '3 files');
  await atBottom(page, '#entries');

  const words = Array.from({ length: 200 }, (_, i) => `w${i} `);
  for (const w of words) server.send({ event: 'agent_token', delta: w });
  await waitText(page, '#agent-streaming pre', words.join(''));
  await atBottom(page, '#entries');
  server.send({ event: 'journal_entry', entry: entry('01C', { type: 'agent_text', text: 'done' }) });
  await waitCount(page, 301);
  assert.equal(await page.locator('#agent-streaming').count(), 0);

  await page.click('#debug-toggle');
  for (let turn = 1; turn <= 30; turn++) {
    server.send({ event: 'agent_provider_request', turn, attempt: 1, model: 'm', system: 's', messages: [], tools: [] });
    server.send({ event: 'agent_provider_response', turn, attempt: 1, duration_ms: 5 });
  }
  await waitText(page, '#drawer-summary', '30 calls');
  const debug = await page.$$eval('#debug-list > .debug-card', (cs) => cs.map((c) => c.id + ' ' + c.className));
  assert.deepEqual(debug, Array.from({ length: 30 }, (_, i) => `debug-${i + 1}:1 debug-card done`));
  await atBottom(page, '#debug-body');
  await page.click('#debug-toggle');
  await page.close();
});

test('daemon stopped: send keeps the text, sends no frame and shows no run; restarted: the page runs again', async () => {
  const { page, rec } = ctx.main;
  const address = page.url();
  const token = ctx.daemon.token;
  const session = await page.textContent('#session');
  const count = await entryCount(page);
  await ctx.driver.page.close();
  await ctx.daemon.kill('SIGINT');
  await waitText(page, '#status', 'disconnected');
  const mark = rec.sent.length;
  for (const [mode, text] of [['code', 'print("never")'], ['ask', 'never sent']]) {
    await page.click(`.toggle.mode button[data-mode=${mode}]`);
    await page.fill('#input', text);
    await page.click('#run');
    await page.press('#input', 'Control+Enter');
    assert.equal(await page.inputValue('#input'), text);
    assert.equal(await page.textContent('#agent-status'), 'agent: idle');
    assert.equal(await page.textContent('#cell-status'), 'cell: idle');
    assert.equal(await page.isDisabled('#cancel'), true);
    assert.equal(await page.isDisabled('#run'), false);
  }
  await page.fill('#input', '');
  assert.deepEqual(rec.sent.slice(mark), []);

  // Started again, the daemon keeps the workspace's token: the page comes
  // back by itself, at the address it was opened with. Nothing was held back
  // for later either: the new connection carries only its greeting.
  await ctx.daemon.start({ port: ctx.daemon.port, session });
  assert.equal(ctx.daemon.token, token);
  await waitText(page, '#status', 'connected');
  assert.equal(page.url(), address);
  await waitFor(() => rec.sent.length >= mark + 2);
  ctx.driver = await makeDriver(ctx.context, ctx.daemon);
  await ctx.driver.append([{ type: 'skill_loaded', name: 'after-stop' }]);
  await waitCount(page, count + 1);
  assert.deepEqual(rec.sent.slice(mark), [{ op: 'hello', client: 'web' }, { op: 'subscribe', from: null }]);

  await page.click('.toggle.mode button[data-mode=code]');
  await page.fill('#input', 'print("back after the restart")');
  await page.press('#input', 'Control+Enter');
  await waitFor(() => opsOf(rec, 'cell_run').length > 0 && rec.sent.at(-1).op === 'cell_run');
  const run = rec.sent.at(-1);
  await page.waitForSelector(`[id="cell-${run.cell_id}"] .badge.ok`, { timeout: WAIT_MS });
  assert.equal(await page.textContent(`[id="cell-${run.cell_id}"] .panel.stdout .panel-text`),
    'back after the restart\n');
  await waitCount(page, count + 2);
});

test('an address without the token: a page that says where it is; its form opens the viewer', async () => {
  const before = await entryCount(ctx.main.page);
  const page = await ctx.context.newPage();
  const sockets = [];
  page.on('websocket', (ws) => sockets.push(ws.url()));
  const reply = await page.goto(ctx.daemon.base + '/');
  assert.equal(reply.status(), 403);
  const hint = await page.textContent('body');
  assert.match(hint, /This address needs the daemon's access token\./);
  assert.match(hint, /daemon listening \(HTTP\/WS\) — open http:\/\/…\/\?token=…/);
  assert.match(hint, /\.moxel\/daemon\/daemon\.log/);
  assert.match(hint, /\.moxel\/daemon\/token/);
  assert.equal(await page.locator('script').count(), 0);
  assert.ok(!(await page.content()).includes(ctx.daemon.token));

  // The user pastes the token from the file and opens the viewer.
  await page.fill('input[name=token]', ctx.daemon.token);
  await Promise.all([page.waitForNavigation(), page.press('input[name=token]', 'Enter')]);
  assert.equal(page.url(), `${ctx.daemon.base}/?token=${ctx.daemon.token}`);
  await waitText(page, '#status', 'connected');
  await waitCount(page, before);
  assert.deepEqual(sockets, [`ws://127.0.0.1:${ctx.daemon.port}/ws?token=${ctx.daemon.token}`]);
  await page.close();
});

test('daemon killed: disconnected; restarted: reconnected with no doubled card', async () => {
  const page = ctx.main.page;
  const count = await entryCount(page);
  const session = await page.textContent('#session');
  const idsBefore = await page.$$eval('#entries > li.entry', (cs) => cs.map((c) => c.id));
  await ctx.driver.page.close();
  await ctx.daemon.kill('SIGKILL');
  await waitText(page, '#status', 'disconnected');
  assert.equal(await page.textContent('#agent-status'), 'agent: idle');
  assert.equal(await page.textContent('#cell-status'), 'cell: idle');

  const address = page.url();
  await ctx.daemon.start({ port: ctx.daemon.port, session });
  const listening = Date.now();
  await waitText(page, '#status', 'connected');
  const took = Date.now() - listening;
  assert.ok(took < 6000, `reconnected after ${took}ms`);
  assert.equal(page.url(), address);
  await waitText(page, '#session', session);

  ctx.driver = await makeDriver(ctx.context, ctx.daemon);
  await ctx.driver.append([{ type: 'skill_loaded', name: 'after-restart' }]);
  await waitCount(page, count + 1);
  const ids = await page.$$eval('#entries > li.entry', (cs) => cs.map((c) => c.id));
  assert.equal(new Set(ids).size, ids.length, 'a card is doubled');
  assert.deepEqual(ids.slice(0, idsBefore.length), idsBefore);
  assert.equal(ids.length, idsBefore.length + 1);
});

test('screenshot of the page with cards of each family', async () => {
  const kinds = [
    { type: 'user_intent', text: 'Add a **cache** to `load()` and show me the timing.' },
    { type: 'agent_reasoning', text: 'The loader reads the file each call.' },
    { type: 'agent_text', text: 'I will add an LRU cache:\n```python\nfrom functools import lru_cache\n\n@lru_cache(maxsize=64)\ndef load(path):\n    return open(path).read()\n```' },
    { type: 'file_read', path: 'src/loader.py', total_lines: 120, returned_lines: 120 },
    { type: 'grep', pattern: 'def load', matches: 3 },
    { type: 'permission_request', request_id: 'R1', tool: 'file_edit', scope: 'src/loader.py', rationale: 'add the cache decorator' },
    { type: 'permission_decision', request_id: 'R1', tool: 'file_edit', scope: 'src/loader.py', decision: 'allow_once', actor: 'user' },
    { type: 'file_edited', path: 'src/loader.py', bytes_before: 2400, bytes_after: 2461, snapshot_step: 's1', lines_added: 3, lines_removed: 0, rationale: 'cache repeated loads' },
    { type: 'permission_request', request_id: 'R2', tool: 'file_delete', scope: 'old_loader.py' },
    { type: 'cell_started', cell_id: 'C1', language: 'python', code: 'import time\nt = time.time(); load("a.txt"); print(time.time() - t)' },
    { type: 'cell_exec', cell_id: 'C1', language: 'python', code: '', envelope: { status: 'ok', stdout: '0.00012\n', stderr: '', duration_ms: 41, result: { type: 'float', title: 'float', preview: '0.00012' } } },
    { type: 'cell_started', cell_id: 'C2', language: 'python', code: 'load(None)' },
    { type: 'cell_exec', cell_id: 'C2', language: 'python', code: '', envelope: { status: 'error', stdout: '', stderr: 'TypeError: expected str, bytes or os.PathLike object, not NoneType\n', duration_ms: 3 } },
    { type: 'cell_started', cell_id: 'C3', language: 'python', code: 'while True: pass' },
    { type: 'cell_aborted', cell_id: 'C3', reason: 'cancelled by the user' },
    { type: 'plan_updated', step_id: 'S2', from: 'in_progress', to: 'done', result: 'cache added; **40x** faster' },
    { type: 'git_commit', kind: 'step', step_id: 'S2', outcome: { result: 'committed', sha: 'a1b2c3d4e5f60718293a4b5c6d7e8f9012345678', short_sha: 'a1b2c3d', message: 'feat(loader): cache loads', files: ['src/loader.py'] } },
    { type: 'backlog_added', id: 'B3', item: 'evict on file change', source: 'agent' },
    { type: 'turn_budget_reset', iterations_used: 64, resets_remaining: 2 },
    { type: 'error', message: 'provider error: 529 overloaded', source: 'agent' },
    { type: 'agent_turn', model: 'claude-x', input_tokens: 18234, output_tokens: 912, duration_ms: 61500, stop_reason: 'end_turn', tool_calls: 6 },
    { type: 'approval', permission: 'read', pattern: 'src/**', decision: 'allow' },
  ];
  const plan = { goal: 'Faster **loads**', created_at: '2026-01-02T03:04:05Z', steps: [
    { id: 'S1', status: 'done', question: 'Where is time spent?', method: 'profile', risks: '' },
    { id: 'S2', status: 'done', question: 'Does a cache help?', method: 'lru_cache', risks: 'stale data', result: '40x faster' },
    { id: 'S3', status: 'in_progress', question: 'Invalidate on change?', method: 'mtime check', risks: '' },
  ] };
  const backlog = { items: [{ id: 'B1', item: 'async loader', source: 'user' }, { id: 'B2', item: 'mmap', dropped: '2026-01-02', reason: 'no gain' }, { id: 'B3', item: 'evict on file change' }] };
  const server = scriptedSocket((op, send) => {
    if (op.op === 'hello') send({ event: 'welcome', session_id: '2026-01-02-030405-calm-fox', pid: 1, version: '0.0.1', plan, backlog });
    if (op.op === 'subscribe') {
      kinds.forEach((k, i) => send({ event: 'journal_entry', entry: { id: '01SHOT' + String(i).padStart(2, '0'), ts: `2026-01-02T03:04:${String(5 + i).padStart(2, '0')}Z`, kind: k } }));
      send({ event: 'subscribed', replayed: kinds.length });
    }
  });
  const page = await ctx.context.newPage();
  await page.setViewportSize({ width: 1400, height: 2400 });
  await server.route(page);
  await page.goto(ctx.daemon.page);
  await page.evaluate(() => {
    localStorage.setItem('moxel.drawer.open', '1');
    localStorage.setItem('moxel.drawer.tab', 'plan');
  });
  await page.reload();
  await waitCount(page, 19);
  await page.evaluate(() => {
    for (const d of document.querySelectorAll('#entries details')) d.open = true;
    document.getElementById('entries').scrollTop = 0;
  });
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, 'web-viewer.png');
  await page.screenshot({ path: file });
  console.log('screenshot: ' + file);
  assert.ok(fs.statSync(file).size > 10000);
  await page.close();
});

// ---- runner --------------------------------------------------------------------

async function waitFor(predicate, timeout = WAIT_MS) {
  const until = Date.now() + timeout;
  while (!predicate()) {
    if (Date.now() > until) throw new Error('timed out waiting for ' + predicate);
    await new Promise((r) => setTimeout(r, 20));
  }
}

async function main() {
  assert.ok(MOXEL_BIN, 'MOXEL_BIN is not set');
  const workspace = path.join(scratch, 'workspace');
  fs.mkdirSync(workspace);
  ctx.daemon = new Daemon(workspace);
  await ctx.daemon.start();
  ctx.context = await chromium.launchPersistentContext(path.join(scratch, 'profile'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1280, height: 900 },
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  ctx.context.setDefaultTimeout(WAIT_MS);
  let failed = 0;
  try {
    ctx.driver = await makeDriver(ctx.context, ctx.daemon);
    ctx.main = await openViewer(ctx.context, ctx.daemon.page);
    for (const c of cases) {
      const started = Date.now();
      try {
        await c.fn();
        console.log(`ok   ${c.name} (${Date.now() - started}ms)`);
      } catch (err) {
        failed += 1;
        console.log(`FAIL ${c.name}\n${err && err.stack ? err.stack : err}`);
      }
    }
  } finally {
    await ctx.context.close().catch(() => {});
    await ctx.daemon.kill('SIGTERM').catch(() => {});
    fs.rmSync(scratch, { recursive: true, force: true });
  }
  console.log(`${cases.length - failed}/${cases.length} passed`);
  process.exit(failed ? 1 : 0);
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
