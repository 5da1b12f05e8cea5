// The settings page alone, in Chromium, with a scripted window.velpadro.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openPage, setAnswers, calls, clearCalls, pageErrors, text, visible, attr, chainOf, card } from './harness.mjs';
import * as fx from './fixtures.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

const open = (answers, opts) => openPage(browser, answers, opts);
const lastArgs = async (page, method) => (await calls(page, method)).at(-1)?.args;

describe('language', () => {
  test('English until Load answers, on the StartTab tab; French everywhere once Load says fr', async () => {
    const page = await open(fx.answers({ StartTab: { ok: 'queue' }, Load: { hold: true } }));
    assert.equal(await attr(page, 'html', 'lang'), 'en');
    assert.equal(await text(page, 'h1'), 'Printer settings');
    assert.equal(await attr(page, '#tabQueue', 'aria-selected'), 'true');
    assert.equal(await visible(page, '#panelDocuments'), false);
    await page.evaluate((st) => window.__fake.release('Load', { ok: st }), fx.state({ lang: 'fr' }));
    assert.equal(await attr(page, 'html', 'lang'), 'fr');
    assert.equal(await text(page, 'h1'), "Paramètres d'impression");
    assert.equal(await text(page, '#tabQueue'), "File d'impression");
    assert.equal(await text(page, '#chain .node[data-node="printer"] .nodelabel'), 'Imprimante');
    assert.match(await text(page, '#version'), /^Fenêtre 0\.1\.0, service 0\.1\.0, protocole 1$/);
    // A French document name, and the French count with its number.
    assert.equal(await text(page, '#docs .f-name >> nth=0'), "Étiquette d'expédition");
    assert.equal(await text(page, '#checksSummary'), '1 à corriger');
  });

  test('lookup falls back to English, then to the key; a placeholder without a value stays', async () => {
    const page = await open(fx.answers({ Load: { ok: fx.state({ lang: 'fr' }) } }));
    const got = await page.evaluate(() => {
      delete TABLES.fr['queue.unknown'];
      return [t('queue.unknown'), t('no.such.key'), t('check.toFix', { count: 3 }), t('status.version', { window: '1' })];
    });
    assert.deepEqual(got, ['Unknown order', 'no.such.key', '3 à corriger', 'Fenêtre 1, service {service}, protocole {protocol}']);
  });

  test('the wording of the platform: Linux by default, Windows when the platform says so', async () => {
    for (const [platform, cups, lang] of [[undefined, 'Printing system (CUPS)', 'en'], ['Win32', 'Windows print queue', 'en'], [undefined, "Système d'impression (CUPS)", 'fr'], ['Win32', "File d'impression Windows", 'fr']]) {
      const page = await open(fx.answers({ Load: { ok: fx.state({ lang }) } }), { platform });
      await page.clock.runFor(250);
      assert.equal(await text(page, '#chain .node[data-node="windows"] .nodelabel'), cups);
      await page.context().close();
    }
  });
});

describe('document cards', () => {
  test('a document to set up comes first and open, with nothing chosen and no save bar until a printer is chosen', async () => {
    const page = await open(fx.answers());
    const first = page.locator('#docs section.doc').first();
    assert.equal(await first.locator('.f-name').innerText(), 'Shipping label');
    assert.equal(await first.locator('.f-fold').getAttribute('aria-expanded'), 'true');
    assert.equal(await first.locator('.f-badge').innerText(), 'Printer to set up');
    assert.equal(await first.evaluate((n) => n.classList.contains('todo')), true);
    const printer = first.locator('select[data-field="printer"]');
    assert.equal(await printer.evaluate((s) => s.selectedOptions[0].textContent), 'Select a printer');
    assert.equal(await first.locator('.f-test').isDisabled(), true);
    assert.equal(await text(page, '#toSetUp'), '1');
    // The configured card is folded, since it prints.
    assert.equal(await card(page, 'Packing slip').locator('.f-body').isVisible(), false);

    await first.locator('input[data-field="copies"]').fill('3');
    await first.locator('select[data-field="duplex"]').selectOption('simplex');
    assert.equal(await visible(page, '#savebar'), false);

    await printer.selectOption('Label Printer');
    assert.equal(await visible(page, '#savebar'), true);
    assert.equal(await printer.locator('option[value="__velpadro_none__"]').count(), 0);
    assert.equal(await first.locator('.f-test').isDisabled(), false);
    const paper = first.locator('select[data-field="paper"]');
    assert.deepEqual(await paper.evaluate((s) => [...s.options].map((o) => o.textContent)), ['Choose a paper size', '4x6', 'Lettre US (215,9 x 279,4 mm)']);
    assert.equal(await paper.evaluate((s) => s.selectedOptions[0].textContent), 'Choose a paper size');
  });

  test("the computer's default printer lists its trays and papers and saves an empty printer name", async () => {
    const page = await open(fx.answers({ Save: { ok: { ...fx.label, state: 'on', configured: true } } }));
    const c = card(page, 'Shipping label');
    await c.locator('select[data-field="printer"]').selectOption('');
    assert.equal(await c.locator('select[data-field="printer"]').evaluate((s) => s.selectedOptions[0].textContent), "This computer's default printer (Office Laser)");
    assert.deepEqual(await c.locator('select[data-field="tray"]').evaluate((s) => [...s.options].map((o) => o.textContent)), ['Printer default', 'Tray 1', 'Tray 2', 'Manual feed', 'Upper']);
    await c.locator('select[data-field="paper"]').selectOption({ label: 'Letter (215.9 × 279.4 mm)' });
    await page.click('#saveAll');
    assert.deepEqual(await lastArgs(page, 'Save'), ['doc-label', fx.settings({ paperSize: 'Letter', paperWidth: 2159, paperHeight: 2794 })]);
    assert.equal(await c.locator('.f-msg').innerText(), 'Saved. Shipping label now prints on this computer.');
    assert.equal(await c.locator('.f-badge').innerText(), 'Auto prints');
    assert.equal(await visible(page, '#toSetUp'), false);
  });

  test('a saved printer that is gone stays selected as not installed, and the checks and chain say so', async () => {
    const gone = { ...fx.slip, printer: { ...fx.slip.printer, printerName: 'Old Printer' } };
    const page = await open(fx.answers({ Load: { ok: fx.state({ documents: [gone] }) } }));
    await page.clock.runFor(5000);
    const sel = card(page, 'Packing slip').locator('select[data-field="printer"]');
    assert.equal(await sel.evaluate((s) => s.selectedOptions[0].textContent), 'Old Printer (not installed)');
    assert.match(await text(page, '#checkList'), /Packing slip: the printer Old Printer isn't installed on this computer anymore/);
    const chain = await chainOf(page);
    assert.equal(chain.nodes.printer, 'ko');
    assert.equal(chain.links[3], 'ko');
  });

  test("a card folded or opened by hand stays so across redraws until the document's state changes", async () => {
    const page = await open(fx.answers());
    const redraw = async (slip) => {
      await setAnswers(page, { Load: { ok: fx.state({ documents: [slip, fx.label] }) } });
      await page.clock.runFor(5000);
    };
    const isOpen = () => card(page, 'Packing slip').locator('.f-fold').getAttribute('aria-expanded');
    assert.equal(await isOpen(), 'false');
    await card(page, 'Packing slip').locator('.f-fold').click();
    await redraw({ ...fx.slip, paperSize: null }); // a changed key: the cards are drawn anew
    assert.equal(await isOpen(), 'true');
    await redraw({ ...fx.slip, state: 'off' });
    assert.equal(await isOpen(), 'true');
    await redraw(fx.slip); // back to "on": the old choice no longer holds
    assert.equal(await isOpen(), 'false');
  });

  test('paper entries show a size only when the name lacks one; the saved paper is selected', async () => {
    const page = await open(fx.answers());
    const options = await page.evaluate(() => {
      const sel = document.createElement('select');
      page.printers = [{ name: 'P', default: false, papers: [
        { name: 'A4', width: 2100, height: 2970 }, { name: 'Letter', width: 2159, height: 2794 },
        { name: 'Lettre US (215,9 x 279,4 mm)', width: 2159, height: 2794 }, { name: '4 × 6', width: 1016, height: 1524 },
        { name: 'Env 10', width: 1048, height: 2413 } ] }];
      fillPapers(sel, 'P', { name: 'Letter', width: 2159, height: 2794 });
      return { labels: [...sel.options].map((o) => o.textContent), selected: sel.selectedOptions[0].textContent };
    });
    assert.deepEqual(options.labels, ['Choose a paper size', 'A4 (210 × 297 mm)', 'Letter (215.9 × 279.4 mm)',
      'Lettre US (215,9 x 279,4 mm)', '4 × 6', 'Env 10 (104.8 × 241.3 mm)']);
    assert.equal(options.selected, 'Letter (215.9 × 279.4 mm)');
    // The configured card shows its saved paper and tray.
    const c = card(page, 'Packing slip');
    assert.equal(await c.locator('select[data-field="paper"]').evaluate((s) => s.selectedOptions[0].textContent), 'A4 (210 × 297 mm)');
    assert.equal(await c.locator('select[data-field="tray"]').inputValue(), 'tray-2');
  });

  test('copies are held between 1 and 20, an empty or unreadable field gives 1', async () => {
    const page = await open(fx.answers({ Save: { ok: fx.slip } }));
    const c = card(page, 'Packing slip');
    await c.locator('.f-fold').click();
    // Each row also changes two-sided, so that the card is dirty whatever the copies.
    for (const [typed, sent, duplex] of [['', 1, 'simplex'], ['0', 1, 'duplexshort'], ['35', 20, 'simplex'], ['7', 7, 'duplexshort'], ['-4', 1, 'simplex'], ['2.9', 2, 'duplexshort']]) {
      await c.locator('input[data-field="copies"]').fill(typed);
      await c.locator('select[data-field="duplex"]').selectOption(duplex);
      await page.click('#saveAll');
      assert.equal((await lastArgs(page, 'Save'))[1].copies, sent, `copies ${JSON.stringify(typed)}`);
    }
  });
});

describe('saving', () => {
  test('unsaved edits survive the 5-second reload; after Save the messages stay and the answer is the new reference', async () => {
    const page = await open(fx.answers({ Save: { ok: fx.slip } }));
    const c = card(page, 'Packing slip');
    await c.locator('.f-fold').click();
    await c.locator('input[data-field="copies"]').fill('5');
    // The app changes meanwhile; the poll must not redraw over the edit.
    const changed = fx.state({ documents: [{ ...fx.slip, name: { en: 'Slip renamed' } }, fx.label] });
    await setAnswers(page, { Load: { ok: changed } });
    await clearCalls(page);
    await page.clock.runFor(10000);
    assert.equal((await calls(page, 'Load')).length, 0);
    assert.equal(await c.locator('input[data-field="copies"]').inputValue(), '5');

    await page.click('#saveAll');
    assert.equal(await visible(page, '#savebar'), false);
    assert.equal((await calls(page, 'Load')).length, 1);
    assert.equal(await c.locator('.f-msg').innerText(), 'Saved. Packing slip now prints on this computer.');
    await page.clock.runFor(10000);
    // The answer of the Load after Save is the reference: nothing is redrawn.
    assert.equal(await c.locator('.f-msg').innerText(), 'Saved. Packing slip now prints on this computer.');
    assert.equal(await page.locator('.f-name', { hasText: 'Slip renamed' }).count(), 0);
  });

  test('an edit made while a Load is under way, or an open choice list, is not redrawn over', async () => {
    const page = await open(fx.answers());
    const c = card(page, 'Packing slip');
    await c.locator('.f-fold').click();
    const changed = fx.state({ documents: [{ ...fx.slip, printer: { ...fx.slip.printer, copies: 9 } }, fx.label] });
    await setAnswers(page, { Load: { hold: true } });
    await page.clock.runFor(5000); // the poll asks, the answer waits
    await c.locator('input[data-field="copies"]').fill('4');
    await page.evaluate((st) => window.__fake.release('Load', { ok: st }), changed);
    assert.equal(await c.locator('input[data-field="copies"]').inputValue(), '4');
    // A focused choice list holds the redraw too, even with nothing changed.
    await page.click('#discard');
    await c.locator('select[data-field="color"]').focus();
    await setAnswers(page, { Load: { ok: changed } });
    await page.clock.runFor(5000);
    assert.equal(await c.locator('input[data-field="copies"]').inputValue(), '2');
    await page.locator('h1').click();
    await page.clock.runFor(5000);
    assert.equal(await card(page, 'Packing slip').locator('input[data-field="copies"]').inputValue(), '9');
  });

  test('with two dirty cards and the first failing, the second is saved and the first keeps its error and stays dirty', async () => {
    const inv = { ...fx.invoice, state: 'off' };
    const page = await open(fx.answers({
      Load: { ok: fx.state({ documents: [fx.slip, inv] }) },
      Save: { byArg: { 'doc-slip': { err: 'document_not_assigned' }, 'doc-invoice': { ok: inv } } },
    }));
    for (const name of ['Packing slip', 'Invoice']) {
      const c = card(page, name);
      if (!(await c.locator('.f-body').isVisible())) await c.locator('.f-fold').click();
      await c.locator('select[data-field="orientation"]').selectOption('landscape');
    }
    await page.click('#saveAll');
    assert.deepEqual((await calls(page, 'Save')).map((x) => x.args[0]), ['doc-slip', 'doc-invoice']);
    assert.match(await card(page, 'Packing slip').locator('.f-msg').innerText(), /^This document no longer prints on this computer/);
    assert.equal(await card(page, 'Packing slip').locator('.f-msg').getAttribute('class'), 'msg f-msg err');
    assert.equal(await card(page, 'Invoice').locator('.f-msg').innerText(), 'Saved. Invoice now prints on this computer.');
    assert.equal(await visible(page, '#savebar'), true);
    // Discard puts the failing card back to what was saved.
    await page.click('#discard');
    assert.equal(await card(page, 'Packing slip').locator('select[data-field="orientation"]').inputValue(), '');
    assert.equal(await visible(page, '#savebar'), false);
  });

  test('renaming the computer: an empty name goes back to the host name; a refused name shows its text', async () => {
    const page = await open(fx.answers({ RenameComputer: { ok: { name: 'Packing table', hostname: 'front-desk', nameOverridden: true } } }));
    await page.click('#tabGeneral');
    assert.equal(await page.locator('#computerName').inputValue(), '');
    assert.equal(await attr(page, '#computerName', 'placeholder'), 'front-desk');
    assert.match(await text(page, '#computerHelp'), /\(front-desk\)\.$/);
    await page.fill('#computerName', '  Packing table ');
    await page.click('#saveAll');
    assert.deepEqual(await lastArgs(page, 'RenameComputer'), ['Packing table']);
    assert.equal(await text(page, '#computerMsg'), 'Saved. This computer is now named Packing table in your Shopify admin.');
    await setAnswers(page, { RenameComputer: { err: 'invalid_name' } });
    await page.fill('#computerName', 'x'.repeat(60));
    await page.click('#saveAll');
    assert.equal(await text(page, '#computerMsg'), 'Use a name of 60 characters or fewer, without special characters.');
    assert.equal(await visible(page, '#savebar'), true);
  });
});

describe('test print and error texts', () => {
  test('the message says whether something is left to save; a failure shows its text', async () => {
    const page = await open(fx.answers({ TestPrint: { ok: null } }));
    const c = card(page, 'Packing slip');
    await c.locator('.f-fold').click();
    await c.locator('.f-test').click();
    assert.equal(await c.locator('.f-msg').innerText(), 'Test page sent to the printer. Check the printout.');
    assert.deepEqual(await lastArgs(page, 'TestPrint'), ['doc-slip', 'Packing slip', fx.slip.printer]);
    await c.locator('select[data-field="scale"]').selectOption('fit');
    await c.locator('.f-test').click();
    assert.equal(await c.locator('.f-msg').innerText(), 'Test page sent to the printer. Check the printout, then save.');
    await setAnswers(page, { TestPrint: { err: 'template_error:12' } });
    await c.locator('.f-test').click();
    assert.match(await c.locator('.f-msg').innerText(), /line 12 of this document's template has an error/);
    assert.equal(await c.locator('.f-test').isDisabled(), false);
  });

  test('error texts with and without a line, and for an unknown code', async () => {
    const page = await open(fx.answers());
    const cases = [
      ['template_error:12', "The test page wasn't created: line 12 of this document's template has an error. In your Shopify admin, open Velpadro > Documents, fix that line, then try again."],
      ['template_error', "The test page wasn't created: this document's template has an error. In your Shopify admin, open Velpadro > Documents, fix the template, then try again."],
      [' pair_code_expired ', 'This pairing code has expired: codes work for 10 minutes. In your Shopify admin, get a new code, then enter it here.'],
      ['no_orders:3', "Your store has no order yet, so there's nothing to print a test page with. Place a test order, then try again."],
      ['printers_unavailable', "The printing system (CUPS) didn't list its printers. Restart CUPS or the computer; this page updates on its own."],
      ['teapot', 'Something went wrong. Try again; if it keeps happening, see the Velpadro help guide.'],
      ['', 'Something went wrong. Try again; if it keeps happening, see the Velpadro help guide.'],
    ];
    for (const [code, want] of cases) {
      assert.equal(await page.evaluate((c) => errorText(new Error(c)), code), want, code);
    }
  });
});

describe('status', () => {
  test('service stopped: one red line with the reason it left, the service ko and everything else to check, tabs usable', async () => {
    for (const [code, want] of [['', /^The Velpadro service does not answer\. Restart it \(sudo systemctl restart velpadro\)/], ['config_missing', /its settings file is missing/], ['odd_code', /^The Velpadro service does not answer/]]) {
      const page = await open(fx.answers({ AgentStatus: { err: 'service_down' }, StartupProblem: { ok: code } }));
      assert.equal(await page.locator('#checkList li').count(), 1);
      assert.match(await text(page, '#checkList li span:last-child'), want);
      assert.equal(await attr(page, '#checksSummary', 'class'), 'badge ko');
      const chain = await chainOf(page);
      assert.deepEqual(chain.nodes, { cloud: 'warn', internet: 'warn', service: 'ko', windows: 'warn', printer: 'warn' });
      assert.deepEqual(chain.links, ['warn', 'warn', 'warn', 'warn']);
      await page.click('#tabGeneral');
      assert.equal(await visible(page, '#computer'), true);
      assert.equal(await visible(page, '#printers'), false);
      await page.context().close();
    }
  });

  test('a refused computer shows the pairing card, hides the Load error, and pairs again', async () => {
    const page = await open(fx.answers({
      AgentStatus: { ok: fx.snapshot({ connected: false, problem: 'unauthorized' }) },
      Load: { err: 'unauthorized' }, PairAgain: { err: 'pair_code_expired' },
    }));
    await page.clock.runFor(5000);
    assert.equal(await visible(page, '#pairCard'), true);
    assert.equal(await visible(page, '#global'), false);
    assert.equal((await chainOf(page)).nodes.cloud, 'warn');
    assert.equal(await attr(page, '#pairCode', 'maxlength'), '20');
    await page.click('#pairButton');
    assert.equal((await calls(page, 'PairAgain')).length, 0, 'an empty code asks nothing');
    await page.fill('#pairCode', ' ABCD-EFGH ');
    await page.click('#pairButton');
    assert.match(await text(page, '#pairMsg'), /^This pairing code has expired/);
    await setAnswers(page, { PairAgain: { ok: null } });
    await clearCalls(page);
    await page.click('#pairButton');
    assert.deepEqual(await lastArgs(page, 'PairAgain'), ['ABCD-EFGH']);
    assert.match(await text(page, '#pairMsg'), /^This computer is paired\./);
    // The status key was reset: the next read redraws even though nothing changed.
    await page.evaluate(() => { document.getElementById('checkList').replaceChildren(); });
    await page.clock.runFor(5000);
    assert.match(await text(page, '#checkList'), /removed from your store/);
  });

  test('a Load failure while connected shows the red banner and keeps the cards', async () => {
    const page = await open(fx.answers());
    await setAnswers(page, { Load: { err: 'network' } });
    await page.clock.runFor(5000);
    assert.match(await text(page, '#global'), /^This window can't reach Velpadro Cloud/);
    assert.equal(await page.locator('#docs section.doc').count(), 2);
    await setAnswers(page, { Load: { ok: fx.state() } });
    await page.clock.runFor(5000);
    assert.equal(await visible(page, '#global'), false);
  });

  test('each connection problem draws its chain and its line', async () => {
    const rows = [
      ['no_internet', ['warn', 'ko'], 'warn', 'ko', /has no internet connection/],
      ['server_unreachable', ['ko', 'ok'], 'ko', 'ok', /can't reach Velpadro Cloud \(app\.velpadro\.example:8443\)/],
      ['server_error', ['ok', 'ok'], 'ko', 'ok', /isn't answering right now/],
      ['connection_blocked', ['warn', 'ok'], 'ok', 'warn', /WebSocket\) to app\.velpadro\.example:8443/],
      ['unauthorized', ['ok', 'ok'], 'warn', 'ok', /removed from your store/],
      ['update_required', ['ok', 'ok'], 'warn', 'ok', /too old to work/],
      ['network', ['warn', 'warn'], 'warn', 'warn', /Velpadro is checking why/],
      [undefined, ['warn', 'warn'], 'warn', 'warn', /Velpadro is checking why/],
    ];
    const page = await open(fx.answers());
    for (const [problem, links, cloud, internet, line] of rows) {
      await setAnswers(page, { AgentStatus: { ok: fx.snapshot({ connected: false, problem, serverUrl: 'https://app.velpadro.example:8443/x' }) } });
      await page.clock.runFor(5000);
      const chain = await chainOf(page);
      assert.deepEqual([chain.links[0], chain.links[1], chain.nodes.cloud, chain.nodes.internet], [...links, cloud, internet], problem);
      assert.equal(chain.nodes.service, 'ok');
      assert.match(await text(page, '#checkList'), line, problem);
      assert.equal(await visible(page, '#updateRow'), problem === 'update_required', problem);
      assert.equal(await visible(page, '#pairCard'), problem === 'unauthorized', problem);
    }
    // An address that does not parse names Velpadro as the host.
    await setAnswers(page, { AgentStatus: { ok: fx.snapshot({ connected: false, problem: 'server_unreachable', serverUrl: 'not a url' }) } });
    await page.clock.runFor(5000);
    assert.match(await text(page, '#checkList'), /can't reach Velpadro Cloud \(Velpadro\)/);
  });

  test('the offline notes and the empty card follow the connection and what was drawn', async () => {
    const offline = { AgentStatus: { ok: fx.snapshot({ connected: false, problem: 'network' }) } };
    const rows = [
      // answers, docsOffline text, empty card shown, generalOffline shown
      [fx.answers({ ...offline, Load: { err: 'network' } }), /documents that print on this computer can't be shown/, false, true],
      [fx.answers(offline), /these settings may be out of date/, false, false],
      [fx.answers({ Load: { ok: fx.state({ documents: [] }) } }), null, true, false],
    ];
    for (const [answers, note, empty, general] of rows) {
      const page = await open(answers);
      if (note) assert.match(await text(page, '#docsOffline'), note);
      else assert.equal(await visible(page, '#docsOffline'), false);
      assert.equal(await visible(page, '#empty'), empty);
      await page.click('#tabGeneral');
      assert.equal(await visible(page, '#generalOffline'), general);
      await page.context().close();
    }
  });

  test('the download button opens the address the service gave', async () => {
    const page = await open(fx.answers({ AgentStatus: { ok: fx.snapshot({ connected: false, problem: 'update_required' }) } }));
    await page.click('#download');
    assert.deepEqual(await page.evaluate(() => window.__fake.opened), ['https://download.velpadro.example/linux']);
  });

  test('printer problems: lines, checks, chain, and which printers show', async () => {
    const rows = [
      // problems of Office Laser -> printer line, check tone, printer node, last link
      [[], 'Office Laser: Ready', null, 'ok', 'ok'],
      [['toner_low'], 'Office Laser: Toner or ink almost empty: replace it soon.', 'warn', 'warn', 'ok'],
      [['paper_jam', 'toner_low'], 'Office Laser: Paper jam: clear it.', 'ko', 'ko', 'ok'],
      [['not_available'], 'Office Laser: Offline: check the cable or the power, then open the printer in the printer settings.', 'ko', 'ko', 'ko'],
      [['something_new'], 'Office Laser: Problem reported by the printing system: open the printer in the printer settings.', 'warn', 'warn', 'ok'],
    ];
    const other = fx.status({ name: 'Unused Printer' });
    const page = await open(fx.answers({ Load: { ok: fx.state({ documents: [fx.slip] }) } }));
    for (const [problems, line, tone, node, link] of rows) {
      await setAnswers(page, { AgentStatus: { ok: fx.snapshot({ printers: [fx.status(fx.office, { problems }), other] }) } });
      await page.clock.runFor(5000);
      assert.deepEqual(await page.locator('#printerList li').allInnerTexts(), [line], problems.join());
      const signs = await page.locator('#checkList .sign').evaluateAll((s) => s.map((x) => x.className));
      assert.deepEqual(signs, tone ? ['sign ' + tone] : [], problems.join());
      const chain = await chainOf(page);
      assert.deepEqual([chain.nodes.printer, chain.links[3]], [node, link], problems.join());
    }
    // A printer error: one more line, the queue node ko.
    await setAnswers(page, { AgentStatus: { ok: fx.snapshot({ printers: [], printerError: 'printers_unavailable' }) } });
    await page.clock.runFor(5000);
    assert.deepEqual(await page.locator('#printerList li').allInnerTexts(), ['The printing system (CUPS) did not list its printers. Restart CUPS or the computer.']);
    assert.deepEqual((await chainOf(page)).nodes, { cloud: 'ok', internet: 'ok', service: 'ok', windows: 'ko', printer: 'warn' });
  });

  test('all good folds the checks card; a problem opens it; the chain has its accessible label', async () => {
    const page = await open(fx.answers({ Load: { ok: fx.state({ documents: [fx.slip] }) } }));
    await page.clock.runFor(5000);
    assert.equal(await text(page, '#checksSummary'), 'Everything works');
    assert.equal(await attr(page, '#checksToggle', 'aria-expanded'), 'false');
    assert.equal(await visible(page, '#checkCountdown'), false);
    await page.click('#checksToggle');
    assert.equal((await chainOf(page)).label, 'Velpadro Cloud: Works, Internet: Works, Velpadro service: Works, Printing system (CUPS): Works, Printer: Works');
    assert.match(await text(page, '#connLine'), /^Connected to Velpadro Cloud since/);
    await setAnswers(page, { AgentStatus: { ok: fx.snapshot({ problems: ['sumatra_missing'] }) } });
    await page.clock.runFor(5000);
    assert.equal(await attr(page, '#checksToggle', 'aria-expanded'), 'true');
    assert.equal(await text(page, '#checksSummary'), '1 to fix');
    assert.equal((await chainOf(page)).nodes.service, 'ko');
  });

  test('the first picture agrees with itself: checks and chain are drawn again as soon as the documents are', async () => {
    // The status answers before the documents do; the first render must not
    // leave a verdict made without them (badge "Everything works" beside a
    // printer "To check").
    const rows = [
      // documents -> badge, printer node
      [[fx.slip], 'Everything works', 'ok'],
      [[fx.slip, fx.label], '1 to fix', 'warn'],
    ];
    for (const [documents, badge, printer] of rows) {
      const page = await open(fx.answers({ Load: { hold: true } }));
      await page.waitForFunction(() => document.getElementById('checksSummary').textContent !== '');
      await page.evaluate((st) => window.__fake.release('Load', { ok: st }), fx.state({ documents }));
      await page.waitForFunction(() => document.querySelectorAll('#docs section.doc').length > 0);
      assert.equal(await text(page, '#checksSummary'), badge, documents.map((d) => d.id).join());
      assert.equal((await chainOf(page)).nodes.printer, printer, documents.map((d) => d.id).join());
      await page.context().close();
    }
  });

  test('countdown texts and one read 0.7 s after each announced check', async () => {
    const page = await open(fx.answers({ AgentStatus: { ok: fx.snapshot({ nextCheck: '2026-12-17T10:00:08Z' }) } }));
    await page.clock.runFor(5000); // 10:00:05
    assert.equal(await text(page, '#checkCountdown'), 'Next check in 3 s');
    await setAnswers(page, { AgentStatus: { ok: fx.snapshot({ connected: false, problem: 'network', nextCheck: '2026-12-17T10:00:08Z' }) } });
    await clearCalls(page);
    await page.clock.runFor(1000); // 10:00:06; no timed read yet
    assert.equal((await calls(page, 'AgentStatus')).length, 0);
    await page.clock.runFor(2000); // 10:00:08
    assert.equal(await text(page, '#checkCountdown'), 'Checking\u2026');
    await page.clock.runFor(500); // 10:00:08.5: before the wait after the check
    assert.equal((await calls(page, 'AgentStatus')).length, 0);
    await page.clock.runFor(250); // 10:00:08.75: read once
    assert.equal((await calls(page, 'AgentStatus')).length, 1);
    await setAnswers(page, { AgentStatus: { ok: fx.snapshot({ connected: false, problem: 'network', nextCheck: '2026-12-17T10:00:20Z' }) } });
    await page.clock.runFor(1000);
    assert.equal((await calls(page, 'AgentStatus')).length, 1, 'the same check is read once');
    await page.clock.runFor(5000); // timed read at 10:00:13.75 picks up the next check
    assert.equal(await text(page, '#checkCountdown'), 'Next try to connect in 6 s');
  });

  test('RestartIfOutdated gets the service version and the tab, and is not asked while something is unsaved', async () => {
    const page = await open(fx.answers({ StartTab: { ok: 'General' }, AgentStatus: { ok: fx.snapshot({ version: '0.2.0' }) } }));
    assert.deepEqual(await lastArgs(page, 'RestartIfOutdated'), ['0.2.0', 'general']);
    await page.fill('#computerName', 'New name');
    await clearCalls(page);
    await page.clock.runFor(5000);
    assert.equal((await calls(page, 'AgentStatus')).length, 1);
    assert.equal((await calls(page, 'RestartIfOutdated')).length, 0);
  });

  test('a late StartTab answer: RestartIfOutdated waits for it and names that tab', async () => {
    const page = await open(fx.answers({ StartTab: { hold: true }, AgentStatus: { ok: fx.snapshot({ version: '0.2.0' }) } }));
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.method === 'AgentStatus'));
    assert.equal((await calls(page, 'RestartIfOutdated')).length, 0);
    await page.evaluate(() => window.__fake.release('StartTab', { ok: 'queue' }));
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.method === 'RestartIfOutdated'));
    assert.deepEqual(await lastArgs(page, 'RestartIfOutdated'), ['0.2.0', 'queue']);
  });
});

describe('queue and tabs', () => {
  test('queue rows: order, printer, state badge and waiting reason', async () => {
    const queue = [
      { jobId: 'j1', state: 'received', since: '2026-12-17T09:05:00Z', order: '#1001', document: 'Packing slip', printer: 'office laser' },
      { jobId: 'j2', state: 'waiting', since: '2026-12-17T09:06:00Z', reason: 'not_available', document: 'Invoice' },
      { jobId: 'j3', state: 'waiting', since: '2026-12-17T09:07:00Z', reason: 'paper_out', order: '#1003' },
      { jobId: 'j4', state: 'waiting', since: '2026-12-17T09:08:00Z', reason: 'gremlins', order: '#1004' },
      { jobId: 'j5', state: 'mystery', since: 'not a time', order: '#1005' },
    ];
    const page = await open(fx.answers({ AgentStatus: { ok: fx.snapshot({ queue }) } }));
    assert.equal(await text(page, '#queueCount'), '5');
    await page.click('#tabQueue');
    const rows = await page.locator('#queueRows tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.innerText.replace(/\n+/g, ' | '))));
    assert.deepEqual(rows, [
      ['#1001', 'Packing slip | on office laser', 'Waiting its turn', '9:05 AM'],
      ['Unknown order', 'Invoice', 'Waiting for the printer | Offline: check the cable or the power, then open the printer in the printer settings.', '9:06 AM'],
      ['#1003', '', 'Waiting for the printer | Out of paper: load paper.', '9:07 AM'],
      ['#1004', '', 'Waiting for the printer | Problem reported by the printing system: open the printer in the printer settings.', '9:08 AM'],
      ['#1005', '', 'queue.mystery', ''],
    ]);
    const tones = await page.locator('#queueRows .badge').evaluateAll((b) => b.map((x) => x.className));
    assert.deepEqual(tones, ['badge info', 'badge setup_needed', 'badge setup_needed', 'badge setup_needed', 'badge off']);
    await setAnswers(page, { AgentStatus: { ok: fx.snapshot({ queue: [] }) } });
    await page.clock.runFor(5000);
    assert.equal(await visible(page, '#queueCount'), false);
    assert.equal(await visible(page, '#queueEmpty'), true);
    assert.equal(await visible(page, '#queueTable'), false);
  });

  test('select-tab from the shell switches the tab; an unknown name changes nothing', async () => {
    const page = await open(fx.answers());
    for (const [name, selected] of [['queue', 'tabQueue'], ['nonsense', 'tabQueue'], ['', 'tabQueue'], ['GENERAL', 'tabGeneral'], [['documents'], 'tabDocuments']]) {
      await page.evaluate((n) => window.__fake.emit('select-tab', n), name);
      assert.equal(await page.locator('[role=tab][aria-selected=true]').getAttribute('id'), selected, JSON.stringify(name));
    }
  });
});

describe('keyboard', () => {
  test('Tab reaches every visible control in order, each with the blue focus outline', async () => {
    const page = await open(fx.answers());
    const want = await page.evaluate(() => [...document.querySelectorAll('button, select, input')]
      .filter((e) => e.offsetParent !== null && !e.disabled).map((e) => e.id || e.dataset.field || e.className));
    const seen = [];
    for (let i = 0; i < want.length; i++) {
      await page.keyboard.press('Tab');
      seen.push(await page.evaluate(() => {
        const e = document.activeElement;
        const style = getComputedStyle(e);
        return [e.id || e.dataset.field || e.className, style.outlineStyle, style.outlineColor];
      }));
    }
    assert.deepEqual(seen.map((x) => x[0]), want);
    for (const [name, style, color] of seen) assert.deepEqual([style, color], ['solid', 'rgb(0, 91, 211)'], name);
    // Every field of a card has its own label.
    const unlabeled = await page.evaluate(() => [...document.querySelectorAll('#docs select, #docs input, #computerName, #pairCode')]
      .filter((e) => e.labels.length !== 1).map((e) => e.id));
    assert.deepEqual(unlabeled, []);
  });
});

describe('bad input', () => {
  test('names with markup, quotes and great length render as text', async () => {
    const evil = '<img src=x onerror="window.__pwned=1">"quoted" & \'single\'' + 'x'.repeat(2000);
    const doc = { ...fx.slip, id: '<b>id</b>', name: { en: evil } };
    const printer = { ...fx.office, name: evil, default: true };
    const queue = [{ jobId: 'j', state: 'received', since: '2026-12-17T09:05:00Z', order: evil, document: evil, printer: evil }];
    const page = await open(fx.answers({
      Load: { ok: fx.state({ documents: [{ ...doc, printer: { ...doc.printer, printerName: evil } }], printers: [printer], computer: { name: evil, hostname: evil, nameOverridden: true } }) },
      AgentStatus: { ok: fx.snapshot({ printers: [fx.status(printer, { problems: ['paused'] })], queue }) },
    }));
    await page.clock.runFor(5000);
    assert.equal(await page.evaluate(() => document.querySelectorAll('img').length), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await card(page, '"quoted"').locator('.f-name').innerText(), evil);
    assert.match(await text(page, '#checkList'), /^⚠?✗?\s*<img src=x/);
    assert.equal(await page.locator('#queueRows td').first().innerText(), evil);
    assert.deepEqual(await pageErrors(page), []);
  });

  test('answers missing fields or with odd values render what they can and the timers go on', async () => {
    const odd = [
      { lang: 'de', computer: null, documents: null, printers: 'none' },
      { documents: [null, 5, { id: 'bare' }, { id: 'p', name: 'not a map', state: 42, configured: 'yes', printer: { copies: 'many', paperWidth: '2100' } }], printers: [{ name: 7 }, { name: 'P', papers: 'x', trays: [null, 'tray-3'] }] },
      {},
    ];
    const page = await open(fx.answers({ AgentStatus: { ok: { connected: 'yes', printers: {}, queue: 'q', problems: null } } }));
    for (const st of odd) {
      await setAnswers(page, { Load: { ok: st } });
      await page.clock.runFor(5000);
    }
    await setAnswers(page, { Load: { ok: odd[1] } });
    await page.clock.runFor(5000);
    assert.deepEqual(await page.locator('#docs .f-name').allInnerTexts(), ['bare', 'p']);
    // The timers still run: a good answer is drawn.
    await setAnswers(page, { Load: { ok: fx.state() }, AgentStatus: { ok: fx.snapshot() } });
    await page.clock.runFor(5000);
    assert.deepEqual(await page.locator('#docs .f-name').allInnerTexts(), ['Shipping label', 'Packing slip']);
    assert.equal(await text(page, '#checksSummary'), '1 to fix');
    assert.deepEqual(await pageErrors(page), []);
  });
});
