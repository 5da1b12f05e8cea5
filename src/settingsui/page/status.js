// The settings page: the service's status: checks, chain, printers, queue, countdown. A classic script loaded with defer, in the
// order of index.html; the page's scripts share the global scope, their
// changing values live in `page` (core.js).
'use strict';

// ---------------------------------------------------------------------------
// Status: checks, chain, printers, queue
// ---------------------------------------------------------------------------
function problemsOf(p) {
  return arr(p.problems).map(str).filter(Boolean);
}

function printerStateText(p) {
  const probs = problemsOf(p);
  const known = KNOWN_PROBLEMS.find((k) => probs.includes(k));
  if (known) return t('status.p.' + known);
  if (probs.includes('not_available')) return t('status.p.offline');
  if (probs.length) return t('status.p.other');
  return t('status.printerReady');
}

function hostOf(url) {
  try {
    const h = new URL(str(url)).host;
    return h || 'Velpadro';
  } catch (e) {
    return 'Velpadro';
  }
}

function diagnostics(snap, connLine, shown) {
  const out = [];
  const add = (ok, text, warn) => out.push({ ok, warn: !ok && warn === true, text });
  const problems = arr(snap.problems).map(str);
  const connected = snap.connected === true;
  add(true, t('check.service'));
  add(connected, connected ? t('check.connected') : connLine);
  const sumatra = problems.includes('sumatra_missing');
  add(!sumatra, t(sumatra ? 'check.sumatraMissing' : 'check.sumatra'));
  const spooler = str(snap.printerError) !== '' || problems.includes('spooler_unavailable');
  add(!spooler, t(spooler ? 'status.printerUnavailable' : 'check.spooler'));
  for (const d of page.currentDocs) {
    const name = docName(d);
    const pn = docPrinterName(d);
    if (d.configured !== true) add(false, t('check.docNoPrinter', { name }), true);
    else if (pn && !isListed(pn)) add(false, t('check.docPrinterGone', { name, printer: printerLabel(pn) }));
    else add(true, t('check.docPrinter', { name, printer: pn ? printerLabel(pn) : t('printerDefault') }));
  }
  for (const p of shown) {
    const probs = problemsOf(p);
    if (!probs.length) continue;
    add(false, t('check.printerProblem', { printer: printerLabel(p.name, p.label), problem: printerStateText(p) }),
      !probs.some((x) => PRINTER_KO.includes(x)));
  }
  return out;
}

function chainStates(snap, shown) {
  const nodes = { service: 'ok' };
  const links = ['ok', 'ok', 'ok', 'ok'];
  const problems = arr(snap.problems).map(str);
  if (snap.connected === true) {
    nodes.cloud = 'ok';
    nodes.internet = 'ok';
  } else {
    const row = Object.hasOwn(CHAIN_PROBLEM, str(snap.problem)) ? CHAIN_PROBLEM[str(snap.problem)] : CHAIN_UNKNOWN;
    [links[0], links[1], nodes.cloud, nodes.internet] = row;
  }
  if (problems.includes('sumatra_missing')) nodes.service = 'ko';
  const windowsKo = str(snap.printerError) !== '' || problems.includes('spooler_unavailable');
  nodes.windows = windowsKo ? 'ko' : 'ok';
  links[2] = nodes.windows;
  if (windowsKo) {
    nodes.printer = 'warn';
    links[3] = 'warn';
  } else {
    const gone = page.currentDocs.some((d) => d.configured === true && docPrinterName(d) !== '' && !isListed(docPrinterName(d)));
    const stopped = shown.some((p) => problemsOf(p).some((x) => PRINTER_KO.includes(x)));
    const looked = shown.some((p) => problemsOf(p).length > 0);
    const setup = page.currentDocs.length === 0 || page.currentDocs.some((d) => d.configured !== true);
    nodes.printer = gone || stopped ? 'ko' : looked || setup ? 'warn' : 'ok';
    const unreachable = shown.some((p) => problemsOf(p).some((x) => PRINTER_UNREACHABLE.includes(x)));
    links[3] = gone || unreachable ? 'ko' : shown.length === 0 ? 'warn' : 'ok';
  }
  return { nodes, links };
}

const ICONS = {
  cloud: '<path d="M7 18.5h10.2a4 4 0 0 0 .5-7.97A6 6 0 0 0 6.1 9.6 4.5 4.5 0 0 0 7 18.5z"/><path d="M12 11.2v4.6M9.7 13.5h4.6"/>',
  internet: '<circle cx="12" cy="12" r="9"/><path d="M3 12h18M12 3c2.4 2.5 3.7 5.5 3.7 9s-1.3 6.5-3.7 9c-2.4-2.5-3.7-5.5-3.7-9S9.6 5.5 12 3z"/>',
  service: '<rect x="3" y="4" width="18" height="12" rx="2"/><path d="M8 20h8M12 16v4M8.8 10.2l2.2 2.2 4.2-4.2"/>',
  windows: '<path d="M8 3h8l3 3v11H8z"/><path d="M16 3v3h3"/><path d="M5 6v14h11"/>',
  printer: '<path d="M7 9V3.5h10V9"/><rect x="3" y="9" width="18" height="8" rx="2"/><path d="M7 14h10v6.5H7z"/><path d="M17.5 12h.01"/>',
};

function chainIcon(name) {
  const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('fill', 'none');
  svg.setAttribute('stroke', 'currentColor');
  svg.setAttribute('stroke-width', '1.8');
  svg.setAttribute('stroke-linecap', 'round');
  svg.setAttribute('stroke-linejoin', 'round');
  svg.setAttribute('aria-hidden', 'true');
  svg.innerHTML = ICONS[name]; // fixed drawings, never data
  return svg;
}

function renderChain(states) {
  const key = JSON.stringify([page.lang, states]);
  if (key === page.lastChainKey) return;
  page.lastChainKey = key;
  const chain = $('chain');
  const parts = [];
  const words = [];
  CHAIN_ORDER.forEach((name, i) => {
    if (i > 0) {
      const link = document.createElement('div');
      const ls = states.links[i - 1] || 'warn';
      link.className = 'link ' + ls;
      link.dataset.state = ls;
      parts.push(link);
    }
    const st = states.nodes[name] || 'warn';
    const node = document.createElement('div');
    node.className = 'node';
    node.dataset.node = name;
    node.dataset.state = st;
    const icon = document.createElement('div');
    icon.className = 'icon ' + st;
    icon.append(chainIcon(name));
    const mark = document.createElement('span');
    mark.className = 'mark ' + st;
    mark.textContent = CHAIN_MARK[st];
    icon.append(mark);
    const label = document.createElement('div');
    label.className = 'nodelabel';
    label.textContent = t('chain.' + name);
    const word = document.createElement('div');
    word.className = 'nodestate';
    word.textContent = t('chain.state.' + st);
    node.append(icon, label, word);
    parts.push(node);
    words.push(t('chain.' + name) + ': ' + t('chain.state.' + st));
  });
  chain.replaceChildren(...parts);
  chain.setAttribute('aria-label', words.join(', '));
}

function applyChecksFold() {
  $('checksToggle').setAttribute('aria-expanded', String(page.checksOpen));
  $('checksBody').hidden = !page.checksOpen;
  $('checkCountdown').hidden = !page.checksOpen;
}

function renderChecks(checks) {
  const bad = checks.filter((c) => !c.ok);
  const list = $('checkList');
  list.replaceChildren(
    ...bad.map((c) => {
      const li = document.createElement('li');
      const sign = document.createElement('span');
      sign.className = 'sign ' + (c.warn ? 'warn' : 'ko');
      sign.textContent = c.warn ? '\u26a0' : '\u2717';
      sign.setAttribute('aria-hidden', 'true');
      const text = document.createElement('span');
      text.textContent = c.text;
      li.append(sign, text);
      return li;
    }),
  );
  list.hidden = bad.length === 0;
  const badge = $('checksSummary');
  if (bad.length === 0) {
    badge.textContent = t('check.allGood');
    badge.className = 'badge ok';
  } else {
    badge.textContent = t('check.toFix', { count: bad.length });
    badge.className = 'badge ' + (bad.some((c) => !c.warn) ? 'ko' : 'warn');
  }
  const allGood = bad.length === 0;
  if (allGood !== page.checksAllGood) {
    page.checksAllGood = allGood;
    page.checksOpen = !allGood;
    applyChecksFold();
  }
  $('checks').hidden = false;
}

const queueFormats = {};

function queueTime(since) {
  const d = new Date(str(since));
  if (Number.isNaN(d.getTime())) return '';
  queueFormats[page.lang] ||= new Intl.DateTimeFormat(page.lang === 'fr' ? 'fr-FR' : 'en-US', { hour: 'numeric', minute: '2-digit' });
  return queueFormats[page.lang].format(d);
}

function renderQueue(items) {
  const key = JSON.stringify([page.lang, items]);
  if (key === page.lastQueueKey) return;
  page.lastQueueKey = key;
  const n = items.length;
  $('queueCount').textContent = String(n);
  $('queueCount').hidden = n === 0;
  $('queueEmpty').hidden = n > 0;
  $('queueTable').hidden = n === 0;
  const rows = items.map((item) => {
    const tr = document.createElement('tr');
    const cell = (main, sub) => {
      const td = document.createElement('td');
      if (main instanceof Node) td.append(main);
      else td.textContent = main;
      if (sub) {
        const d = document.createElement('div');
        d.className = 'sub';
        d.textContent = sub;
        td.append(d);
      }
      tr.append(td);
    };
    const state = str(item.state);
    cell(str(item.order) || t('queue.unknown'));
    cell(str(item.document), str(item.printer) ? t('queue.onPrinter', { printer: printerLabel(str(item.printer)) }) : '');
    const badge = document.createElement('span');
    badge.className = 'badge ' + (Object.hasOwn(QUEUE_TONE, state) ? QUEUE_TONE[state] : 'off');
    badge.textContent = t('queue.' + state);
    let reason = '';
    const r = str(item.reason);
    if (state === 'waiting' && r) {
      reason = hasText('status.p.' + r) ? t('status.p.' + r) : r === 'not_available' ? t('status.p.offline') : t('status.p.other');
    }
    cell(badge, reason);
    cell(queueTime(item.since));
    return tr;
  });
  $('queueRows').replaceChildren(...rows);
}

async function showServiceDown() {
  let code = '';
  try {
    code = str(await call('StartupProblem')).trim();
  } catch (e) {
    code = '';
  }
  const key = 'down:' + code;
  if (page.lastStatusKey === key) return;
  page.lastStatusKey = key;
  page.serviceCheckAt = null;
  $('printers').hidden = true;
  $('connLine').hidden = true;
  showVersion('?', '?');
  const text = code && hasText('status.start.' + code) ? t('status.start.' + code) : t('status.serviceDown');
  renderChecks([{ ok: false, warn: false, text }]);
  renderChain({
    nodes: { cloud: 'warn', internet: 'warn', service: 'ko', windows: 'warn', printer: 'warn' },
    links: ['warn', 'warn', 'warn', 'warn'],
  });
}

async function refreshStatus() {
  let snap;
  try {
    snap = await call('AgentStatus');
    if (!isObj(snap)) throw new Error('service_down');
  } catch (e) {
    page.lastSnap = null;
    await showServiceDown();
    return;
  }
  if (!page.saving && !page.dirtySeen) {
    page.startTabShown
      .then(() => (page.saving || page.dirtySeen ? false : call('RestartIfOutdated', str(snap.version), page.currentTab)))
      .catch(() => {});
  }
  page.lastSnap = snap;
  drawStatus(snap);
}

// Draws a status answer against the documents on screen. Also run right
// after the documents are rendered, so that the checks and the chain never
// judge a snapshot against a page without its documents.
function drawStatus(snap) {
  const connected = snap.connected === true;
  const all = arr(snap.printers).filter((p) => isObj(p) && str(p.name));
  const shown = page.lastKey === null
    ? all
    : all.filter((p) => page.assignedPrinters.has(str(p.name).toLowerCase()) || (page.usesDefaultPrinter && p.default === true));
  const sep = page.lang === 'fr' ? '\u00a0: ' : ': ';
  const printerLines = shown.map((p) => printerLabel(p.name, p.label) + sep + printerStateText(p));
  if (str(snap.printerError)) printerLines.push(t('status.printerUnavailable'));

  const lastContact = str(snap.lastContact) ? new Date(str(snap.lastContact)) : null;
  const problem = str(snap.problem);
  const connLine = connected && lastContact && !Number.isNaN(lastContact.getTime())
    ? t('status.ok', { time: (page.contactFormat ||= new Intl.DateTimeFormat(undefined, { timeStyle: 'medium' })).format(lastContact) })
    : t(Object.hasOwn(WHY, problem) ? WHY[problem] : 'status.whyNetwork', { host: hostOf(snap.serverUrl) });

  page.disconnected = !connected;
  page.serviceConnected = connected;
  const next = str(snap.nextCheck) ? Date.parse(str(snap.nextCheck)) : NaN;
  page.serviceCheckAt = Number.isNaN(next) ? null : next;
  if (page.disconnected) $('global').hidden = true;
  updateOffline();

  const checks = diagnostics(snap, connLine, shown);
  renderQueue(arr(snap.queue).filter(isObj));

  const key = JSON.stringify([connLine, printerLines, str(snap.version), snap.protocol ?? null, checks, page.lastKey !== null]);
  if (key === page.lastStatusKey) return;
  page.lastStatusKey = key;

  renderChecks(checks);
  renderChain(chainStates(snap, shown));
  $('connLine').textContent = connected ? connLine : '';
  $('connLine').hidden = !connected;

  page.downloadURL = !connected && problem === 'update_required' ? str(snap.downloadUrl) : '';
  $('updateRow').hidden = page.downloadURL === '';
  $('pairCard').hidden = !(!connected && problem === 'unauthorized');

  const service = str(snap.version) || '?';
  const protocol = snap.protocol === undefined || snap.protocol === null || snap.protocol === '' ? '?' : String(snap.protocol);
  showVersion(service, protocol);

  const list = $('printerList');
  list.replaceChildren(
    ...printerLines.map((line) => {
      const li = document.createElement('li');
      li.textContent = line;
      return li;
    }),
  );
  $('printers').hidden = printerLines.length === 0;
}

async function showVersion(service, protocol) {
  if (page.windowVersion === null) {
    try {
      page.windowVersion = str(await call('AgentVersion')) || '?';
    } catch (e) {
      page.windowVersion = null;
    }
  }
  $('version').textContent = t('status.version', { window: page.windowVersion ?? '?', service, protocol });
}

// ---------------------------------------------------------------------------
// Countdown and status timing
// ---------------------------------------------------------------------------
function tick() {
  const now = Date.now();
  const afterCheck = page.serviceCheckAt !== null && now >= page.serviceCheckAt + AFTER_CHECK_MS && page.readAfterCheck !== page.serviceCheckAt;
  if (now >= page.nextStatusAt || afterCheck) {
    if (afterCheck) page.readAfterCheck = page.serviceCheckAt;
    page.nextStatusAt = now + STATUS_EVERY_MS;
    refreshStatus();
  }
  let text = '';
  if (page.serviceCheckAt !== null) {
    const seconds = Math.ceil((page.serviceCheckAt - now) / 1000);
    if (seconds <= 0) text = t('check.checking');
    else text = t(page.serviceConnected ? 'check.next' : 'check.nextTry', { seconds });
  }
  if (text !== page.shownCountdown) {
    page.shownCountdown = text;
    $('checkCountdown').textContent = text;
  }
}
