// The Windows settings window under Wine, end to end: velpadro-agent.exe
// runs as a console agent against the hub simulator and a private cupsd
// (which Wine's spooler lists), and `velpadro-agent.exe settings` serves the
// page and opens it with ShellExecuteW, which Wine hands to xdg-open on the
// Linux side: a fake xdg-open records the address, and Debian's Chromium
// drives the page there, told through the DevTools protocol that it runs on
// Windows, so that the page speaks its Windows words. Run by
// scripts/build-windows --test (ctest in the Windows build), which boots the
// Wine prefix. Every wait is for an event (a file, a process's end, the
// page's state); none sleeps.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch, chainOf, card, openAsWindows, streamOpen as openStream } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../..');
const agentExe = process.env.VELPADRO_AGENT_EXE || '';
const launcherExe = process.env.VELPADRO_LAUNCHER_EXE || '';
const cupsScript = path.join(repo, 'scripts/cups-test-server');
const simScript = path.join(repo, 'tools/hubsim/velpadro-hubsim');
const TOKEN = 'page-wine-token-8f2e61a0c4d7b935';
const LIMIT = 90000; // upper bound of every wait below; none of them sleeps

const skip = process.getuid() !== 0 ? 'the private cupsd needs root'
  : !fs.existsSync(agentExe) ? 'no Windows agent at ' + agentExe
  : !fs.existsSync(launcherExe) ? 'no console launcher at ' + launcherExe
  : !process.env.WINEPREFIX ? 'no WINEPREFIX: run through scripts/build-windows --test' : false;

// The Wine (Z: drive) form of a Linux path.
const win = (p) => 'Z:' + p.replaceAll('/', '\\');

// Resolves with the contents of `file` once it exists and `ready` accepts
// them, told by the file system.
function fileHolds(file, ready = (s) => s !== '') {
  const dir = path.dirname(file);
  return new Promise((resolve, reject) => {
    const look = () => {
      let text;
      try { text = fs.readFileSync(file, 'utf8'); } catch { return false; }
      if (!ready(text)) return false;
      clearTimeout(timer); watcher.close(); resolve(text);
      return true;
    };
    const watcher = fs.watch(dir, look);
    const timer = setTimeout(() => { watcher.close(); reject(new Error('nothing right in ' + file)); }, LIMIT);
    look();
  });
}

// Resolves with a process's exit code.
function exited(child) {
  if (child.exitCode !== null) return Promise.resolve(child.exitCode);
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the process did not end')), LIMIT);
    child.once('exit', (code) => { clearTimeout(timer); resolve(code); });
  });
}

describe('the settings window under Wine', { skip }, () => {
  let root, cupsDir, sim, simInfo, agent, stopFile, env, opened, browser, context, page, settings;
  const config = () => path.join(root, 'home', 'agent.json');

  async function simCall(method, p, query) {
    const url = new URL(simInfo.controlUrl + p);
    for (const [k, v] of Object.entries(query || {})) url.searchParams.set(k, String(v));
    const r = await fetch(url, { method, headers: { Authorization: 'Bearer ' + simInfo.controlToken } });
    return [r.status, await r.json()];
  }
  async function simWait(filters, since = 0) {
    const [status, body] = await simCall('GET', '/wait', { ...filters, since, count: 1, timeout: LIMIT / 1000 });
    assert.equal(status, 200, 'the hub simulator saw no ' + JSON.stringify(filters));
    return body.events[0];
  }
  const simLast = async () => (await simCall('GET', '/events', { since: 0 }))[1].last;

  // `velpadro-agent.exe settings ...` under Wine, its output in a file.
  function settingsRun(args, extraEnv = {}) {
    const log = fs.openSync(path.join(root, 'settings.log'), 'a');
    return spawn('wine', [agentExe, 'settings', '-config', win(config()), ...args],
      { env: { ...env, ...extraEnv }, stdio: ['ignore', log, log] });
  }

  // The next address the fake xdg-open records (the file's n-th line).
  const nthOpened = (n) => fileHolds(opened, (s) => s.split('\n').filter(Boolean).length >= n)
    .then((s) => s.split('\n').filter(Boolean)[n - 1]);

  // A page in Chromium at `url`, with navigator.platform "Win32".
  async function openPage(url) {
    ({ context, page } = await openAsWindows(browser, url, { limit: LIMIT }));
  }
  const streamOpen = () => openStream(page);

  before(async () => {
    root = fs.mkdtempSync(path.join(os.tmpdir(), 'vp-page-wine-'));
    fs.chmodSync(root, 0o755); // the mock backend (user lp) writes below it
    cupsDir = path.join(root, 'cups');
    const cupsServer = execFileSync(cupsScript, ['start', cupsDir], { encoding: 'utf8' }).trim().split('\n').at(-1);

    const simLog = fs.openSync(path.join(root, 'sim.log'), 'a');
    sim = spawn('/usr/bin/python3', [simScript, '--ready-file', path.join(root, 'sim-ready.json'), '--port', '0', '--token', TOKEN],
      { detached: true, stdio: ['ignore', simLog, simLog] });
    simInfo = JSON.parse(await fileHolds(path.join(root, 'sim-ready.json'), (s) => s.trim().endsWith('}')));

    // The fake browser opener: records each address it is given.
    const bin = path.join(root, 'bin');
    fs.mkdirSync(bin);
    opened = path.join(root, 'opened.txt');
    fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });

    fs.mkdirSync(path.join(root, 'home'));
    // A stand-in for the print program: the window only checks that it is there.
    fs.writeFileSync(path.join(root, 'SumatraPDF.exe'), 'MZ');
    fs.writeFileSync(config(), JSON.stringify({ serverUrl: simInfo.url, token: TOKEN, sumatraPath: win(path.join(root, 'SumatraPDF.exe')) }));
    env = { ...process.env, CUPS_SERVER: cupsServer, WINEDEBUG: '-all', PATH: bin + ':' + process.env.PATH };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;

    stopFile = path.join(root, 'stop-agent');
    const terminal = path.join(root, 'agent-console.log');
    agent = spawn('wine', [launcherExe, 'out', win(terminal), win(stopFile), agentExe, '-config', win(config())],
      { env, stdio: 'ignore' });
    await simWait({ type: 'connect', status: 101 });

    browser = await launch();
  });

  after(async () => {
    await browser?.close();
    if (settings && settings.exitCode === null) settings.kill('SIGKILL');
    if (agent) {
      fs.writeFileSync(stopFile, ''); // the launcher sends Ctrl+C
      await exited(agent).catch(() => agent.kill('SIGKILL'));
    }
    if (sim) { try { process.kill(-sim.pid, 'SIGTERM'); } catch {} }
    if (cupsDir) { try { execFileSync(cupsScript, ['stop', cupsDir]); } catch {} }
    if (root && !process.env.VELPADRO_E2E_KEEP) fs.rmSync(root, { recursive: true, force: true });
  });

  test('settings opens the page through the default browser, with the Windows words', async () => {
    settings = settingsRun([]);
    const url = await nthOpened(1);
    assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}\/$/);
    await openPage(url);
    await page.locator('#docs section.doc').nth(2).waitFor();
    assert.deepEqual(await page.locator('#docs .f-name').allInnerTexts(), ['Packing slip', 'Shipping label', 'Invoice']);
    // Wine's spooler lists the private cupsd's printers, Mock the default.
    const printers = await card(page, 'Packing slip').locator('select[data-field="printer"] option').allInnerTexts();
    assert.deepEqual(printers, ['Select a printer', "This computer's default printer (Mock)", 'Labels', 'Mock']);
    await page.waitForFunction(() => document.querySelector('#chain .node[data-node="cloud"]')?.dataset.state === 'ok');
    const chain = await chainOf(page);
    assert.match(chain.label, /Windows print queue/);
    assert.doesNotMatch(chain.label, /CUPS/);
    assert.match(await page.locator('#version').innerText(), /^Window \d+\.\d+\.\d+.*, service \d+\.\d+\.\d+.*, protocol 1$/);
    // The launch code was spent by this browser: another one gets nothing.
    const again = await fetch(url);
    assert.equal(again.status, 404);
  });

  test('a second settings launch hands its tab to the open page and ends', async () => {
    const second = settingsRun(['-tab', 'queue']);
    assert.equal(await exited(second), 0);
    await page.waitForFunction(() => document.getElementById('tabQueue').getAttribute('aria-selected') === 'true');
    assert.equal(await page.locator('#panelQueue').isVisible(), true);
    const third = settingsRun(['-tab', 'general']);
    assert.equal(await exited(third), 0);
    await page.waitForFunction(() => document.getElementById('tabGeneral').getAttribute('aria-selected') === 'true');
    // Both went to the open page: no browser was opened again.
    assert.equal(fs.readFileSync(opened, 'utf8').split('\n').filter(Boolean).length, 1);
    await page.click('#tabDocuments');
  });

  test('a printer and paper chosen on the page are saved in the app', async () => {
    const c = card(page, 'Shipping label');
    await c.locator('select[data-field="printer"]').selectOption('Labels');
    const papers = await c.locator('select[data-field="paper"] option').allInnerTexts();
    assert.ok(papers.length > 1, 'papers of Labels: ' + papers.join(', '));
    await c.locator('select[data-field="paper"]').selectOption({ index: 1 });
    await c.locator('input[data-field="copies"]').fill('2');
    const since = await simLast();
    await page.click('#saveAll');
    const ev = await simWait({ type: 'printer', dir: 'api' }, since);
    assert.equal(ev.message.document, 'shipping-label');
    assert.equal(ev.message.printer.printerName, 'Labels');
    assert.equal(ev.message.printer.copies, 2);
    await c.locator('.f-badge', { hasText: 'Auto prints' }).waitFor();
    const shots = process.env.VELPADRO_PAGE_SHOTS;
    if (shots) {
      fs.mkdirSync(shots, { recursive: true });
      await page.screenshot({ path: path.join(shots, 'wine-documents.png'), fullPage: true });
      await page.click('#tabGeneral');
      await page.screenshot({ path: path.join(shots, 'wine-general.png'), fullPage: true });
      await page.click('#tabDocuments');
    }
  });

  test('closing the page ends the settings process; the next launch opens a fresh page', async () => {
    await streamOpen();
    await context.close();
    assert.equal(await exited(settings), 0);
    settings = settingsRun(['-tab', 'general']);
    const url = await nthOpened(2);
    assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}\/$/);
    await openPage(url);
    await page.waitForFunction(() => document.getElementById('tabGeneral').getAttribute('aria-selected') === 'true');
    // Closed before its stream opened, the page would count as never come
    // (the process then waits for it longer).
    await streamOpen();
    await context.close();
    assert.equal(await exited(settings), 0);
  });

  test('an outdated window gives way to a window of the new program, on the same tab', async () => {
    settings = settingsRun([]);
    const old = await nthOpened(3);
    await openPage(old);
    await page.locator('#docs section.doc').nth(2).waitFor();
    // What the page asks after a status read that names a newer service.
    assert.equal(await page.evaluate(() => window.velpadro.call('RestartIfOutdated', '99.0.0', 'queue')), true);
    assert.equal(await exited(settings), 0);
    await context.close();
    const fresh = await nthOpened(4);
    assert.notEqual(new URL(fresh).port, new URL(old).port);
    await openPage(fresh);
    await page.waitForFunction(() => document.getElementById('tabQueue').getAttribute('aria-selected') === 'true');
    // The relaunched window never relaunches itself again.
    assert.equal(await page.evaluate(() => window.velpadro.call('RestartIfOutdated', '99.0.0', 'queue')), false);
    await streamOpen();
    await context.close();
    // That process is not this test's child: it is gone when its port is.
    for (;;) {
      try { await fetch(fresh); } catch { break; }
      await new Promise((resolve) => setImmediate(resolve));
    }
  });

  test('without the print program the Windows dialog is shown and settings ends with 1', async () => {
    const dialogs = path.join(root, 'dialogs.txt');
    const broken = path.join(root, 'broken.json');
    fs.writeFileSync(broken, JSON.stringify({ serverUrl: simInfo.url, token: TOKEN, sumatraPath: win(path.join(root, 'nowhere', 'SumatraPDF.exe')) }));
    const log = fs.openSync(path.join(root, 'settings.log'), 'a');
    const run = spawn('wine', [agentExe, 'settings', '-config', win(broken)],
      { env: { ...env, VELPADRO_DIALOG_FILE: win(dialogs) }, stdio: ['ignore', log, log] });
    assert.equal(await exited(run), 1);
    assert.equal(fs.readFileSync(dialogs, 'utf8'),
      'Velpadro printer settings\nThe printer settings can\'t open: a part Velpadro needs to print (SumatraPDF) is missing on this computer. Install Velpadro again on this computer.\n');
  });
});
