// The moxel web viewer: shows the session journal live and sends the user's
// prompts, cells and answers over the daemon's WebSocket.
(function () {
  'use strict';

  const RECONNECT_MS = 1500;
  const FOLLOW_PX = 80;
  const DRAWER_TABS = ['plan', 'backlog', 'overview', 'debug'];
  const STORE_OPEN = 'moxel.drawer.open';
  const STORE_TAB = 'moxel.drawer.tab';
  // A page that gets no animation frames (a hidden tab) still does its frame
  // work this long after it was asked for.
  const FRAME_FALLBACK_MS = 250;
  // The daemon's capture budget for one stream of a cell (its default
  // `stdout_cap_bytes`): half for the head, half for the tail.
  const OUTPUT_CAP_BYTES = 32768;

  const $ = (id) => document.getElementById(id);

  // ---- state ----------------------------------------------------------------

  let socket = null;
  let count = 0;
  let activeCellId = null;
  let agentRunning = false;
  const runningCells = new Set();
  const runningScripts = new Set();
  let agentRunningInferred = false;
  let activeAgentText = null;
  let mode = 'ask';
  let autonomy = 'L2';

  // A reconnect replays the whole journal: entries already on the page are
  // skipped by their id. lastEntryId is where a lagged stream resumes.
  let sessionId = null;
  const shownIds = new Set();
  let lastEntryId = null;
  // While catching up after a lag: the entries received since, until the
  // daemon's `subscribed` says how many of them are the replay.
  let resync = null;

  const pendingPermissionCards = new Map();

  let drawerOpen = false;
  let drawerTab = 'overview';
  let currentPlan = null;
  let currentPlanWarnings = [];
  let currentBacklog = null;
  let currentBacklogWarnings = [];
  let metrics = newMetrics();
  let filesTouched = new Map();
  let toolCounts = new Map();
  let debugPairs = new Map();
  let debugCallCount = 0;
  let activePlanApproval = null;
  let lastPlanMarkdown = new Map();
  let planEditing = false;
  let planShownText = '';

  function newMetrics() {
    return { tokensIn: 0, tokensOut: 0, agentMs: 0, reads: 0, allowed: 0, denied: 0, model: null };
  }

  // ---- small helpers ----------------------------------------------------------

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  function escapeHtml(s) {
    return String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
  }

  function escapeAttr(s) {
    return escapeHtml(s).replace(/"/g, '&quot;').replace(/'/g, '&#39;');
  }

  // A field counts as present unless absent, empty, zero or false.
  function present(v) {
    return v !== undefined && v !== null && v !== '' && v !== 0 && v !== false;
  }

  function has(v) {
    return v !== undefined && v !== null;
  }

  function num(v) {
    return typeof v === 'number' && isFinite(v) ? v : 0;
  }

  function plural(n, one, many) {
    return n === 1 ? one : many;
  }

  function formatDuration(ms) {
    ms = Math.max(0, Math.round(num(ms)));
    if (ms < 1000) return ms + 'ms';
    if (ms < 60000) return (ms / 1000).toFixed(1) + 's';
    let minutes = Math.floor(ms / 60000);
    let seconds = Math.round((ms % 60000) / 1000);
    if (seconds === 60) {
      minutes += 1;
      seconds = 0;
    }
    return minutes + 'm' + String(seconds).padStart(2, '0') + 's';
  }

  function details(summaryText, content, open) {
    const d = el('details');
    if (open) d.open = true;
    d.appendChild(el('summary', null, summaryText));
    d.appendChild(content);
    return d;
  }

  // Streamed text grows one text node instead of adding a node per chunk.
  function appendText(node, chunk) {
    const text = chunk === undefined || chunk === null ? '' : String(chunk);
    const last = node.lastChild;
    if (last && last.nodeType === Node.TEXT_NODE) last.appendData(text);
    else node.appendChild(document.createTextNode(text));
  }

  function pre(text, className) {
    return el('pre', className, text);
  }

  // ---- Markdown ---------------------------------------------------------------

  // Link and image addresses from the model or the journal: only http, https,
  // mailto and relative ones. Anything else (javascript: above all) would run
  // in the daemon's own origin, next to /ws.
  const SAFE_SCHEMES = new Set(['http', 'https', 'mailto']);
  const entityDecoder = document.createElement('textarea');

  function decodeEntities(s) {
    entityDecoder.innerHTML = s;
    const out = entityDecoder.value;
    entityDecoder.textContent = '';
    return out;
  }

  function isSafeUrl(url) {
    // Browsers drop tabs and line breaks anywhere in a URL and control
    // characters around it; test what they would see, or stricter.
    const squeezed = String(url).replace(/[\u0000-\u0020\u007f-\u009f]/g, '');
    const scheme = /^([a-z][a-z0-9+.\-]*):/i.exec(squeezed);
    return !scheme || SAFE_SCHEMES.has(scheme[1].toLowerCase());
  }

  function highlighted(code, lang) {
    const known = typeof hljs !== 'undefined' && lang && hljs.getLanguage(lang) ? lang : null;
    const language = known || (typeof hljs === 'undefined' && lang ? lang : 'plaintext');
    let body;
    if (typeof hljs !== 'undefined') {
      try {
        body = hljs.highlight(code, { language, ignoreIllegals: true }).value;
      } catch (err) {
        body = escapeHtml(code);
      }
    } else {
      body = escapeHtml(code);
    }
    return '<pre><code class="hljs language-' + escapeAttr(language) + '">' + body + '</code></pre>\n';
  }

  let markedReady = false;

  function setupMarked() {
    if (typeof marked === 'undefined') return;
    marked.use({
      gfm: true,
      breaks: true,
      tokenizer: {
        // Inline tags become plain text; the stock tokenizer would also stop
        // escaping the text after a <pre> or <code> tag.
        tag(src) {
          const cap = this.rules.inline.tag.exec(src);
          if (cap) return { type: 'text', raw: cap[0], text: escapeHtml(cap[0]) };
          return undefined;
        },
      },
      renderer: {
        html(html) {
          return escapeHtml(html);
        },
        code(code, infostring) {
          const lang = ((infostring || '').match(/^\S*/) || [''])[0];
          return highlighted(code.replace(/\n$/, ''), lang);
        },
        link(href, title, text) {
          const url = decodeEntities(href || '');
          if (!isSafeUrl(url)) return text;
          let out = '<a href="' + escapeAttr(url) + '" rel="noopener noreferrer" target="_blank"';
          if (title) out += ' title="' + title + '"';
          return out + '>' + text + '</a>';
        },
        image(href, title, text) {
          const url = decodeEntities(href || '');
          if (!isSafeUrl(url)) return text;
          let out = '<img src="' + escapeAttr(url) + '" alt="' + text + '"';
          if (title) out += ' title="' + title + '"';
          return out + '>';
        },
      },
    });
    markedReady = true;
  }

  const DROPPED_ELEMENTS = new Set([
    'SCRIPT', 'STYLE', 'IFRAME', 'FRAME', 'FRAMESET', 'OBJECT', 'EMBED', 'LINK', 'META', 'BASE',
    'FORM', 'TEXTAREA', 'SELECT', 'BUTTON', 'SVG', 'MATH', 'TEMPLATE', 'NOSCRIPT',
  ]);

  // Second line of defence: whatever the renderer let through is parsed
  // inertly and stripped of handlers and unsafe addresses before it is shown.
  // The parsing happens in one document without a browsing context (nothing
  // in it runs or loads), kept for the page's life: a template element per
  // call costs ten times as much, which a long session pays on every card.
  const inertBox = document.implementation.createHTMLDocument('').createElement('div');

  function sanitizedFragment(html) {
    inertBox.innerHTML = html;
    const walker = document.createTreeWalker(inertBox, NodeFilter.SHOW_ELEMENT);
    const drop = [];
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (DROPPED_ELEMENTS.has(node.tagName.toUpperCase())) {
        drop.push(node);
        continue;
      }
      for (const attr of Array.from(node.attributes)) {
        const name = attr.name.toLowerCase();
        if (name.startsWith('on') || name === 'style' || name === 'srcdoc' ||
            ((name === 'href' || name === 'src' || name === 'action' || name === 'formaction' ||
              name === 'xlink:href' || name === 'srcset') && !isSafeUrl(attr.value))) {
          node.removeAttribute(attr.name);
        }
      }
      if (node.tagName === 'INPUT' && node.getAttribute('type') !== 'checkbox') drop.push(node);
    }
    for (const node of drop) node.replaceWith(document.createTextNode(node.outerHTML));
    const fragment = document.createDocumentFragment();
    while (inertBox.firstChild) fragment.appendChild(inertBox.firstChild);
    return fragment;
  }

  function renderMarkdown(text) {
    if (text === undefined || text === null) return '';
    text = String(text);
    if (!markedReady) return escapeHtml(text);
    try {
      return marked.parse(text);
    } catch (err) {
      console.warn('markdown failed', err);
      return escapeHtml(text);
    }
  }

  // A block element holding the text rendered as Markdown.
  function markdownBlock(text, className) {
    const node = el('div', 'md' + (className ? ' ' + className : ''));
    if (markedReady) {
      node.appendChild(sanitizedFragment(renderMarkdown(text)));
    } else {
      node.classList.add('plain');
      node.textContent = text === undefined || text === null ? '' : String(text);
    }
    return node;
  }

  // A label followed by Markdown whose first paragraph sits on the label's line.
  function labelledMarkdown(label, text, className) {
    const row = el('div', 'md-inline' + (className ? ' ' + className : ''));
    row.appendChild(el('b', null, label));
    row.appendChild(document.createTextNode(' '));
    row.appendChild(markdownBlock(text));
    return row;
  }

  // ---- connection -------------------------------------------------------------

  function setStatus(text) {
    const node = $('status');
    node.textContent = text;
    node.className = 'status ' + text;
  }

  function connected() {
    return socket !== null && socket.readyState === WebSocket.OPEN;
  }

  function send(op) {
    if (connected()) socket.send(JSON.stringify(op));
  }

  // The daemon opens a session only for the access token that the address
  // of this page carries; it goes along with every connection.
  function tokenQuery() {
    const token = new URLSearchParams(location.search).get('token');
    return token ? '?token=' + encodeURIComponent(token) : '';
  }

  function connect() {
    setStatus('connecting');
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    let ws;
    try {
      ws = new WebSocket(scheme + '//' + location.host + '/ws' + tokenQuery());
    } catch (err) {
      console.warn('websocket failed', err);
      onClosed();
      return;
    }
    socket = ws;
    ws.onopen = () => {
      if (socket !== ws) return;
      setStatus('connected');
      resync = null;
      send({ op: 'hello', client: 'web' });
      send({ op: 'subscribe', from: null });
    };
    ws.onmessage = (ev) => {
      if (socket !== ws) return;
      try {
        handleEvent(JSON.parse(ev.data));
      } catch (err) {
        console.error('bad event payload', ev.data, err);
      }
    };
    ws.onclose = () => {
      if (socket !== ws) return;
      socket = null;
      onClosed();
    };
  }

  function onClosed() {
    setStatus('disconnected');
    runningCells.clear();
    runningScripts.clear();
    agentRunningInferred = false;
    resync = null;
    closeAgentStream();
    setRunning({ cell: null, agent: false });
    setTimeout(connect, RECONNECT_MS);
  }

  // ---- events -----------------------------------------------------------------

  function handleEvent(ev) {
    if (!ev || typeof ev !== 'object') return;
    switch (ev.event) {
      case 'welcome':
        onWelcome(ev);
        break;
      case 'journal_entry':
        onJournalEntry(ev.entry);
        break;
      case 'subscribed':
        onSubscribed(ev);
        break;
      case 'cell_stdout':
        appendLiveCell(ev.cell_id, 'stdout', ev.chunk);
        break;
      case 'cell_stderr':
        appendLiveCell(ev.cell_id, 'stderr', ev.chunk);
        break;
      case 'agent_token':
        appendAgentToken(ev.delta);
        break;
      case 'agent_provider_request':
      case 'agent_provider_response':
        recordDebug(ev);
        break;
      case 'permission_pending':
        if (ev.plan === true) {
          lastPlanMarkdown.set(ev.request_id, typeof ev.plan_markdown === 'string' ? ev.plan_markdown : '');
          openPlanModal(ev.request_id, ev.tool, lastPlanMarkdown.get(ev.request_id));
        }
        break;
      case 'permission_resolved':
        lastPlanMarkdown.delete(ev.request_id);
        if (activePlanApproval !== null && activePlanApproval === ev.request_id) closePlanModal();
        break;
      case 'autonomy_changed':
        markAutonomy(ev.level);
        break;
      case 'plan_updated':
        currentPlan = ev.plan || null;
        currentPlanWarnings = Array.isArray(ev.warnings) ? ev.warnings : [];
        refreshPlanIndicator();
        if (drawerOpen && drawerTab === 'plan') renderPlanBody();
        updateDrawerSummary();
        if (activePlanApproval !== null && !planEditing) {
          planShownText = planToMarkdownFallback();
          lastPlanMarkdown.set(activePlanApproval, planShownText);
          showPlanRead(planShownText);
        }
        break;
      case 'backlog_updated':
        currentBacklog = ev.backlog || null;
        currentBacklogWarnings = Array.isArray(ev.warnings) ? ev.warnings : [];
        refreshBacklogIndicator();
        if (drawerOpen && drawerTab === 'backlog') renderBacklogBody();
        updateDrawerSummary();
        break;
      case 'lagged':
        onLagged(ev);
        break;
      case 'error':
        console.warn('daemon error', ev);
        showNotice('error', (ev.op ? ev.op + ': ' : '') + (ev.message || 'error'));
        if (ev.op === 'cell_run') setRunning({ cell: null });
        if (ev.op === 'agent_run') setRunning({ agent: false });
        if (ev.op === 'subscribe' && resync) finishResync(null);
        break;
      default:
        break;
    }
  }

  function onWelcome(ev) {
    // Another session behind the same address: its journal is another story.
    if (sessionId !== null && ev.session_id !== sessionId) resetSessionView();
    sessionId = ev.session_id;
    $('session').textContent = ev.session_id || '—';
    if (ev.plan) {
      currentPlan = ev.plan;
      currentPlanWarnings = Array.isArray(ev.plan_warnings) ? ev.plan_warnings : [];
      refreshPlanIndicator();
      if (drawerOpen && drawerTab === 'plan') renderPlanBody();
    }
    if (ev.backlog) {
      currentBacklog = ev.backlog;
      currentBacklogWarnings = Array.isArray(ev.backlog_warnings) ? ev.backlog_warnings : [];
      refreshBacklogIndicator();
      if (drawerOpen && drawerTab === 'backlog') renderBacklogBody();
    }
    updateDrawerSummary();
  }

  function resetSessionView() {
    $('entries').replaceChildren();
    setCount(0);
    shownIds.clear();
    lastEntryId = null;
    pendingPermissionCards.clear();
    activeAgentText = null;
    pendingAgentText = '';
    dirtyOutputs.clear();
    metrics = newMetrics();
    filesTouched = new Map();
    toolCounts = new Map();
    debugPairs = new Map();
    debugCallCount = 0;
    $('debug-list').replaceChildren();
    lastPlanMarkdown = new Map();
    if (activePlanApproval !== null) closePlanModal();
    currentPlan = null;
    currentPlanWarnings = [];
    currentBacklog = null;
    currentBacklogWarnings = [];
    refreshPlanIndicator();
    refreshBacklogIndicator();
    if (drawerOpen) applyDrawer();
  }

  function onJournalEntry(entry) {
    if (resync) {
      resync.held.push(entry);
      return;
    }
    renderEntry(entry);
    overviewSoon();
  }

  function onSubscribed(ev) {
    if (resync && resync.sent) finishResync(num(ev.replayed));
  }

  // After a lag on the journal the page subscribes again from the last entry
  // it holds. Entries that arrive before the daemon answers are all part of
  // that replay too, so only the replay's own entries (the last `replayed`
  // received) are rendered, in journal order.
  function onLagged(ev) {
    const skipped = num(ev.skipped);
    if (ev.stream === 'journal') {
      showNotice('gap', 'gap: ' + skipped + ' journal ' + plural(skipped, 'entry', 'entries') +
                 ' missed; catching up');
      if (resync) return;
      resync = { held: [], sent: true };
      send({ op: 'subscribe', from: lastEntryId });
    } else {
      showNotice('gap', 'gap: ' + skipped + ' live ' + plural(skipped, 'event', 'events') +
                 ' missed; streamed output may be incomplete');
    }
  }

  function finishResync(replayed) {
    const held = resync ? resync.held : [];
    resync = null;
    const start = replayed === null ? 0 : Math.max(0, held.length - replayed);
    for (let i = start; i < held.length; i++) renderEntry(held[i]);
    overviewSoon();
  }

  // A note in the list that is not a journal entry (not counted).
  function showNotice(kind, text) {
    const item = el('li', 'notice notice-' + kind, text);
    $('entries').appendChild(item);
    scrollIfAtBottom();
  }

  // ---- run state ----------------------------------------------------------------

  function setRunning(change) {
    if ('cell' in change) activeCellId = change.cell || null;
    if ('agent' in change) agentRunning = !!change.agent;
    const busy = activeCellId !== null || agentRunning;
    $('run').disabled = busy;
    $('cancel').disabled = !busy;
    refreshRunIndicators();
  }

  function setIndicator(node, running) {
    const state = node.querySelector('.state');
    state.textContent = running ? 'running' : 'idle';
    state.classList.toggle('running', running);
  }

  function refreshRunIndicators() {
    setIndicator($('agent-status'), agentRunningInferred || agentRunning);
    setIndicator($('cell-status'), runningCells.size > 0 || runningScripts.size > 0 || activeCellId !== null);
  }

  function setCount(n) {
    count = n;
    frameWork.count = true;
    requestFrame();
  }

  function scrollIfAtBottom() {
    frameWork.follow = true;
    requestFrame();
  }

  // ---- frame work -----------------------------------------------------------------

  // Reading the layout costs as much for one new card as for a thousand, so
  // what reads it (following the bottom) and what only the next picture
  // shows (the count, the drawer's summary and overview, live output) is
  // done once per animation frame for everything that arrived in it. All
  // writes come first, then one layout read, then the scroll positions.
  const frameWork = { count: false, follow: false, overview: false, debugEnd: false };
  const dirtyOutputs = new Set();
  let pendingAgentText = '';
  let frameRequested = false;
  let frameHandle = 0;
  let frameTimer = 0;

  // Whether the list follows its bottom: it does while the user is within
  // FOLLOW_PX of it. Scrolling only marks that the position changed; it is
  // measured in the next frame against the height the list had when last
  // drawn (or less, if it shrank), so cards added or grown since do not count
  // as the user moving away.
  let followBottom = true;
  let userScrolled = false;
  let drawnHeight = 0;

  function requestFrame() {
    if (frameRequested) return;
    frameRequested = true;
    frameHandle = requestAnimationFrame(runFrame);
    frameTimer = setTimeout(runFrame, FRAME_FALLBACK_MS);
  }

  function runFrame() {
    if (!frameRequested) return;
    frameRequested = false;
    cancelAnimationFrame(frameHandle);
    clearTimeout(frameTimer);

    for (const output of dirtyOutputs) output.show();
    dirtyOutputs.clear();
    if (pendingAgentText !== '') {
      if (activeAgentText) appendText(activeAgentText, pendingAgentText);
      pendingAgentText = '';
    }
    if (frameWork.count) {
      frameWork.count = false;
      $('count').textContent = count + ' ' + plural(count, 'entry', 'entries');
    }
    if (frameWork.overview) {
      frameWork.overview = false;
      refreshOverview();
    }

    const list = $('entries');
    if (userScrolled) {
      userScrolled = false;
      const height = Math.min(drawnHeight, list.scrollHeight);
      followBottom = height - list.scrollTop - list.clientHeight < FOLLOW_PX;
    }
    if (frameWork.follow) {
      frameWork.follow = false;
      if (followBottom) list.scrollTop = list.scrollHeight;
    }
    drawnHeight = list.scrollHeight;
    if (frameWork.debugEnd) {
      frameWork.debugEnd = false;
      const body = $('debug-body');
      body.scrollTop = body.scrollHeight;
    }
  }

  // The run sets follow the journal, also for entries replayed after a
  // reconnect that are already on the page.
  function trackRunState(rec) {
    switch (rec.type) {
      case 'user_intent':
        agentRunningInferred = true;
        break;
      case 'agent_turn':
        agentRunningInferred = false;
        break;
      case 'cell_started':
        runningCells.add(rec.cell_id);
        break;
      case 'cell_exec':
      case 'cell_aborted':
        runningCells.delete(rec.cell_id);
        break;
      case 'script_started':
        runningScripts.add(rec.script_id);
        break;
      case 'script_exec':
      case 'script_aborted':
        runningScripts.delete(rec.script_id);
        break;
      default:
        return;
    }
    refreshRunIndicators();
  }

  // ---- entry cards --------------------------------------------------------------

  function flattenEntry(e) {
    if (!e || typeof e !== 'object' || Array.isArray(e)) return e;
    const kind = e.kind;
    if (!kind || typeof kind !== 'object' || Array.isArray(kind)) return e;
    return Object.assign({ id: e.id, ts: e.ts }, kind);
  }

  function renderEntry(raw) {
    const entryId = raw && typeof raw === 'object' && typeof raw.id === 'string' ? raw.id : null;
    const rec = flattenEntry(raw);
    const isRecord = rec && typeof rec === 'object';
    if (entryId !== null && shownIds.has(entryId)) {
      if (isRecord) trackRunState(rec);
      return;
    }
    if (entryId !== null) {
      shownIds.add(entryId);
      lastEntryId = entryId;
    }
    if (!isRecord) {
      addCard(renderGeneric({ type: 'entry', value: rec }));
      return;
    }
    recordMetrics(rec, entryId);
    trackRunState(rec);
    const render = RENDERERS[rec.type];
    if (render) {
      render(rec, entryId);
    } else {
      addCard(renderGeneric(rec));
    }
  }

  function addCard(card) {
    $('entries').appendChild(card);
    setCount(count + 1);
    scrollIfAtBottom();
  }

  function kindClass(type) {
    return String(type === undefined ? 'unknown' : type).replace(/[^A-Za-z0-9_-]/g, '');
  }

  function makeCard(rec, classes) {
    const card = el('li', 'entry ' + kindClass(rec.type) + (classes ? ' ' + classes : ''));
    if (has(rec.id)) card.id = 'entry-' + rec.id;
    return card;
  }

  function makeHeader(label, ts, id, labelClass) {
    const head = el('div', 'head');
    head.appendChild(el('span', 'label' + (labelClass ? ' ' + labelClass : ''), label));
    head.appendChild(el('span', 'ts', has(ts) ? ts : ''));
    head.appendChild(el('span', 'id', has(id) ? id : ''));
    return head;
  }

  function simpleCard(rec, label, classes, labelClass) {
    const card = makeCard(rec, classes);
    card.appendChild(makeHeader(label, rec.ts, rec.id, labelClass));
    const body = el('div', 'body');
    card.appendChild(body);
    return { card, body };
  }

  // A summary line built from parts: strings are text, {b: text} is bold.
  function summary(parts, className) {
    const line = el('div', 'summary' + (className ? ' ' + className : ''));
    for (const part of parts) {
      if (part === null || part === undefined) continue;
      if (typeof part === 'object') {
        line.appendChild(el('b', null, part.b));
      } else {
        line.appendChild(document.createTextNode(part));
      }
    }
    return line;
  }

  function rationale(body, rec) {
    if (present(rec.rationale)) body.appendChild(el('div', 'rationale', rec.rationale));
  }

  function textCard(rec, label, parts, classes, labelClass) {
    const { card, body } = simpleCard(rec, label, classes, labelClass);
    body.appendChild(summary(parts));
    addCard(card);
    return { card, body };
  }

  function docCard(rec, label, line, mdText) {
    const { card, body } = simpleCard(rec, label, 'doc');
    body.appendChild(summary([line], 'doc-summary'));
    if (present(mdText)) body.appendChild(markdownBlock(mdText, 'muted-md'));
    addCard(card);
  }

  function matchesText(n) {
    return n + ' ' + plural(n, 'match', 'matches');
  }

  const RENDERERS = {
    user_intent(rec) {
      const { card, body } = simpleCard(rec, 'user', 'user');
      body.appendChild(markdownBlock(rec.text));
      addCard(card);
    },
    agent_text(rec) {
      closeAgentStream();
      const { card, body } = simpleCard(rec, 'agent', 'agent', 'agent-label');
      body.appendChild(markdownBlock(rec.text));
      addCard(card);
    },
    agent_reasoning(rec) {
      const { card, body } = simpleCard(rec, 'reasoning', 'reasoning', 'muted-label');
      body.appendChild(details('show reasoning', markdownBlock(rec.text)));
      addCard(card);
    },
    agent_turn(rec) {
      const parts = [];
      if (present(rec.model)) parts.push(rec.model);
      if (has(rec.duration_ms)) parts.push(rec.duration_ms + 'ms');
      if (has(rec.input_tokens)) parts.push('in ' + rec.input_tokens);
      if (has(rec.output_tokens)) parts.push('out ' + rec.output_tokens);
      if (has(rec.tool_calls)) parts.push('tools ' + rec.tool_calls);
      if (present(rec.stop_reason)) parts.push('stop: ' + rec.stop_reason);
      textCard(rec, 'agent_turn', [parts.join(' · ')]);
      setRunning({ agent: false });
    },
    doom_loop(rec) {
      const text = rec.repeats + '× ' + rec.tool + (present(rec.key) ? ' [' + rec.key + ']' : '');
      textCard(rec, 'doom_loop', [text], 'warn-card');
    },
    file_read(rec) {
      const parts = [{ b: rec.path }, ' · ' + rec.returned_lines + '/' + rec.total_lines + ' lines'];
      if (has(rec.range_start) && has(rec.range_end)) parts.push(' · range ' + rec.range_start + '-' + rec.range_end);
      if (present(rec.truncated)) parts.push(' · truncated');
      textCard(rec, 'read', parts, 'file');
    },
    glob(rec) {
      const parts = [{ b: rec.pattern }, ' · ' + matchesText(rec.matches)];
      if (present(rec.truncated)) parts.push(' · truncated');
      textCard(rec, 'glob', parts, 'file');
    },
    grep(rec) {
      const parts = [{ b: rec.pattern }];
      if (present(rec.path)) parts.push(' · in ' + rec.path);
      parts.push(' · ' + matchesText(rec.matches));
      if (present(rec.truncated)) parts.push(' · truncated');
      textCard(rec, 'grep', parts, 'file');
    },
    file_created(rec) {
      const { body } = textCard(rec, 'create', [{ b: rec.path }, ' · ' + rec.bytes_written + ' bytes'], 'file');
      rationale(body, rec);
    },
    file_edited(rec) {
      const delta = num(rec.bytes_after) - num(rec.bytes_before);
      const sign = delta >= 0 ? '+' : '';
      const { body } = textCard(rec, 'edit', [{ b: rec.path },
        ' · ' + sign + delta + ' bytes (' + rec.bytes_before + ' → ' + rec.bytes_after + ')'], 'file');
      rationale(body, rec);
    },
    file_deleted(rec) {
      const { body } = textCard(rec, 'delete', [{ b: rec.path }, ' · ' + rec.bytes_removed + ' bytes'], 'file');
      rationale(body, rec);
    },
    file_moved(rec) {
      const { body } = textCard(rec, 'move', [{ b: rec.from }, '  →  ', { b: rec.to }, ' · ' + rec.bytes + ' bytes'], 'file');
      rationale(body, rec);
    },
    permission_request(rec) {
      renderPermissionRequest(rec);
    },
    permission_decision(rec) {
      renderPermissionDecision(rec);
    },
    autonomy_changed(rec) {
      textCard(rec, 'autonomy', [rec.from + ' → ' + rec.to], null, 'agent-label');
    },
    plan_created(rec) {
      docCard(rec, 'plan', rec.replaced_previous === true ? 'plan replaced' : 'plan created', rec.goal);
    },
    plan_updated(rec) {
      docCard(rec, 'plan', 'step ' + rec.step_id + ': ' + rec.from + ' → ' + rec.to, rec.result);
    },
    plan_finished(rec) {
      docCard(rec, 'plan', 'plan finished', rec.summary);
    },
    backlog_added(rec) {
      const item = (has(rec.item) ? rec.item : '') + (present(rec.source) ? ' — ' + rec.source : '');
      docCard(rec, 'backlog', 'backlog ' + rec.id, item);
    },
    backlog_dropped(rec) {
      docCard(rec, 'backlog', 'backlog ' + rec.id + ' dropped', rec.reason);
    },
    backlog_read(rec) {
      textCard(rec, 'backlog read', [num(rec.open) + ' open · ' + num(rec.dropped) + ' dropped'], 'doc');
    },
    git_commit(rec) {
      const outcome = rec.outcome && typeof rec.outcome === 'object' ? rec.outcome : {};
      const tail = [];
      if (present(rec.step_id)) tail.push(' · ' + rec.step_id);
      const { card, body } = simpleCard(rec, 'commit', 'git');
      if (outcome.result === 'committed') {
        const sha = present(outcome.short_sha) ? outcome.short_sha : String(outcome.sha || '').slice(0, 7);
        body.appendChild(summary([{ b: sha }, ' ' + rec.kind].concat(tail)));
        const message = typeof outcome.message === 'string' ? outcome.message : '';
        const first = el('div', 'commit-message', message.split('\n')[0]);
        first.title = message;
        body.appendChild(first);
        const files = Array.isArray(outcome.files) ? outcome.files : [];
        if (files.length > 0) {
          const list = el('ul', 'files');
          for (const f of files) list.appendChild(el('li', null, f));
          body.appendChild(details(files.length + ' ' + plural(files.length, 'file', 'files'), list));
        }
      } else {
        body.appendChild(summary([String(rec.kind)].concat(tail)));
      }
      addCard(card);
    },
    git_commit_failed(rec) {
      const text = rec.kind + (present(rec.step_id) ? ' · ' + rec.step_id : '') + ' — ' + rec.reason;
      const { body } = textCard(rec, 'commit failed', [text], 'failed', 'err-label');
      if (present(rec.details)) body.appendChild(details('show output', pre(rec.details)));
    },
    skill_loaded(rec) {
      textCard(rec, 'skill', [rec.name]);
    },
    turn_budget_reset(rec) {
      const remaining = num(rec.resets_remaining);
      textCard(rec, 'turn budget', ['reset · used ' + num(rec.iterations_used) + ' · ' + remaining + ' ' +
        plural(remaining, 'reset', 'resets') + ' remaining']);
    },
    turn_budget_exhausted(rec) {
      textCard(rec, 'turn budget exhausted', ['total iterations: ' + num(rec.total_iterations) + ' · ' +
        num(rec.resets_used) + ' reset(s) used'], 'failed', 'err-label');
    },
    cell_started(rec) {
      renderCellStarted(rec);
    },
    cell_exec(rec) {
      finalizeCell(rec);
    },
    cell_aborted(rec) {
      const parts = [];
      if (present(rec.cell_id)) parts.push(rec.cell_id);
      if (present(rec.reason)) parts.push(rec.reason);
      textCard(rec, 'cell aborted', [parts.join(' — ')]);
      abortCell(rec.cell_id);
    },
    error(rec) {
      const { card, body } = simpleCard(rec, 'error', 'failed', 'err-label');
      body.appendChild(el('div', 'error-text', rec.message));
      addCard(card);
    },
  };

  function renderGeneric(rec) {
    const { card, body } = simpleCard(rec, String(rec.type === undefined ? 'entry' : rec.type), 'generic');
    const payload = {};
    for (const key of Object.keys(rec)) {
      if (key !== 'id' && key !== 'ts' && key !== 'type') payload[key] = rec[key];
    }
    body.appendChild(details('show payload', pre(JSON.stringify(payload, null, 2), 'json')));
    return card;
  }

  // ---- cells ----------------------------------------------------------------------

  function cellCard(cellId) {
    return has(cellId) ? document.getElementById('cell-' + cellId) : null;
  }

  function outputPanel(name) {
    const panel = el('div', 'panel ' + name);
    panel.hidden = true;
    panel.appendChild(el('div', 'panel-title', name));
    panel.appendChild(el('pre', 'panel-text'));
    return panel;
  }

  function buildCellCard(rec) {
    const card = el('li', 'entry cell');
    card.id = 'cell-' + rec.cell_id;
    const head = el('div', 'head');
    head.appendChild(el('span', 'label', 'cell'));
    head.appendChild(el('span', 'badge running', 'running'));
    head.appendChild(el('span', 'ts', has(rec.ts) ? rec.ts : ''));
    head.appendChild(el('span', 'id', rec.cell_id));
    card.appendChild(head);
    card.appendChild(el('pre', 'code', has(rec.code) ? rec.code : ''));
    card.appendChild(outputPanel('stdout'));
    card.appendChild(outputPanel('stderr'));
    const result = el('div', 'panel result');
    result.hidden = true;
    card.appendChild(result);
    return card;
  }

  function renderCellStarted(rec) {
    if (cellCard(rec.cell_id)) {
      setCount(count + 1);
      return;
    }
    addCard(buildCellCard(rec));
  }

  // A running cell's output panel holds what the journal will keep of the
  // stream, not all of it: the daemon's capture (head, a marker counting the
  // bytes and lines left out, rolling tail, within the same byte budget),
  // done again here on the chunks as they come, so that the panel already
  // looks as the cell's result will. Sizes are in UTF-8 bytes, as there; the
  // part of the output that cannot be kept is only counted, never encoded.
  // Chunks are taken in at the next frame, all at once, and the panel's text
  // redrawn then; a flood between two frames is taken in every few times the
  // budget, so that what waits stays small.
  const utf8Encoder = new TextEncoder();
  const utf8Decoder = new TextDecoder();
  const NEWLINE = 0x0a;
  const NO_BYTES = new Uint8Array(0);
  const headScratch = new Uint8Array(Math.floor(OUTPUT_CAP_BYTES / 2));

  function newlinesInBytes(bytes, end) {
    let n = 0;
    for (let i = bytes.indexOf(NEWLINE); i !== -1 && i < end; i = bytes.indexOf(NEWLINE, i + 1)) n += 1;
    return n;
  }

  function newlinesInText(text) {
    let n = 0;
    for (let i = text.indexOf('\n'); i !== -1; i = text.indexOf('\n', i + 1)) n += 1;
    return n;
  }

  function utf8Length(text) {
    return /^[\x00-\x7f]*$/.test(text) ? text.length : utf8Encoder.encode(text).length;
  }

  function joinBytes(a, b) {
    const out = new Uint8Array(a.length + b.length);
    out.set(a, 0);
    out.set(b, a.length);
    return out;
  }

  class LiveOutput {
    constructor(panel) {
      this.panel = panel;
      this.half = headScratch.length;
      this.headText = '';
      this.headLength = 0;
      this.tail = NO_BYTES;
      this.elidedBytes = 0;
      this.elidedLines = 0;
      this.waiting = [];
      this.waitingLength = 0;
      this.changed = false;
    }

    add(chunk) {
      this.waiting.push(chunk);
      this.waitingLength += chunk.length;
      if (this.waitingLength > 4 * OUTPUT_CAP_BYTES) this.takeWaiting();
    }

    takeWaiting() {
      if (this.waiting.length === 0) return;
      const text = this.waiting.length === 1 ? this.waiting[0] : this.waiting.join('');
      this.waiting = [];
      this.waitingLength = 0;
      this.push(text);
    }

    push(chunk) {
      if (chunk === '') return;
      this.changed = true;
      // The head takes whole characters only until the first byte has gone
      // past it.
      if (this.tail.length === 0 && this.elidedBytes === 0) {
        const room = headScratch.subarray(0, this.half - this.headLength);
        const { read, written } = utf8Encoder.encodeInto(chunk, room);
        this.headText += chunk.slice(0, read);
        this.headLength += written;
        chunk = chunk.slice(read);
        if (chunk === '') return;
      }
      // The tail keeps the latest half. A chunk longer than that drops the
      // whole tail and its own front (never splitting a surrogate pair).
      let evicted = false;
      let cut = chunk.length - this.half;
      if (cut > 0) {
        if ((chunk.charCodeAt(cut) & 0xfc00) === 0xdc00) cut -= 1;
        const front = chunk.slice(0, cut);
        this.elidedBytes += this.tail.length + utf8Length(front);
        this.elidedLines += newlinesInBytes(this.tail, this.tail.length) + newlinesInText(front);
        this.tail = NO_BYTES;
        chunk = chunk.slice(cut);
        evicted = true;
      }
      const bytes = utf8Encoder.encode(chunk);
      const total = this.tail.length + bytes.length;
      if (total <= this.half && !evicted) {
        this.tail = joinBytes(this.tail, bytes);
        return;
      }
      const excess = Math.max(0, total - this.half);
      const fromTail = Math.min(excess, this.tail.length);
      this.elidedLines += newlinesInBytes(this.tail, fromTail) + newlinesInBytes(bytes, excess - fromTail);
      this.elidedBytes += excess;
      let tail = joinBytes(this.tail.subarray(fromTail), bytes.subarray(excess - fromTail));
      // Once bytes were dropped the tail starts at a line start.
      const nl = tail.indexOf(NEWLINE);
      if (nl === -1) {
        this.elidedBytes += tail.length;
        tail = NO_BYTES;
      } else {
        this.elidedBytes += nl + 1;
        this.elidedLines += 1;
        tail = tail.slice(nl + 1);
      }
      this.tail = tail;
    }

    marker() {
      if (this.elidedBytes === 0) return '';
      const lead = this.headText.endsWith('\n') ? '' : '\n';
      return lead + '[\u2026 ' + this.elidedBytes + ' bytes / ' + this.elidedLines + ' lines elided \u2026]\n';
    }

    // Head, marker and tail each in a text node of their own, so that a
    // redraw leaves the head alone.
    show() {
      this.takeWaiting();
      if (!this.changed) return;
      this.changed = false;
      this.panel.hidden = false;
      const text = this.panel.querySelector('.panel-text');
      if (!this.nodes || this.nodes[0].parentNode !== text) {
        this.nodes = [document.createTextNode(''), document.createTextNode(''), document.createTextNode('')];
        text.replaceChildren(...this.nodes);
      }
      const parts = [this.headText, this.marker(), utf8Decoder.decode(this.tail)];
      parts.forEach((part, i) => {
        if (this.nodes[i].data !== part) this.nodes[i].data = part;
      });
    }
  }

  function liveOutputOf(panel) {
    if (!panel.liveOutput) {
      panel.liveOutput = new LiveOutput(panel);
      // Text already shown stays in front of what streams after it.
      const shown = panel.querySelector('.panel-text').textContent;
      if (shown !== '') panel.liveOutput.push(shown);
    }
    return panel.liveOutput;
  }

  // The streamed text of a panel as it stands, and no more live state.
  function endLiveOutput(panel) {
    const output = panel.liveOutput;
    if (!output) return;
    if (dirtyOutputs.delete(output)) output.show();
    panel.liveOutput = null;
  }

  function appendLiveCell(cellId, stream, chunk) {
    const card = cellCard(cellId);
    if (!card) return;
    const output = liveOutputOf(card.querySelector('.panel.' + stream));
    output.add(chunk === undefined || chunk === null ? '' : String(chunk));
    dirtyOutputs.add(output);
    scrollIfAtBottom();
  }

  function setBadge(card, status, text) {
    const badge = card.querySelector('.badge');
    badge.className = 'badge ' + kindClass(status);
    badge.textContent = text;
  }

  function finalizeCell(rec) {
    let card = cellCard(rec.cell_id);
    if (!card) {
      card = buildCellCard(rec);
      addCard(card);
    }
    const env = rec.envelope && typeof rec.envelope === 'object' ? rec.envelope : {};
    const status = has(env.status) ? String(env.status) : 'unknown';
    setBadge(card, status, has(env.duration_ms) ? status + ' · ' + env.duration_ms + 'ms' : status);

    for (const stream of ['stdout', 'stderr']) {
      const text = env[stream];
      const panel = card.querySelector('.panel.' + stream);
      endLiveOutput(panel);
      if (typeof text === 'string' && text !== '') {
        panel.hidden = false;
        panel.querySelector('.panel-text').textContent = text;
      }
    }

    const resultPanel = card.querySelector('.panel.result');
    let displays = card.querySelector('.panel.displays');
    if (!displays) {
      displays = el('div', 'panel displays');
      displays.hidden = true;
      card.insertBefore(displays, resultPanel);
    }
    displays.replaceChildren();
    displays.hidden = true;
    const list = Array.isArray(env.displays) ? env.displays : [];
    if (list.length > 0) {
      displays.hidden = false;
      displays.appendChild(el('div', 'panel-title', list.length === 1 ? 'display' : 'displays'));
      for (const d of list) {
        if (!d || typeof d !== 'object') continue;
        const bytes = has(d.bytes) ? d.bytes : '?';
        if (d.truncated === true) {
          displays.appendChild(el('div', 'note', '(' + d.mime + ' truncated · ' + bytes + ' bytes)'));
        } else if (!present(d.data)) {
          continue;
        } else if (d.mime === 'image/png' || d.mime === 'image/jpeg') {
          const img = el('img', 'display-image');
          img.src = 'data:' + d.mime + ';base64,' + d.data;
          if (num(d.width) > 0) img.style.maxWidth = 'min(100%, ' + num(d.width) + 'px)';
          displays.appendChild(img);
        } else {
          displays.appendChild(el('div', 'note', '(' + d.mime + ' · ' + bytes + ' bytes)'));
        }
      }
    }

    resultPanel.replaceChildren();
    resultPanel.hidden = true;
    const result = env.result && typeof env.result === 'object' ? env.result : null;
    const intro = has(env.introspection) ? env.introspection : null;
    if (result || intro !== null) {
      resultPanel.hidden = false;
      resultPanel.appendChild(el('div', 'panel-title', 'result'));
      if (result && present(result.title)) {
        resultPanel.appendChild(el('div', 'note', result.title + ' (' + result.type + ')'));
      }
      if (result && typeof result.preview === 'string') {
        resultPanel.appendChild(pre(result.preview + (result.preview_truncated === true ? '\n… (truncated)' : '')));
      }
      if (intro !== null) {
        const kind = intro && typeof intro === 'object' && has(intro.kind) ? intro.kind : 'object';
        resultPanel.appendChild(details('introspection · ' + kind, pre(JSON.stringify(intro, null, 2), 'json')));
      }
    }

    if (activeCellId !== null && activeCellId === rec.cell_id) setRunning({ cell: null });
    scrollIfAtBottom();
  }

  // The cell's own card ends as aborted too, and the page's own run is over.
  function abortCell(cellId) {
    const card = cellCard(cellId);
    if (card && card.querySelector('.badge.running')) setBadge(card, 'aborted', 'aborted');
    if (activeCellId !== null && activeCellId === cellId) setRunning({ cell: null });
  }

  // ---- streaming agent text ---------------------------------------------------------

  function appendAgentToken(delta) {
    if (!activeAgentText) {
      const card = el('li', 'entry agent');
      card.id = 'agent-streaming';
      card.appendChild(makeHeader('agent', '', 'streaming', 'agent-label'));
      activeAgentText = el('pre', 'streaming-text');
      card.appendChild(activeAgentText);
      $('entries').appendChild(card);
    }
    pendingAgentText += delta === undefined || delta === null ? '' : String(delta);
    scrollIfAtBottom();
  }

  function closeAgentStream() {
    const card = document.getElementById('agent-streaming');
    if (card) {
      card.remove();
      scrollIfAtBottom();
    }
    activeAgentText = null;
    pendingAgentText = '';
  }

  // ---- permissions ---------------------------------------------------------------------

  function labelForDecision(decision, actor) {
    switch (decision) {
      case 'allow_once': return 'allowed';
      case 'allow_session': return 'allowed (session)';
      case 'allow_always': return 'allowed (always)';
      case 'deny': return actor === 'auto' ? 'auto-denied' : 'denied';
      default: return String(decision);
    }
  }

  function decisionLabel(decision, actor) {
    const cls = decision === 'allow_always' ? 'decision ok' : decision === 'deny' ? 'decision err' : 'decision';
    return el('span', cls, labelForDecision(decision, actor));
  }

  const PERMISSION_BUTTONS = [
    ['Deny', 'deny', 'danger'],
    ['Allow once', 'allow_once', ''],
    ['Allow session', 'allow_session', ''],
    ['Allow always', 'allow_always', ''],
  ];

  function renderPermissionRequest(rec) {
    const { card, body } = simpleCard(rec, 'approval', 'permission pending', 'warn-label');
    card.dataset.requestId = rec.request_id;
    body.appendChild(summary([{ b: rec.tool }, '  ·  ', rec.scope]));
    if (present(rec.rationale)) body.appendChild(el('div', 'rationale', rec.rationale));
    const actions = el('div', 'actions');
    if (rec.tool === 'plan.create' || rec.tool === 'plan.finish') {
      const review = el('button', null, 'Review plan');
      review.type = 'button';
      review.addEventListener('click', () => {
        if (activePlanApproval !== null && activePlanApproval !== rec.request_id) return;
        const text = lastPlanMarkdown.has(rec.request_id) ? lastPlanMarkdown.get(rec.request_id)
                                                           : planToMarkdownFallback();
        openPlanModal(rec.request_id, rec.tool, text);
      });
      actions.appendChild(review);
    } else {
      const buttons = [];
      for (const [label, decision, cls] of PERMISSION_BUTTONS) {
        const b = el('button', cls, label);
        b.type = 'button';
        b.addEventListener('click', () => {
          for (const other of buttons) other.disabled = true;
          send({ op: 'approve_permission', request_id: rec.request_id, decision });
        });
        buttons.push(b);
        actions.appendChild(b);
      }
    }
    body.appendChild(actions);
    pendingPermissionCards.set(rec.request_id, card);
    addCard(card);
  }

  function renderPermissionDecision(rec) {
    const card = pendingPermissionCards.get(rec.request_id);
    const decidedClass = 'decided-' + kindClass(rec.decision);
    if (card && card.isConnected) {
      card.classList.remove('pending');
      card.classList.add(decidedClass);
      const actions = card.querySelector('.actions');
      const label = decisionLabel(rec.decision, rec.actor);
      if (actions) actions.replaceChildren(label); else card.appendChild(label);
      pendingPermissionCards.delete(rec.request_id);
      scrollIfAtBottom();
      return;
    }
    const { card: small, body } = simpleCard(rec, 'approval', 'permission small ' + decidedClass, 'warn-label');
    const line = summary([rec.tool + ' · ' + rec.scope + ' · ']);
    line.appendChild(decisionLabel(rec.decision, rec.actor));
    body.appendChild(line);
    addCard(small);
  }

  // ---- composer ---------------------------------------------------------------------------

  function newClientCellId() {
    const bytes = new Uint8Array(10);
    crypto.getRandomValues(bytes);
    let hex = '';
    for (const b of bytes) hex += b.toString(16).padStart(2, '0');
    return Date.now().toString(36).toUpperCase() + '-' + hex;
  }

  function submit() {
    const input = $('input');
    const text = input.value;
    if (text.trim() === '') return;
    // Nothing would go out: the text stays for a send once connected, and
    // the run indicators show no run that never started.
    if (!connected()) return;
    if (mode === 'code') {
      const cellId = newClientCellId();
      setRunning({ cell: cellId });
      send({ op: 'cell_run', cell_id: cellId, language: 'python', code: text });
    } else {
      setRunning({ agent: true });
      send({ op: 'agent_run', prompt: text });
    }
    input.value = '';
  }

  function cancel() {
    if (activeCellId !== null) send({ op: 'cell_cancel', cell_id: activeCellId });
    if (agentRunning) send({ op: 'agent_cancel' });
  }

  function setMode(next) {
    mode = next;
    for (const b of document.querySelectorAll('.toggle.mode button')) {
      const on = b.dataset.mode === next;
      b.classList.toggle('active', on);
      b.setAttribute('aria-selected', on ? 'true' : 'false');
    }
    const input = $('input');
    if (next === 'code') {
      input.placeholder = 'Python code…  ⌘/Ctrl+Enter to run';
      $('hint').textContent = 'code · ⌘/Ctrl+Enter';
    } else {
      input.placeholder = 'Ask the agent…  ⌘/Ctrl+Enter to send';
      $('hint').textContent = 'agent · ⌘/Ctrl+Enter';
    }
  }

  function markAutonomy(level) {
    if (level !== 'L2' && level !== 'L3') return;
    autonomy = level;
    for (const b of document.querySelectorAll('.toggle.autonomy button')) {
      b.classList.toggle('active', b.dataset.level === level);
    }
    if (drawerOpen && drawerTab === 'overview') refreshOverview();
  }

  function setAutonomy(level) {
    if (level === autonomy) return;
    markAutonomy(level);
    send({ op: 'set_autonomy', level });
  }

  // ---- drawer -----------------------------------------------------------------------------

  function storageGet(key) {
    try {
      return window.localStorage.getItem(key);
    } catch (err) {
      return null;
    }
  }

  function storageSet(key, value) {
    try {
      window.localStorage.setItem(key, value);
    } catch (err) {
      // storage disabled: the defaults stay
    }
  }

  function restoreDrawer() {
    const tab = storageGet(STORE_TAB);
    if (DRAWER_TABS.includes(tab)) drawerTab = tab;
    drawerOpen = storageGet(STORE_OPEN) === '1';
  }

  function applyDrawer() {
    const drawer = $('drawer');
    drawer.hidden = !drawerOpen;
    document.body.classList.toggle('drawer-open', drawerOpen);
    for (const b of drawer.querySelectorAll('.tabs button')) {
      const on = b.dataset.tab === drawerTab;
      b.classList.toggle('active', on);
      b.setAttribute('aria-selected', on ? 'true' : 'false');
    }
    for (const b of document.querySelectorAll('.drawer-buttons button')) {
      const on = drawerOpen && b.dataset.tab === drawerTab;
      b.classList.toggle('active', on);
      b.setAttribute('aria-selected', on ? 'true' : 'false');
    }
    for (const body of drawer.querySelectorAll('.drawer-body')) body.hidden = body.dataset.tab !== drawerTab;
    updateDrawerSummary();
    if (drawerOpen) {
      if (drawerTab === 'overview') refreshOverview();
      else if (drawerTab === 'plan') renderPlanBody();
      else if (drawerTab === 'backlog') renderBacklogBody();
    }
    storageSet(STORE_OPEN, drawerOpen ? '1' : '0');
    storageSet(STORE_TAB, drawerTab);
  }

  function openDrawer(tab) {
    if (drawerOpen && drawerTab === tab) {
      drawerOpen = false;
    } else {
      drawerOpen = true;
      drawerTab = tab;
    }
    applyDrawer();
  }

  function planSummary() {
    const steps = currentPlan && Array.isArray(currentPlan.steps) ? currentPlan.steps : [];
    if (steps.length === 0) return 'no plan';
    const done = steps.filter((s) => s && s.status === 'done').length;
    const inProgress = steps.filter((s) => s && s.status === 'in_progress').length;
    return done + '/' + steps.length + ' done' + (inProgress > 0 ? ', ' + inProgress + ' in progress' : '');
  }

  function backlogItems() {
    return currentBacklog && Array.isArray(currentBacklog.items) ? currentBacklog.items.filter((i) => i) : [];
  }

  function isOpenItem(item) {
    return !present(item.dropped);
  }

  function backlogSummary() {
    const items = backlogItems();
    if (items.length === 0) return 'empty';
    const open = items.filter(isOpenItem).length;
    const dropped = items.length - open;
    return open + ' open' + (dropped > 0 ? ' · ' + dropped + ' dropped' : '');
  }

  function refreshPlanIndicator() {
    const button = $('plan-toggle');
    const steps = currentPlan && Array.isArray(currentPlan.steps) ? currentPlan.steps : [];
    button.replaceChildren('plan');
    if (steps.length > 0) button.append(' ', el('b', null, planSummary()));
  }

  function refreshBacklogIndicator() {
    const button = $('backlog-toggle');
    const open = backlogItems().filter(isOpenItem).length;
    button.replaceChildren('backlog');
    if (open > 0) button.append(' ', el('b', null, String(open)));
  }

  function updateDrawerSummary() {
    let text;
    switch (drawerTab) {
      case 'debug': text = debugCallCount + ' ' + plural(debugCallCount, 'call', 'calls'); break;
      case 'plan': text = planSummary(); break;
      case 'backlog': text = backlogSummary(); break;
      default: text = filesTouched.size + ' ' + plural(filesTouched.size, 'file', 'files'); break;
    }
    $('drawer-summary').textContent = text;
  }

  function section(title) {
    const s = el('section', 'drawer-section');
    s.appendChild(el('h3', null, title));
    return s;
  }

  function warningsSection(warnings) {
    const s = section('Warnings');
    const list = el('ul', 'warnings');
    for (const w of warnings) {
      if (!w) continue;
      const item = el('li');
      item.appendChild(el('code', null, w.scope));
      item.appendChild(document.createTextNode(': ' + w.message));
      list.appendChild(item);
    }
    s.appendChild(list);
    return s;
  }

  function smallLine(text) {
    return el('div', 'small muted', text);
  }

  function renderPlanBody() {
    const body = $('plan-body');
    body.replaceChildren();
    const plan = currentPlan;
    const steps = plan && Array.isArray(plan.steps) ? plan.steps.filter((s) => s) : [];
    if (!plan || (!present(plan.goal) && steps.length === 0)) {
      const p = el('p', 'muted', 'No plan yet. The agent will create one with ');
      p.appendChild(el('code', null, 'plan(op="create", ...)'));
      p.appendChild(document.createTextNode(' on its first non-trivial action.'));
      body.appendChild(p);
    } else {
      const status = el('div', 'plan-status');
      if (present(plan.goal)) {
        status.appendChild(labelledMarkdown('Goal:', plan.goal));
      } else {
        const row = el('div', 'md-inline');
        row.appendChild(el('b', null, 'Goal:'));
        row.appendChild(document.createTextNode(' —'));
        status.appendChild(row);
      }
      if (present(plan.created_at)) status.appendChild(smallLine('Created: ' + plan.created_at));
      if (present(plan.approved_at)) status.appendChild(smallLine('Approved: ' + plan.approved_at));
      body.appendChild(status);
      if (steps.length > 0) {
        const s = section('Steps');
        for (const step of steps) {
          const block = el('div', 'step status-' + kindClass(step.status));
          const head = el('div', 'step-head');
          head.appendChild(el('b', null, step.id));
          head.appendChild(el('span', 'step-status', step.status));
          block.appendChild(head);
          if (present(step.question)) block.appendChild(labelledMarkdown('Question:', step.question));
          if (present(step.method)) block.appendChild(labelledMarkdown('Method:', step.method));
          if (present(step.risks)) block.appendChild(labelledMarkdown('Risks:', step.risks));
          if (present(step.result)) block.appendChild(labelledMarkdown('Result:', step.result));
          if (Array.isArray(step.refs) && step.refs.length > 0) {
            const refs = el('div', 'md-inline');
            refs.appendChild(el('b', null, 'Refs:'));
            refs.appendChild(document.createTextNode(' ' + step.refs.join(', ')));
            block.appendChild(refs);
          }
          if (present(step.reason)) block.appendChild(labelledMarkdown('Reason:', step.reason));
          s.appendChild(block);
        }
        body.appendChild(s);
      }
    }
    if (currentPlanWarnings.length > 0) body.appendChild(warningsSection(currentPlanWarnings));
  }

  function renderBacklogBody() {
    const body = $('backlog-body');
    body.replaceChildren();
    const items = backlogItems();
    if (items.length === 0) {
      const p = el('p', 'muted', 'Backlog is empty. The agent will ');
      p.appendChild(el('code', null, 'backlog.add'));
      p.appendChild(document.createTextNode(' when it parks an idea.'));
      body.appendChild(p);
    }
    const open = items.filter(isOpenItem);
    const dropped = items.filter((i) => !isOpenItem(i));
    if (open.length > 0) {
      const s = section('Open');
      for (const item of open) {
        const block = el('div', 'backlog-item open');
        block.appendChild(labelledMarkdown(String(item.id), item.item));
        if (present(item.source)) block.appendChild(smallLine('source: ' + item.source));
        if (present(item.added)) block.appendChild(smallLine('added: ' + item.added));
        s.appendChild(block);
      }
      body.appendChild(s);
    }
    if (dropped.length > 0) {
      const s = section('Dropped');
      for (const item of dropped) {
        const block = el('div', 'backlog-item dropped');
        block.appendChild(labelledMarkdown(String(item.id), item.item, 'struck'));
        if (present(item.reason)) block.appendChild(smallLine('reason: ' + item.reason));
        if (present(item.dropped)) block.appendChild(smallLine('dropped: ' + item.dropped));
        s.appendChild(block);
      }
      body.appendChild(s);
    }
    if (currentBacklogWarnings.length > 0) body.appendChild(warningsSection(currentBacklogWarnings));
  }

  // ---- overview ------------------------------------------------------------------------------

  function bump(map, key) {
    map.set(key, (map.get(key) || 0) + 1);
  }

  function touchFile(path, action, added, removed, entryId) {
    const row = filesTouched.get(path) || { added: 0, removed: 0, action: null, entryId: null };
    row.added += num(added);
    row.removed += num(removed);
    row.action = action;
    row.entryId = entryId;
    filesTouched.set(path, row);
  }

  function recordMetrics(rec, entryId) {
    const id = entryId !== undefined && entryId !== null ? entryId : rec.id;
    switch (rec.type) {
      case 'file_read':
        metrics.reads += 1;
        break;
      case 'file_created':
        touchFile(rec.path, 'create', rec.lines_added, 0, id);
        bump(toolCounts, 'file_create');
        break;
      case 'file_edited':
        touchFile(rec.path, 'edit', rec.lines_added, rec.lines_removed, id);
        bump(toolCounts, 'file_edit');
        break;
      case 'file_deleted':
        touchFile(rec.path, 'delete', 0, rec.lines_removed, id);
        bump(toolCounts, 'file_delete');
        break;
      case 'file_moved':
        touchFile(rec.from + ' → ' + rec.to, 'move', 0, 0, id);
        bump(toolCounts, 'file_move');
        break;
      case 'glob':
        bump(toolCounts, 'glob');
        break;
      case 'grep':
        bump(toolCounts, 'grep');
        break;
      case 'cell_exec':
        bump(toolCounts, 'cell_run');
        break;
      case 'agent_turn':
        metrics.tokensIn += num(rec.input_tokens);
        metrics.tokensOut += num(rec.output_tokens);
        metrics.agentMs += num(rec.duration_ms);
        if (present(rec.model)) metrics.model = rec.model;
        break;
      case 'permission_decision':
        if (rec.decision === 'deny') metrics.denied += 1; else metrics.allowed += 1;
        break;
      default:
        break;
    }
  }

  function overviewRow(table, name, value) {
    const row = el('tr');
    row.appendChild(el('th', null, name));
    row.appendChild(el('td', null, value));
    table.appendChild(row);
  }

  function flashCard(entryId) {
    const card = document.getElementById('entry-' + entryId);
    if (!card) return;
    card.scrollIntoView({ behavior: 'smooth', block: 'center' });
    card.classList.remove('flash');
    void card.offsetWidth;
    card.classList.add('flash');
  }

  // The drawer's summary and, when it is open on it, the overview tab, at the
  // next frame: entries come in bursts.
  function overviewSoon() {
    frameWork.overview = true;
    requestFrame();
  }

  function refreshOverview() {
    updateDrawerSummary();
    if (!(drawerOpen && drawerTab === 'overview')) return;
    const body = $('overview-body');
    body.replaceChildren();

    const context = section('context');
    const table = el('table', 'kv');
    overviewRow(table, 'model', metrics.model || '—');
    overviewRow(table, 'autonomy', autonomy);
    overviewRow(table, 'tokens', metrics.tokensIn === 0 && metrics.tokensOut === 0 ? '—'
      : metrics.tokensIn.toLocaleString() + ' in · ' + metrics.tokensOut.toLocaleString() + ' out');
    overviewRow(table, 'agent time', metrics.agentMs === 0 ? '—' : formatDuration(metrics.agentMs));
    overviewRow(table, 'reads', String(metrics.reads));
    overviewRow(table, 'approvals', metrics.allowed + ' allowed · ' + metrics.denied + ' denied');
    context.appendChild(table);
    body.appendChild(context);

    const files = section('files (' + filesTouched.size + ')');
    if (filesTouched.size === 0) {
      files.appendChild(el('div', 'muted', 'no files touched'));
    } else {
      const rows = Array.from(filesTouched.entries()).sort((a, b) => {
        const x = String(a[1].entryId), y = String(b[1].entryId);
        return x < y ? 1 : x > y ? -1 : 0;
      });
      for (const [path, info] of rows) {
        const row = el('div', 'file-row');
        const name = el('span', 'path', path);
        name.title = path;
        row.appendChild(name);
        if (info.added !== 0) row.appendChild(el('span', 'added', '+' + info.added));
        if (info.removed !== 0) row.appendChild(el('span', 'removed', '-' + info.removed));
        row.appendChild(el('span', 'action muted', info.action));
        row.addEventListener('click', () => flashCard(info.entryId));
        files.appendChild(row);
      }
    }
    body.appendChild(files);

    const tools = section('tools');
    if (toolCounts.size === 0) {
      tools.appendChild(el('div', 'muted', 'no tool calls yet'));
    } else {
      const parts = Array.from(toolCounts.entries()).sort((a, b) => b[1] - a[1])
        .map(([tool, n]) => tool + ' ' + n);
      tools.appendChild(el('div', null, parts.join(' · ')));
    }
    body.appendChild(tools);
  }

  // ---- debug -------------------------------------------------------------------------------

  function recordDebug(ev) {
    const key = ev.turn + ':' + ev.attempt;
    if (ev.event === 'agent_provider_request') {
      debugPairs.set(key, { request: ev, response: null });
    } else {
      const pair = debugPairs.get(key) || { request: null, response: null };
      pair.response = ev;
      debugPairs.set(key, pair);
    }
    renderDebugPair(key);
  }

  function jsonSection(title, value, open) {
    const content = pre(JSON.stringify(value === undefined ? null : value, null, 2), 'debug-pre');
    return details(title, content, open);
  }

  function countOf(v) {
    return Array.isArray(v) ? v.length : v && typeof v === 'object' ? Object.keys(v).length : 0;
  }

  function renderDebugPair(key) {
    const pair = debugPairs.get(key);
    const req = pair.request;
    const res = pair.response;
    const first = req || res;
    const state = !res ? 'pending' : present(res.error) ? 'error' : 'done';
    const card = el('div', 'debug-card ' + state);
    card.id = 'debug-' + key;

    const head = el('div', 'debug-head');
    head.appendChild(el('b', null, 'turn ' + first.turn));
    if (num(first.attempt) > 1) head.appendChild(el('span', 'attempt', 'attempt ' + first.attempt));
    if (req && present(req.model)) head.appendChild(el('span', 'muted', req.model));
    if (res) {
      if (has(res.duration_ms)) head.appendChild(el('span', null, res.duration_ms + 'ms'));
      if (has(res.input_tokens)) head.appendChild(el('span', null, 'in ' + res.input_tokens));
      if (has(res.output_tokens)) head.appendChild(el('span', null, 'out ' + res.output_tokens));
      if (present(res.stop_reason)) head.appendChild(el('i', null, res.stop_reason));
      if (present(res.error)) head.appendChild(el('span', 'err-text', 'error'));
    }
    card.appendChild(head);

    if (req) {
      card.appendChild(details('system', pre(has(req.system) ? req.system : '', 'debug-pre')));
      card.appendChild(jsonSection('messages (' + countOf(req.messages) + ')', req.messages));
      card.appendChild(jsonSection('tools (' + countOf(req.tools) + ')', req.tools));
    }
    if (res) {
      if (present(res.text)) card.appendChild(details('response text', pre(res.text, 'debug-pre'), true));
      if (countOf(res.tool_uses) > 0) {
        card.appendChild(jsonSection('tool_uses (' + countOf(res.tool_uses) + ')', res.tool_uses, true));
      }
      if (present(res.error)) card.appendChild(details('error', pre(res.error, 'debug-pre'), true));
    }

    const list = $('debug-list');
    const existing = document.getElementById('debug-' + key);
    if (existing) {
      existing.replaceWith(card);
      return;
    }
    list.appendChild(card);
    debugCallCount += 1;
    overviewSoon();
    frameWork.debugEnd = true;
  }

  // ---- plan approval dialog --------------------------------------------------------------------

  function planToMarkdownFallback() {
    const plan = currentPlan;
    if (!plan) return '# Plan\n';
    const lines = ['# Plan', '', '## Status', '- Goal: ' + (has(plan.goal) ? plan.goal : ''), '', '## Steps'];
    const steps = Array.isArray(plan.steps) ? plan.steps : [];
    for (const step of steps) {
      if (!step) continue;
      const text = (v) => (has(v) ? v : '');
      lines.push('');
      lines.push('### ' + text(step.id) + ' — ' + text(step.status));
      lines.push('**Question:** ' + text(step.question));
      lines.push('**Method:** ' + text(step.method));
      lines.push('**Risks:** ' + (present(step.risks) ? step.risks : '—'));
    }
    return lines.map((l) => l + '\n').join('');
  }

  function showPlanRead(text) {
    planEditing = false;
    const view = $('plan-modal-view');
    view.replaceChildren();
    if (markedReady) view.appendChild(sanitizedFragment(renderMarkdown(text)));
    else view.textContent = text;
    view.hidden = false;
    const editor = $('plan-modal-editor');
    editor.hidden = true;
    $('plan-modal-read-actions').hidden = false;
    $('plan-modal-edit-actions').hidden = true;
  }

  function showPlanEdit(text) {
    planEditing = true;
    $('plan-modal-view').hidden = true;
    const editor = $('plan-modal-editor');
    editor.value = text;
    editor.hidden = false;
    $('plan-modal-read-actions').hidden = true;
    $('plan-modal-edit-actions').hidden = false;
    editor.focus();
  }

  function openPlanModal(requestId, tool, text) {
    activePlanApproval = requestId;
    planShownText = typeof text === 'string' ? text : '';
    $('plan-modal-subtitle').textContent = tool === 'plan.finish' ? 'finish current plan' : 'create new plan';
    $('plan-modal').hidden = false;
    showPlanRead(planShownText);
  }

  function closePlanModal() {
    activePlanApproval = null;
    planEditing = false;
    $('plan-modal').hidden = true;
    const editor = $('plan-modal-editor');
    editor.hidden = true;
    editor.value = '';
  }

  function answerPlan(action) {
    if (activePlanApproval === null) return;
    send({ op: 'approve_plan', request_id: activePlanApproval, action });
    closePlanModal();
  }

  function wirePlanModal() {
    $('plan-modal-close').addEventListener('click', closePlanModal);
    $('plan-deny').addEventListener('click', () => answerPlan('deny'));
    $('plan-approve').addEventListener('click', () => answerPlan('approve'));
    $('plan-edit').addEventListener('click', () => showPlanEdit(planShownText));
    $('plan-cancel-edit').addEventListener('click', () => showPlanRead(planShownText));
    $('plan-save').addEventListener('click', () => {
      if (activePlanApproval === null) return;
      const content = $('plan-modal-editor').value;
      send({ op: 'edit_plan', request_id: activePlanApproval, content });
      lastPlanMarkdown.set(activePlanApproval, content);
      planShownText = content;
      showPlanRead(content);
    });
    document.addEventListener('keydown', (ev) => {
      if (ev.key === 'Escape' && !$('plan-modal').hidden) {
        ev.preventDefault();
        closePlanModal();
      }
    });
  }

  // ---- start ---------------------------------------------------------------------------------

  function wire() {
    $('composer').addEventListener('submit', (ev) => {
      ev.preventDefault();
      submit();
    });
    $('input').addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter' && (ev.metaKey || ev.ctrlKey)) {
        ev.preventDefault();
        submit();
      }
    });
    $('cancel').addEventListener('click', cancel);
    for (const b of document.querySelectorAll('.toggle.mode button')) {
      b.addEventListener('click', () => setMode(b.dataset.mode));
    }
    for (const b of document.querySelectorAll('.toggle.autonomy button')) {
      b.addEventListener('click', () => setAutonomy(b.dataset.level));
    }
    for (const b of document.querySelectorAll('.drawer-buttons button')) {
      b.addEventListener('click', () => openDrawer(b.dataset.tab));
    }
    for (const b of document.querySelectorAll('#drawer .tabs button')) {
      b.addEventListener('click', () => {
        drawerOpen = true;
        drawerTab = b.dataset.tab;
        applyDrawer();
      });
    }
    $('drawer-close').addEventListener('click', () => {
      drawerOpen = false;
      applyDrawer();
    });
    // The drawer hangs below the header, whose height changes as it wraps.
    const header = $('top');
    const fitDrawer = () => document.documentElement.style.setProperty('--header-height', header.offsetHeight + 'px');
    fitDrawer();
    if (typeof ResizeObserver !== 'undefined') new ResizeObserver(fitDrawer).observe(header);
    const list = $('entries');
    list.addEventListener('scroll', () => {
      userScrolled = true;
    });
    wirePlanModal();
  }

  setupMarked();
  wire();
  setMode('ask');
  restoreDrawer();
  applyDrawer();
  refreshRunIndicators();
  connect();
})();
