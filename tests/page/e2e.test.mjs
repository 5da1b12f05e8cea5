// The settings page end to end: `velpadro-agent settings -browser` with the
// real backend, a connected agent, the hub simulator and a private cupsd, in
// Debian's chromium. Every process is started here, in a folder of its own,
// and stopped at the end whatever happens.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { launch, chainOf, card } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = process.env.VELPADRO_SOURCE_DIR || path.resolve(here, '../..');
const agentExe = process.env.VELPADRO_AGENT || path.join(repo, 'build/src/app/velpadro-agent');
const cupsScript = path.join(repo, 'scripts/cups-test-server');
const simScript = path.join(repo, 'tools/hubsim/velpadro-hubsim');
const TOKEN = 'page-e2e-token-5d0c8a71e94b2f36';
const LIMIT = 60000; // upper bound of every wait below; none of them sleeps

const skip = process.getuid() !== 0 ? 'the private cupsd needs root' : !fs.existsSync(agentExe) ? 'no agent executable at ' + agentExe : false;

// Resolves once `file` exists in `dir`, told by the file system.
function fileAppears(dir, file) {
  return new Promise((resolve, reject) => {
    const watcher = fs.watch(dir, () => {
      if (fs.existsSync(path.join(dir, file))) done();
    });
    const timer = setTimeout(() => { watcher.close(); reject(new Error('no ' + file + ' in ' + dir)); }, LIMIT);
    function done() { clearTimeout(timer); watcher.close(); resolve(); }
    if (fs.existsSync(path.join(dir, file))) done();
  });
}

function startGroup(cmd, args, opts, logPath) {
  const log = fs.openSync(logPath, 'a');
  const child = spawn(cmd, args, { ...opts, detached: true, stdio: ['ignore', opts.pipe ? 'pipe' : log, log] });
  child.logPath = logPath;
  return child;
}

function stopGroup(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const kill = setTimeout(() => { try { process.kill(-child.pid, 'SIGKILL'); } catch {} }, 20000);
    child.once('exit', () => { clearTimeout(kill); resolve(); });
    try { process.kill(-child.pid, 'SIGTERM'); } catch { resolve(); }
  });
}

describe('settings page end to end', { skip }, () => {
  let root, cupsDir, cupsServer, sim, simInfo, agent, settings, browser, page;
  const env = {};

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

  before(async () => {
    root = fs.mkdtempSync(path.join(os.tmpdir(), 'vp-page-e2e-'));
    fs.chmodSync(root, 0o755); // the mock backend (user lp) writes below it
    cupsDir = path.join(root, 'cups');
    cupsServer = execFileSync(cupsScript, ['start', cupsDir], { encoding: 'utf8' }).trim().split('\n').at(-1);

    sim = startGroup('/usr/bin/python3', [simScript, '--ready-file', path.join(root, 'sim-ready.json'), '--port', '0', '--token', TOKEN], {}, path.join(root, 'sim.log'));
    await fileAppears(root, 'sim-ready.json');
    simInfo = JSON.parse(fs.readFileSync(path.join(root, 'sim-ready.json'), 'utf8'));

    const home = path.join(root, 'home');
    fs.mkdirSync(home);
    fs.mkdirSync(path.join(root, 'tmp'));
    fs.writeFileSync(path.join(home, 'agent.json'), JSON.stringify({ serverUrl: simInfo.url, token: TOKEN }), { mode: 0o600 });
    Object.assign(env, process.env, {
      VELPADRO_HOME: home, VELPADRO_RUNTIME_DIR: path.join(root, 'run'), TMPDIR: path.join(root, 'tmp'),
      CUPS_SERVER: cupsServer, LANG: 'C.UTF-8', LANGUAGE: '', LC_ALL: '', LC_MESSAGES: '', DISPLAY: '', WAYLAND_DISPLAY: '',
    });
    delete env.NOTIFY_SOCKET;
    delete env.DBUS_SESSION_BUS_ADDRESS;
    agent = startGroup(agentExe, [], { env }, path.join(root, 'agent.log'));
    await simWait({ type: 'connect', status: 101 });

    // The browser mode, on a session bus of its own so that no other
    // settings window on this machine takes the launch over.
    settings = startGroup('dbus-run-session', ['--', agentExe, 'settings', '-browser'], { env, pipe: true }, path.join(root, 'settings.log'));
    const url = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('the settings command printed no address')), LIMIT);
      settings.once('exit', (code) => reject(new Error('the settings command ended with ' + code)));
      readline.createInterface({ input: settings.stdout }).on('line', (line) => {
        const m = /^Settings page: (http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]+\/)$/.exec(line);
        if (m) { clearTimeout(timer); resolve(m[1]); }
      });
    });
    browser = await launch();
    page = await browser.newPage({ viewport: { width: 760, height: 720 } });
    page.setDefaultTimeout(LIMIT);
    await page.goto(url);
  });

  after(async () => {
    await browser?.close();
    await stopGroup(settings);
    await stopGroup(agent);
    await stopGroup(sim);
    if (cupsDir) { try { execFileSync(cupsScript, ['stop', cupsDir]); } catch {} }
    if (root && !process.env.VELPADRO_E2E_KEEP) fs.rmSync(root, { recursive: true, force: true });
  });

  test('the page loads the documents of the app and the printers of the print server, connected', async () => {
    await page.locator('#docs section.doc').nth(2).waitFor();
    assert.deepEqual(await page.locator('#docs .f-name').allInnerTexts(), ['Packing slip', 'Shipping label', 'Invoice']);
    const printers = await card(page, 'Packing slip').locator('select[data-field="printer"] option').allInnerTexts();
    assert.deepEqual(printers, ['Select a printer', "This computer's default printer (Mock)", 'Labels', 'Mock']);
    await page.waitForFunction(() => document.querySelector('#chain .node[data-node="cloud"]')?.dataset.state === 'ok');
    const chain = await chainOf(page);
    assert.deepEqual([chain.nodes.internet, chain.nodes.service, chain.nodes.windows], ['ok', 'ok', 'ok']);
    assert.match(await page.locator('#version').innerText(), /^Window \d+\.\d+\.\d+.*, service \d+\.\d+\.\d+.*, protocol 1$/);
  });

  test('choosing a printer and a paper and saving sends the settings to the app', async () => {
    const c = card(page, 'Shipping label');
    await c.locator('select[data-field="printer"]').selectOption('Labels');
    const papers = await c.locator('select[data-field="paper"] option').allInnerTexts();
    assert.ok(papers.includes('4 × 6 in'), 'papers of Labels: ' + papers.join(', '));
    await c.locator('select[data-field="paper"]').selectOption({ label: '4 × 6 in' });
    await c.locator('select[data-field="tray"]').selectOption({ index: 2 });
    const tray = await c.locator('select[data-field="tray"]').inputValue();
    await c.locator('input[data-field="copies"]').fill('2');
    const since = await simLast();
    await page.click('#saveAll');
    const ev = await simWait({ type: 'printer', dir: 'api' }, since);
    assert.equal(ev.message.document, 'shipping-label');
    assert.equal(ev.message.printer.printerName, 'Labels');
    assert.equal(ev.message.printer.copies, 2);
    assert.equal(ev.message.printer.tray, tray);
    assert.equal(ev.message.printer.paperSize, ev.message.printer.paperSize.trim());
    assert.ok(ev.message.printer.paperWidth > 0 && ev.message.printer.paperHeight > 0);
    // The card now prints automatically, so it folds; its message is inside.
    await c.locator('.f-badge', { hasText: 'Auto prints' }).waitFor();
    assert.equal(await c.locator('.f-fold').getAttribute('aria-expanded'), 'false');
    assert.equal(await c.locator('.f-msg').textContent(), 'Saved. Shipping label now prints on this computer.');
    assert.equal(await page.locator('#savebar').isVisible(), false);
  });

  test('a test page goes from the app through the backend to the print server', async () => {
    const c = card(page, 'Shipping label');
    const out = path.join(cupsDir, 'out', 'Labels');
    const before = fs.existsSync(out) ? fs.readdirSync(out).filter((n) => n.endsWith('.txt')).length : 0;
    await c.locator('.f-fold').click();
    const since = await simLast();
    await c.locator('.f-test').click();
    const ev = await simWait({ type: 'test-print', dir: 'api' }, since);
    assert.equal(ev.message.document, 'shipping-label');
    await c.locator('.f-msg', { hasText: 'Test page sent to the printer. Check the printout.' }).waitFor();
    // The mock backend writes job-N.pdf and then its record job-N.txt.
    await new Promise((resolve, reject) => {
      fs.mkdirSync(out, { recursive: true });
      const count = () => fs.readdirSync(out).filter((n) => n.endsWith('.txt')).length;
      const timer = setTimeout(() => { w.close(); reject(new Error('no job reached the Labels backend')); }, LIMIT);
      const w = fs.watch(out, () => { if (count() > before) { clearTimeout(timer); w.close(); resolve(); } });
      if (count() > before) { clearTimeout(timer); w.close(); resolve(); }
    });
    const record = fs.readdirSync(out).filter((n) => n.endsWith('.txt')).sort().at(-1);
    const text = fs.readFileSync(path.join(out, record), 'utf8');
    assert.match(text, /title=.*Shipping label/);
    // For a person to look at: VELPADRO_PAGE_SHOTS=folder keeps a picture.
    if (process.env.VELPADRO_PAGE_SHOTS) await page.screenshot({ path: path.join(process.env.VELPADRO_PAGE_SHOTS, 'e2e.png'), fullPage: true });
  });
});
