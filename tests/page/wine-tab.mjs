// Opens the settings page a Windows agent serves at an address, as the
// Windows browser would, and checks which tab it shows: called by the
// tray's test under Wine (tests/desktop/windows/test_tray_agent_windows.py)
// with the address the tray's settings window handed to the browser.
//
//   node wine-tab.mjs URL TAB [SCREENSHOT]
//
// TAB is the tab's name as the page's ids spell it ("Queue", "General",
// "Documents"). Ends with 0 once that tab is selected and shown (after the
// screenshot, and after closing the page, which ends the settings process);
// with 1 and the reason otherwise. Every wait is for the page's state.
import fs from 'node:fs';
import path from 'node:path';
import { launch, openAsWindows, streamOpen } from './harness.mjs';

const LIMIT = 90000; // upper bound of every wait below; none of them sleeps
const [url, tab, shot] = process.argv.slice(2);
if (!url || !tab) {
  console.error('usage: node wine-tab.mjs URL TAB [SCREENSHOT]');
  process.exit(2);
}

const browser = await launch();
let status = 0;
try {
  const { context, page } = await openAsWindows(browser, url, { limit: LIMIT });
  await page.waitForFunction((id) => document.getElementById(id)?.getAttribute('aria-selected') === 'true', 'tab' + tab);
  await page.locator('#panel' + tab).waitFor({ state: 'visible' });
  // Only the one tab is selected, and only its panel is shown.
  const selected = await page.locator('[role="tab"][aria-selected="true"]').evaluateAll((tabs) => tabs.map((t) => t.id));
  const shown = await page.locator('[role="tabpanel"]:visible').evaluateAll((panels) => panels.map((p) => p.id));
  if (selected.join() !== 'tab' + tab || shown.join() !== 'panel' + tab) {
    throw new Error(`selected tabs ${JSON.stringify(selected)}, shown panels ${JSON.stringify(shown)}`);
  }
  await page.locator('#docs section.doc').first().waitFor({ state: 'attached' });
  if (shot) {
    fs.mkdirSync(path.dirname(shot), { recursive: true });
    await page.screenshot({ path: shot, fullPage: true });
  }
  // Closed once its stream is open, the page counts as come and gone: the
  // settings process ends.
  await streamOpen(page);
  await context.close();
} catch (e) {
  console.error(String(e && e.stack || e));
  status = 1;
} finally {
  await browser.close();
}
process.exit(status);
