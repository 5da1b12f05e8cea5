// The settings page: printers and papers, the document and computer cards, Save and Discard, load and render. A classic script loaded with defer, in the
// order of index.html; the page's scripts share the global scope, their
// changing values live in `page` (core.js).
'use strict';

// ---------------------------------------------------------------------------
// Printers and papers
// ---------------------------------------------------------------------------
function printerLabel(name, ownLabel) {
  const lower = str(name).toLowerCase();
  const p = page.printers.find((x) => x.name.toLowerCase() === lower);
  if (p && str(p.label)) return str(p.label);
  return str(ownLabel) || str(name);
}

// The listed printer named exactly so, or the default printer for an empty name.
function printerInfo(name) {
  if (name === '' || name === NO_PRINTER) return page.printers.find((p) => p.default === true) || null;
  return page.printers.find((p) => p.name === name) || null;
}

const HAS_SIZE = /\d\s*[x\u00d7]\s*\d/;

function paperLabel(p) {
  const name = str(p.name);
  if (HAS_SIZE.test(name)) return name;
  return name + ' (' + num(p.width) / 10 + ' \u00d7 ' + num(p.height) / 10 + ' mm)';
}

function fillPapers(sel, printerName, paper) {
  const info = printerInfo(printerName);
  const papers = arr(info && info.papers).filter((p) => isObj(p) && str(p.name));
  sel.replaceChildren(option('', t('paperChoose')));
  papers.forEach((p, i) => sel.append(option(String(i), paperLabel(p))));
  sel.papers = papers;
  let value = '';
  if (paper && str(paper.name)) {
    const i = papers.findIndex((p) => str(p.name) === str(paper.name) && num(p.width) === num(paper.width) && num(p.height) === num(paper.height));
    if (i >= 0) value = String(i);
  }
  sel.value = value;
}

function trayLabel(name) {
  const m = /^tray-(\d+)$/.exec(name);
  if (m) return t('tray.n', { n: m[1] });
  if (name === 'manual') return t('tray.manual');
  if (name === 'main') return t('tray.main');
  return name;
}

function fillTrays(sel, printerName, saved) {
  const info = printerInfo(printerName);
  const trays = arr(info && info.trays).map(str).filter(Boolean);
  sel.replaceChildren(option('', t('printerDefault')));
  for (const tr of trays) sel.append(option(tr, trayLabel(tr)));
  if (saved && !trays.includes(saved)) sel.append(option(saved, saved));
  sel.value = saved || '';
}

function fillPrinters(sel, saved, configured) {
  sel.replaceChildren();
  if (!configured) sel.append(option(NO_PRINTER, t('choosePrinter')));
  const def = page.printers.find((p) => p.default === true);
  sel.append(option('', t('pcDefault', { name: def ? printerLabel(def.name) : '\u2013' })));
  for (const p of page.printers) sel.append(option(p.name, printerLabel(p.name)));
  const listed = saved ? page.printers.find((p) => p.name.toLowerCase() === saved.toLowerCase()) : null;
  if (saved && !listed) sel.append(option(saved, t('notInstalled', { name: saved })));
  sel.value = !configured ? NO_PRINTER : listed ? listed.name : saved;
}

function fillChoice(sel, values, saved) {
  sel.replaceChildren(option('', t('printerDefault')));
  for (const [value, key] of values) sel.append(option(value, t(key)));
  sel.value = values.some(([v]) => v === saved) ? saved : '';
}

const CHOICES = {
  duplex: [['simplex', 'simplex'], ['duplexlong', 'duplexlong'], ['duplexshort', 'duplexshort']],
  color: [['color', 'colorColor'], ['monochrome', 'monochrome']],
  scale: [['noscale', 'noscale'], ['shrink', 'shrink'], ['fit', 'fit']],
  orientation: [['portrait', 'portrait'], ['landscape', 'landscape']],
};

function normSettings(s) {
  const o = isObj(s) ? s : {};
  return {
    printerName: str(o.printerName),
    copies: num(o.copies),
    duplex: str(o.duplex),
    color: str(o.color),
    tray: str(o.tray),
    scale: str(o.scale),
    orientation: str(o.orientation),
    paperSize: str(o.paperSize),
    paperWidth: num(o.paperWidth),
    paperHeight: num(o.paperHeight),
  };
}

function readCopies(text) {
  const n = parseInt(String(text), 10);
  if (!Number.isFinite(n)) return 1;
  return Math.min(20, Math.max(1, n));
}

function docName(d) {
  const names = isObj(d.name) ? d.name : {};
  return str(names[page.lang]) || str(names.en) || str(d.id);
}

function docPrinterName(d) {
  return isObj(d.printer) ? str(d.printer.printerName) : '';
}

function isListed(name) {
  const lower = name.toLowerCase();
  return page.printers.some((p) => p.name.toLowerCase() === lower);
}

// ---------------------------------------------------------------------------
// Document cards
// ---------------------------------------------------------------------------
function renderDoc(doc, index) {
  const node = $('doc').content.firstElementChild.cloneNode(true);
  const f = {};
  for (const e of node.querySelectorAll('[data-field]')) {
    const id = 'doc' + index + '-' + e.dataset.field;
    e.id = id;
    node.querySelector('label[data-for="' + e.dataset.field + '"]').htmlFor = id;
    f[e.dataset.field] = e;
  }
  const fold = node.querySelector('.f-fold');
  const body = node.querySelector('.f-body');
  const badge = node.querySelector('.f-badge');
  const hint = node.querySelector('.f-hint');
  const msg = node.querySelector('.f-msg');
  const test = node.querySelector('.f-test');
  const id = str(doc.id);
  const bodyId = 'doc' + index + '-body';
  body.id = bodyId;
  fold.setAttribute('aria-controls', bodyId);
  translate(node);
  node.querySelector('.f-name').textContent = docName(doc);

  const card = { configured: doc.configured === true, state: str(doc.state), saved: normSettings(doc.printer), baseline: '', testing: false };

  const printerChosen = () => f.printer.value !== NO_PRINTER;

  function settingsOf() {
    const paper = f.paper.value === '' ? null : f.paper.papers[Number(f.paper.value)];
    return {
      printerName: f.printer.value,
      copies: readCopies(f.copies.value),
      duplex: f.duplex.value,
      color: f.color.value,
      tray: f.tray.value,
      scale: f.scale.value,
      orientation: f.orientation.value,
      paperSize: paper ? str(paper.name) : '',
      paperWidth: paper ? num(paper.width) : 0,
      paperHeight: paper ? num(paper.height) : 0,
    };
  }

  function applyFold() {
    let choice = docOpen.get(id);
    // The merchant's choice lapses once the document's state changes.
    if (choice && choice.state !== card.state) {
      docOpen.delete(id);
      choice = undefined;
    }
    const open = choice ? choice.open : card.state !== 'on';
    fold.setAttribute('aria-expanded', String(open));
    body.hidden = !open;
  }

  function refresh() {
    node.classList.toggle('todo', !card.configured);
    const known = ['on', 'off', 'setup_needed'].includes(card.state);
    badge.hidden = !known;
    hint.hidden = !known;
    if (known) {
      badge.textContent = t('state.' + card.state);
      badge.className = 'badge f-badge ' + card.state;
      hint.textContent = t('hint.' + card.state);
    }
    test.disabled = page.saving || card.testing || !printerChosen();
  }

  function fill() {
    fillPrinters(f.printer, card.saved.printerName, card.configured);
    const chosen = f.printer.value;
    fillTrays(f.tray, chosen, card.saved.tray);
    // The saved paper when there is one, else the paper the template is made for.
    const paper = card.saved.paperSize
      ? { name: card.saved.paperSize, width: card.saved.paperWidth, height: card.saved.paperHeight }
      : isObj(doc.paperSize) ? doc.paperSize : null;
    fillPapers(f.paper, chosen, paper);
    f.copies.value = String(card.saved.copies > 0 ? Math.min(20, card.saved.copies) : 1);
    for (const k of Object.keys(CHOICES)) fillChoice(f[k], CHOICES[k], card.saved[k]);
    card.baseline = JSON.stringify(settingsOf());
    refresh();
  }

  fold.addEventListener('click', () => {
    const open = fold.getAttribute('aria-expanded') !== 'true';
    docOpen.set(id, { open, state: card.state });
    applyFold();
  });

  f.printer.addEventListener('change', () => {
    if (printerChosen()) {
      for (const o of Array.from(f.printer.options)) if (o.value === NO_PRINTER) o.remove();
    }
    fillTrays(f.tray, f.printer.value, '');
    fillPapers(f.paper, f.printer.value, null);
    refresh();
    updateSaveBar();
  });

  test.addEventListener('click', async () => {
    card.testing = true;
    refresh();
    setMsg(msg, '', '');
    const s = settingsOf();
    const names = isObj(doc.name) ? doc.name : {};
    try {
      await call('TestPrint', id, str(names.en) || docName(doc), s);
      const clean = card.configured && JSON.stringify(s) === card.baseline;
      setMsg(msg, 'info', t(clean ? 'testSentSaved' : 'testSent'));
    } catch (e) {
      setMsg(msg, 'err', errorText(e));
    }
    card.testing = false;
    refresh();
  });

  const editor = {
    dirty: () => printerChosen() && JSON.stringify(settingsOf()) !== card.baseline,
    refresh,
    async save() {
      setMsg(msg, '', '');
      const s = settingsOf();
      let answer;
      try {
        answer = await call('Save', id, s);
      } catch (e) {
        setMsg(msg, 'err', errorText(e));
        return false;
      }
      card.configured = true;
      card.saved = s;
      card.baseline = JSON.stringify(s);
      doc.configured = true;
      doc.printer = s;
      const state = isObj(answer) && typeof answer.state === 'string' ? answer.state : card.state;
      if (state !== card.state) {
        card.state = state;
        doc.state = state;
        applyFold();
      }
      page.assignedPrinters = namesOf(page.currentDocs);
      refresh();
      updateToSetUp();
      setMsg(msg, 'ok', t('saved', { name: docName(doc) }));
      page.lastStatusKey = null;
      refreshStatus();
      return true;
    },
    discard() {
      setMsg(msg, '', '');
      fill();
    },
  };

  fill();
  applyFold();
  return { node, editor };
}

// ---------------------------------------------------------------------------
// The computer card
// ---------------------------------------------------------------------------
function computerHelpText(c) {
  return t('computerHelp', { hostname: str(c.hostname) || '\u2013' });
}

function renderComputer(c) {
  const field = $('computerName');
  const help = $('computerHelp');
  page.computerShown = true;
  $('computer').hidden = false;
  $('generalOffline').hidden = true;
  page.heldName = c.nameOverridden === true ? str(c.name) : '';
  field.value = page.heldName;
  field.placeholder = str(c.hostname) || str(c.name);
  help.textContent = computerHelpText(c);
  page.editors.push({
    dirty: () => field.value.trim() !== page.heldName,
    refresh() {},
    async save() {
      const msg = $('computerMsg');
      setMsg(msg, '', '');
      try {
        const answer = await call('RenameComputer', field.value.trim());
        const rec = isObj(answer) ? answer : {};
        page.heldName = rec.nameOverridden === true ? str(rec.name) : '';
        field.value = page.heldName;
        field.placeholder = str(rec.hostname) || str(rec.name) || field.placeholder;
        help.textContent = computerHelpText(isObj(answer) ? rec : c);
        setMsg(msg, 'ok', t('computerSaved', { name: str(rec.name) }));
        return true;
      } catch (e) {
        setMsg(msg, 'err', errorText(e));
        return false;
      }
    },
    discard() {
      field.value = page.heldName;
      setMsg($('computerMsg'), '', '');
    },
  });
}

// ---------------------------------------------------------------------------
// Save bar, Save and Discard
// ---------------------------------------------------------------------------
function updateSaveBar() {
  page.dirtySeen = anyDirty();
  $('savebar').hidden = !(page.saving || page.dirtySeen);
  $('discard').disabled = page.saving;
  $('saveAll').disabled = page.saving;
  for (const e of page.editors) e.refresh();
}

async function saveAll() {
  if (page.saving) return;
  page.saving = true;
  page.settling = true;
  updateSaveBar();
  try {
    for (const e of page.editors.slice()) {
      if (e.dirty()) await e.save();
    }
  } finally {
    page.saving = false;
    updateSaveBar();
  }
  // The app's answer becomes the reference without a redraw, so that the
  // messages of the save stay on screen.
  try {
    page.lastKey = stateKey(await call('Load'));
  } catch (e) {
    // The next poll tries again.
  }
  page.settling = false;
  updateSaveBar();
}

function discardAll() {
  for (const e of page.editors) e.discard();
  updateSaveBar();
}

// ---------------------------------------------------------------------------
// load and render
// ---------------------------------------------------------------------------
function stateKey(st) {
  const s = isObj(st) ? st : {};
  return JSON.stringify([s.lang === 'fr' ? 'fr' : 'en', s.computer ?? null, s.documents ?? null, s.printers ?? null]);
}

function namesOf(docs) {
  return new Set(docs.map(docPrinterName).filter(Boolean).map((n) => n.toLowerCase()));
}

function busy() {
  const a = document.activeElement;
  return page.saving || page.settling || page.dirtySeen || (a !== null && a.tagName === 'SELECT');
}

async function load() {
  if (page.loading || (busy() && page.lastKey !== null)) return;
  page.loading = true;
  try {
    const st = await call('Load');
    $('global').hidden = true;
    const key = stateKey(st);
    // An edit may have begun while the call was under way: keep it.
    if (key !== page.lastKey && !(busy() && page.lastKey !== null)) render(st, key);
  } catch (e) {
    translate();
    $('global').textContent = errorText(e);
    $('global').hidden = page.disconnected;
  } finally {
    page.loading = false;
  }
}

function render(st, key) {
  const s = isObj(st) ? st : {};
  page.editors = [];
  page.currentDocs = arr(s.documents).filter(isObj);
  page.assignedPrinters = namesOf(page.currentDocs);
  page.usesDefaultPrinter = page.currentDocs.some((d) => d.configured === true && docPrinterName(d) === '');
  const newLang = s.lang === 'fr' ? 'fr' : 'en';
  const langChanged = newLang !== page.lang;
  page.lang = newLang;
  document.documentElement.lang = page.lang;
  page.printers = arr(s.printers).filter((p) => isObj(p) && typeof p.name === 'string' && p.name !== '');
  translate();
  if (isObj(s.computer)) renderComputer(s.computer);
  const ordered = page.currentDocs.filter((d) => d.configured !== true).concat(page.currentDocs.filter((d) => d.configured === true));
  const box = $('docs');
  box.replaceChildren();
  ordered.forEach((d, i) => {
    const { node, editor } = renderDoc(d, i);
    box.append(node);
    page.editors.push(editor);
  });
  page.lastKey = key;
  updateToSetUp();
  updateOffline();
  updateSaveBar();
  if (langChanged) {
    page.lastStatusKey = null;
    page.lastQueueKey = null;
    page.shownCountdown = null;
  }
  if (page.lastSnap !== null) drawStatus(page.lastSnap);
  if (langChanged) refreshStatus();
}

function updateToSetUp() {
  const n = page.currentDocs.filter((d) => d.configured !== true).length;
  $('toSetUp').textContent = String(n);
  $('toSetUp').hidden = n === 0;
}

function updateOffline() {
  const rendered = page.lastKey !== null;
  const note = $('docsOffline');
  if (page.disconnected) {
    note.textContent = t(rendered ? 'offline.documentsStale' : 'offline.documents');
    note.hidden = false;
  } else {
    note.hidden = true;
  }
  $('empty').hidden = !(rendered && page.currentDocs.length === 0);
  $('generalOffline').hidden = !(page.disconnected && !page.computerShown);
}
