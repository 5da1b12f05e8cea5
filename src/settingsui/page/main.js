// The settings page: tabs, pairing, download, and the start. A classic script loaded with defer, in the
// order of index.html; the page's scripts share the global scope, their
// changing values live in `page` (core.js).
'use strict';

// ---------------------------------------------------------------------------
// Tabs, pairing, download
// ---------------------------------------------------------------------------
function selectTab(name) {
  page.currentTab = name;
  for (const k of Object.keys(TAB_NAMES)) {
    const on = k === name;
    $('tab' + TAB_NAMES[k]).setAttribute('aria-selected', String(on));
    $('panel' + TAB_NAMES[k]).hidden = !on;
  }
}

function selectTabByName(name) {
  const v = Array.isArray(name) ? name[0] : name;
  const k = str(v).trim().toLowerCase();
  if (k && Object.hasOwn(TAB_NAMES, k)) selectTab(k);
}

async function pair() {
  const code = $('pairCode').value.trim();
  if (!code) return;
  const button = $('pairButton');
  const msg = $('pairMsg');
  button.disabled = true;
  setMsg(msg, '', '');
  try {
    await call('PairAgain', code);
    setMsg(msg, 'ok', t('pair.done'));
    page.lastStatusKey = null;
  } catch (e) {
    setMsg(msg, 'err', errorText(e));
  }
  button.disabled = false;
}

function download() {
  if (!page.downloadURL) return;
  const bridge = window.velpadro;
  if (bridge && typeof bridge.openURL === 'function') bridge.openURL(page.downloadURL);
}

// ---------------------------------------------------------------------------
// Start
// ---------------------------------------------------------------------------
translate();
$('discard').addEventListener('click', discardAll);
$('saveAll').addEventListener('click', saveAll);
$('checksToggle').addEventListener('click', () => {
  page.checksOpen = !page.checksOpen;
  applyChecksFold();
});
$('pairButton').addEventListener('click', pair);
$('pairCode').addEventListener('keydown', (e) => {
  if (e.key === 'Enter') pair();
});
$('download').addEventListener('click', download);
for (const k of Object.keys(TAB_NAMES)) $('tab' + TAB_NAMES[k]).addEventListener('click', () => selectTab(k));
document.addEventListener('input', updateSaveBar);
document.addEventListener('change', updateSaveBar);

window.addEventListener('load', () => {
  page.startTabShown = call('StartTab').then(selectTabByName, () => {});
  const bridge = window.velpadro;
  if (bridge && typeof bridge.on === 'function') {
    try {
      bridge.on('select-tab', (...args) => selectTabByName(args[0]));
    } catch (e) {
      // A shell without events: the tab stays as it is.
    }
  }
  load();
  refreshStatus();
  page.nextStatusAt = Date.now() + STATUS_EVERY_MS;
  setInterval(load, POLL_MS);
  setInterval(tick, 250);
  window.addEventListener('focus', load);
});
