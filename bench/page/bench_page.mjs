#!/usr/bin/env node
// Benchmarks of the settings page in Debian's chromium (never pass/fail):
//
//   1. the cost of the polls when nothing changed: the page runs for real
//      time with a scripted bridge answering the same 50 documents and 20
//      printers; Chromium's performance counters (ScriptDuration,
//      TaskDuration, LayoutCount) are read before and after, and its
//      performance timeline is traced meanwhile for the thread time of every
//      script call; both are given per 5-second period, which holds one Load,
//      one AgentStatus and twenty 250-ms ticks;
//   2. a full render of those 50 documents and 20 printers, including the
//      layout it causes, over several runs.
//
//   node bench/page/bench_page.mjs [--seconds 30] [--renders 20]
//
// Needs the npm packages of tests/page (scripts/bootstrap installs them).
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const require = createRequire(path.join(root, 'tests/page/package.json'));
const { chromium } = require('playwright-core');

const arg = (name, def) => {
  const i = process.argv.indexOf('--' + name);
  return i > 0 ? Number(process.argv[i + 1]) : def;
};
const seconds = arg('seconds', 30);
const renders = arg('renders', 20);
const loadavg = fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

function bigState() {
  const printers = Array.from({ length: 20 }, (_, i) => ({
    name: 'Printer ' + (i + 1), default: i === 0, trays: ['tray-1', 'tray-2', 'manual', 'Upper ' + i],
    papers: [
      { name: 'A4', width: 2100, height: 2970 }, { name: 'Letter', width: 2159, height: 2794 },
      { name: 'A5', width: 1480, height: 2100 }, { name: '4 x 6 in', width: 1016, height: 1524 },
      { name: 'Legal', width: 2159, height: 3556 }, { name: 'Env 10', width: 1048, height: 2413 },
    ],
  }));
  const documents = Array.from({ length: 50 }, (_, i) => ({
    id: 'doc-' + i, name: { en: 'Document ' + i, fr: 'Document ' + i }, paperSize: { name: 'A4', width: 2100, height: 2970 },
    state: i % 5 === 0 ? 'setup_needed' : i % 7 === 0 ? 'off' : 'on', configured: i % 5 !== 0,
    printer: {
      printerName: i % 5 === 0 ? '' : 'Printer ' + ((i % 20) + 1), copies: 1, duplex: '', color: '', tray: 'tray-1', scale: '',
      orientation: '', paperSize: 'A4', paperWidth: 2100, paperHeight: 2970,
    },
  }));
  return { lang: 'en', computer: { name: 'bench', hostname: 'bench', nameOverridden: false }, documents, printers };
}

function bigSnapshot(st) {
  return {
    version: '0.1.0', protocol: 1, problems: [], connected: true, lastContact: new Date().toISOString(),
    printers: st.printers.map((p, i) => ({ name: p.name, default: p.default, problems: i === 3 ? ['toner_low'] : [], jobs: 0 })),
    serverUrl: 'https://app.velpadro.example', queue: Array.from({ length: 10 }, (_, i) => ({
      jobId: 'j' + i, state: 'received', since: new Date().toISOString(), order: '#' + (1000 + i), document: 'Document ' + i, printer: 'Printer 2',
    })),
    nextCheck: new Date(Date.now() + 3600e3).toISOString(), at: new Date().toISOString(),
  };
}

function bridge({ state, snapshot }) {
  // Every answer is JSON text parsed anew, as the real bridges do.
  const answers = { StartTab: '""', AgentVersion: '"0.1.0"', Load: JSON.stringify(state), AgentStatus: JSON.stringify(snapshot), RestartIfOutdated: 'false' };
  window.__count = {};
  window.velpadro = {
    call(method) {
      window.__count[method] = (window.__count[method] || 0) + 1;
      const answer = () => JSON.parse(answers[method] ?? 'null');
      if (window.__immediate) return Promise.resolve().then(answer);
      return new Promise((resolve) => setTimeout(() => resolve(answer()), 0));
    },
    on() {},
    openURL() {},
  };
}

const browser = await chromium.launch({
  executablePath: process.env.VELPADRO_CHROMIUM || '/usr/bin/chromium',
  args: ['--headless=new', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
});
try {
  const state = bigState();
  const page = await browser.newPage({ viewport: { width: 760, height: 720 } });
  await page.addInitScript(bridge, { state, snapshot: bigSnapshot(state) });
  await page.goto(pathToFileURL(path.join(root, 'src/settingsui/page/index.html')).href);
  await page.waitForFunction(() => document.querySelectorAll('#docs section.doc').length === 50 && !document.getElementById('checks').hidden);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const metrics = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  // Settle: the first timed status read comes 5 s after start.
  await new Promise((r) => setTimeout(r, 6000));
  await page.evaluate(() => document.querySelectorAll('#docs section.doc').forEach((c) => { c.dataset.bench = '1'; }));
  const traceFile = path.join(os.tmpdir(), `velpadro-page-bench-${process.pid}.json`);
  await browser.startTracing(page, { path: traceFile, categories: ['devtools.timeline'] });
  const before = await metrics();
  const countsBefore = await page.evaluate(() => ({ ...window.__count }));
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const after = await metrics();
  const countsAfter = await page.evaluate(() => ({ ...window.__count }));
  await browser.stopTracing();
  const periods = seconds / 5;
  const loads = countsAfter.Load - countsBefore.Load;
  const statuses = countsAfter.AgentStatus - countsBefore.AgentStatus;
  const scriptMs = (after.ScriptDuration - before.ScriptDuration) * 1000;
  const taskMs = (after.TaskDuration - before.TaskDuration) * 1000;
  console.log(`load average at the start: ${loadavg}`);
  console.log(`idle polls over ${seconds} s: ${loads} Load, ${statuses} AgentStatus, ${after.LayoutCount - before.LayoutCount} layouts, ${after.RecalcStyleCount - before.RecalcStyleCount} style recalcs`);
  console.log(`  ScriptDuration per 5-s period (wall time): ${(scriptMs / periods).toFixed(3)} ms (TaskDuration: ${(taskMs / periods).toFixed(3)} ms)`);
  // The timeline's script events on the page's main thread, in thread time
  // (what the page's own work costs, whatever else runs on this machine).
  const events = JSON.parse(fs.readFileSync(traceFile, 'utf8')).traceEvents;
  fs.rmSync(traceFile, { force: true });
  const by = {};
  for (const e of events) {
    if (e.ph !== 'X' || !(e.name === 'FunctionCall' || e.name === 'RunMicrotasks')) continue;
    const k = e.name === 'FunctionCall' ? (e.args?.data?.functionName || '(anonymous)') : 'promise continuations';
    by[k] = (by[k] || 0) + (e.tdur ?? e.dur) / 1000;
  }
  const total = Object.values(by).reduce((a, b) => a + b, 0);
  console.log(`  script thread time per 5-s period (timeline): ${(total / periods).toFixed(3)} ms, of which ` +
    Object.entries(by).sort((a, b) => b[1] - a[1]).map(([k, v]) => `${k} ${(v / periods).toFixed(3)}`).join(', '));
  console.log(`  ${await page.evaluate(() => document.querySelectorAll('#docs section.doc[data-bench]').length)} cards are still the ones drawn before the wait (50 means none was redrawn)`);

  // The same polls called back to back, each answer parsed from JSON text
  // as the bridges do: the script time of one poll without the timers.
  const perPoll = await page.evaluate(async (n) => {
    window.__immediate = true;
    const out = {};
    for (const [name, f] of [['load', () => load()], ['refreshStatus', () => refreshStatus()], ['tick', () => tick()]]) {
      for (let i = 0; i < 5; i++) await f();
      const t0 = performance.now();
      for (let i = 0; i < n; i++) await f();
      out[name] = (performance.now() - t0) / n;
    }
    window.__immediate = false;
    return out;
  }, 200);
  console.log(`  one poll back to back, 200 times: ${Object.entries(perPoll).map(([k, v]) => `${k} ${v.toFixed(3)} ms`).join(', ')}`);

  // Full renders: a fresh state each time (a changed key), with the layout.
  await page.evaluate((st) => { window.__benchState = st; }, state);
  const samples = await page.evaluate((n) => {
    const out = [];
    for (let i = 0; i < n; i++) {
      const st = JSON.parse(JSON.stringify(window.__benchState));
      st.computer.name = 'bench ' + i;
      const t0 = performance.now();
      render(st, stateKey(st));
      void document.body.offsetHeight;
      out.push(performance.now() - t0);
    }
    return out;
  }, renders);
  samples.sort((a, b) => a - b);
  const median = samples[Math.floor(samples.length / 2)];
  console.log(`full render of 50 documents and 20 printers, with layout, ${samples.length} runs: median ${median.toFixed(1)} ms, min ${samples[0].toFixed(1)} ms, max ${samples.at(-1).toFixed(1)} ms`);
} finally {
  await browser.close();
}
