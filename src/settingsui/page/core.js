// The settings page: constants, the page-wide state, text lookup and small helpers. A classic script loaded with defer, in the
// order of index.html; the page's scripts share the global scope, their
// changing values live in `page` (core.js).
'use strict';

// ---------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------
const POLL_MS = 5000;
const STATUS_EVERY_MS = 5000;
const AFTER_CHECK_MS = 700;
const NO_PRINTER = '__velpadro_none__';
const KNOWN_PROBLEMS = ['offline', 'error', 'paper_out', 'paper_jam', 'paper_problem', 'output_bin_full', 'paused',
  'no_toner', 'toner_low', 'user_intervention', 'door_open'];
const PRINTER_KO = ['offline', 'error', 'paper_out', 'paper_jam', 'paper_problem', 'output_bin_full', 'paused',
  'no_toner', 'user_intervention', 'door_open', 'not_available'];
const PRINTER_UNREACHABLE = ['offline', 'not_available'];
const CHAIN_ORDER = ['cloud', 'internet', 'service', 'windows', 'printer'];
const CHAIN_MARK = { ok: '\u2713', warn: '!', ko: '\u2715' };
const QUEUE_TONE = { received: 'info', sending: 'info', in_printer: 'info', waiting: 'setup_needed' };
const TAB_NAMES = { documents: 'Documents', queue: 'Queue', general: 'General' };
const WHY = {
  unauthorized: 'status.whyUnauthorized',
  update_required: 'status.whyUpdate',
  no_internet: 'status.whyNoInternet',
  server_unreachable: 'status.whyServerUnreachable',
  server_error: 'status.whyServerError',
  connection_blocked: 'status.whyConnectionBlocked',
};
// Connection problem -> [link cloud-internet, link internet-service, cloud, internet].
const CHAIN_PROBLEM = {
  no_internet: ['warn', 'ko', 'warn', 'ko'],
  server_unreachable: ['ko', 'ok', 'ko', 'ok'],
  server_error: ['ok', 'ok', 'ko', 'ok'],
  connection_blocked: ['warn', 'ok', 'ok', 'warn'],
  unauthorized: ['ok', 'ok', 'warn', 'ok'],
  update_required: ['ok', 'ok', 'warn', 'ok'],
};
const CHAIN_UNKNOWN = ['warn', 'warn', 'warn', 'warn'];

// ---------------------------------------------------------------------------
// Page-wide state: every value the scripts change, in one place
// ---------------------------------------------------------------------------
const page = {
  lang: 'en', // "fr" when the last Load said so
  printers: [], // the printers of the last rendered Load
  editors: [], // what can hold unsaved changes, in display order
  saving: false,
  settling: false, // the Load right after Save has not answered yet
  loading: false,
  lastKey: null, // the key of the last rendered Load
  currentDocs: [],
  assignedPrinters: new Set(),
  usesDefaultPrinter: false,
  disconnected: false,
  computerShown: false,
  heldName: '', // the computer's name as saved
  lastStatusKey: null,
  // The last status answer drawn (null while the service does not answer).
  lastSnap: null,
  // Settles once the tab the window opened on is shown: a relaunch asked
  // before that would reopen on the default tab.
  startTabShown: Promise.resolve(),
  lastQueueKey: null,
  lastChainKey: null,
  checksAllGood: null,
  checksOpen: true,
  downloadURL: '',
  serviceCheckAt: null,
  serviceConnected: false,
  readAfterCheck: null,
  nextStatusAt: 0,
  shownCountdown: null,
  currentTab: 'documents',
  windowVersion: null,
  contactFormat: null,
  // Whether an editor holds unsaved changes, as of the last input or change
  // event (updateSaveBar keeps it), so that the polls need not compare every
  // card's settings.
  dirtySeen: false,
};
const docOpen = new Map(); // per document ID, the merchant's fold choice

// ---------------------------------------------------------------------------
// Text lookup
// ---------------------------------------------------------------------------
const IS_LINUX = /Linux/.test(String(navigator.platform || ''));

// French typography: a no-break space before the colon and the semicolon, so
// that the sign never starts a line.
function frenchSpaces(table) {
  for (const k of Object.keys(table)) table[k] = table[k].replace(/ ([:;])/g, '\u00a0$1');
}
frenchSpaces(TEXT.fr);
frenchSpaces(TEXT_LINUX.fr);

// The table of each language as this platform shows it.
const TABLES = {};
for (const l of ['en', 'fr']) TABLES[l] = Object.assign({}, TEXT[l], IS_LINUX ? TEXT_LINUX[l] : {});

function hasText(key) {
  return Object.hasOwn(TABLES[page.lang], key) || Object.hasOwn(TABLES.en, key);
}

// The text of a key in the current language, else in English, else the key
// itself; {word} is replaced by values[word] when given.
function t(key, values) {
  let s = Object.hasOwn(TABLES[page.lang], key) ? TABLES[page.lang][key] : Object.hasOwn(TABLES.en, key) ? TABLES.en[key] : key;
  if (values) {
    s = s.replace(/\{(\w+)\}/g, (m, w) => (Object.hasOwn(values, w) && values[w] !== undefined && values[w] !== null ? String(values[w]) : m));
  }
  return s;
}

// Fills every element under root that names a text key.
function translate(root) {
  const r = root || document;
  for (const e of r.querySelectorAll('[data-t]')) e.textContent = t(e.dataset.t);
  for (const e of r.querySelectorAll('[data-t-placeholder]')) e.placeholder = t(e.dataset.tPlaceholder);
  for (const e of r.querySelectorAll('[data-t-label]')) e.setAttribute('aria-label', t(e.dataset.tLabel));
}

// The sentence for a failed call: its message is a code, optionally followed
// by a colon and a template line number.
function errorText(err) {
  const raw = String(err && typeof err === 'object' && 'message' in err ? err.message : err).trim();
  const at = raw.indexOf(':');
  const code = (at < 0 ? raw : raw.slice(0, at)).trim();
  const line = at < 0 ? '' : raw.slice(at + 1).trim();
  if (line && hasText('err.' + code + '.line')) return t('err.' + code + '.line', { line });
  if (code && hasText('err.' + code)) return t('err.' + code);
  return t('err.default');
}

// ---------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------
const $ = (id) => document.getElementById(id);
const arr = (v) => (Array.isArray(v) ? v : []);
const str = (v) => (typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v));
const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

function option(value, text) {
  const o = document.createElement('option');
  o.value = value;
  o.textContent = text;
  return o;
}

function setMsg(elm, tone, text) {
  elm.textContent = text || '';
  elm.className = elm.className.replace(/\b(ok|err|info|warn)\b/g, '').trim() + (tone ? ' ' + tone : '');
  elm.hidden = !text;
}

// Calls a bound method of the window through the bridge.
function call(method, ...args) {
  const bridge = window.velpadro;
  if (!bridge || typeof bridge.call !== 'function') return Promise.reject(new Error('service_down'));
  try {
    return Promise.resolve(bridge.call(method, ...args));
  } catch (e) {
    return Promise.reject(e);
  }
}

function anyDirty() {
  return page.editors.some((e) => e.dirty());
}
