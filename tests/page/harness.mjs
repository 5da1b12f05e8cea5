// Opens the settings page in Debian's Chromium with a scripted window.velpadro
// that answers from the test's fixtures and records every call.
import { chromium } from 'playwright-core';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const pageFile = path.resolve(here, '../../src/settingsui/page/index.html');
export const pageURL = pathToFileURL(pageFile).href;

export const chromiumArgs = [
  '--headless=new', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run',
];

export function launch() {
  return chromium.launch({ executablePath: process.env.VELPADRO_CHROMIUM || '/usr/bin/chromium', args: chromiumArgs });
}

// Runs in the page before its own script. An answer is {ok: value},
// {err: 'message'}, {byArg: {firstArgument: answer}}, or {hold: true}, which
// stays pending until the test calls release(method, answer).
function installBridge({ answers, platform }) {
  if (platform) Object.defineProperty(Navigator.prototype, 'platform', { get: () => platform });
  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const fake = {
    answers,
    calls: [],
    handlers: {},
    opened: [],
    held: {},
    errors: [],
    release(method, answer) {
      const list = fake.held[method] || [];
      fake.held[method] = [];
      for (const settle of list) settle(answer);
    },
    emit(event, ...args) {
      for (const h of fake.handlers[event] || []) h(...args);
    },
  };
  const settle = (answer, resolve, reject) => {
    if (answer && answer.err !== undefined) reject(new Error(answer.err));
    else if (answer && 'ok' in answer) resolve(clone(answer.ok));
    else reject(new Error('no_answer'));
  };
  window.__fake = fake;
  window.addEventListener('error', (e) => fake.errors.push(String(e.message)));
  window.addEventListener('unhandledrejection', (e) => fake.errors.push(String(e.reason && e.reason.message)));
  window.velpadro = {
    call(method, ...args) {
      fake.calls.push({ method, args: clone(args) });
      let a = fake.answers[method];
      if (a && a.byArg) a = a.byArg[args[0]];
      return new Promise((resolve, reject) => {
        if (a && a.hold) (fake.held[method] ||= []).push((x) => settle(x, resolve, reject));
        else settle(a, resolve, reject);
      });
    },
    on(event, handler) {
      (fake.handlers[event] ||= []).push(handler);
    },
    openURL(address) {
      fake.opened.push(address);
    },
  };
}

// A fresh page on a fake clock; the clock only moves when the test moves it.
export async function openPage(browser, answers, { platform, time = '2026-12-17T10:00:00Z', viewport } = {}) {
  const context = await browser.newContext({ viewport: viewport || { width: 760, height: 720 }, locale: 'en-US', timezoneId: 'UTC' });
  const page = await context.newPage();
  const start = new Date(time).getTime();
  await page.clock.install({ time: start - 1000 });
  await page.clock.pauseAt(start);
  await page.addInitScript(installBridge, { answers, platform });
  await page.goto(pageURL);
  return page;
}

export const setAnswers = (page, answers) => page.evaluate((a) => Object.assign(window.__fake.answers, a), answers);
export const calls = (page, method) => page.evaluate((m) => window.__fake.calls.filter((c) => !m || c.method === m), method);
export const clearCalls = (page) => page.evaluate(() => { window.__fake.calls = []; });
export const pageErrors = (page) => page.evaluate(() => window.__fake.errors);
export const text = (page, selector) => page.locator(selector).innerText();
export const visible = (page, selector) => page.locator(selector).isVisible();
export const attr = (page, selector, name) => page.locator(selector).getAttribute(name);

// The states of the chain's nodes and links as drawn.
export function chainOf(page) {
  return page.evaluate(() => ({
    nodes: Object.fromEntries([...document.querySelectorAll('#chain .node')].map((n) => [n.dataset.node, n.dataset.state])),
    links: [...document.querySelectorAll('#chain .link')].map((l) => l.dataset.state),
    label: document.getElementById('chain').getAttribute('aria-label'),
  }));
}

// The document card whose title is name.
export const card = (page, name) => page.locator('#docs section.doc').filter({ has: page.locator('.f-name', { hasText: name }) });

// The settings page a Windows agent serves at `url`, in a fresh context of
// `browser` told through the DevTools protocol that it runs on Windows
// (navigator.platform "Win32"), so that the page speaks its Windows words.
// The page's event streams are kept in window.__streams: the settings
// process counts a page as there once its stream is open (streamOpen).
export async function openAsWindows(browser, url, { limit } = {}) {
  const context = await browser.newContext({ viewport: { width: 760, height: 720 }, locale: 'en-US' });
  const page = await context.newPage();
  if (limit) page.setDefaultTimeout(limit);
  const cdp = await context.newCDPSession(page);
  const version = await browser.version();
  await cdp.send('Emulation.setUserAgentOverride', {
    userAgent: `Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/${version} Safari/537.36`,
    platform: 'Win32',
  });
  await page.addInitScript(() => {
    const Native = window.EventSource;
    window.__streams = [];
    window.EventSource = function (...args) {
      const es = new Native(...args);
      window.__streams.push(es);
      return es;
    };
  });
  await page.goto(url);
  return { context, page };
}

// Resolves once a page opened by openAsWindows has its event stream open
// (its head has arrived).
export const streamOpen = (page) => page.waitForFunction(() => (window.__streams || []).some((es) => es.readyState === 1));
