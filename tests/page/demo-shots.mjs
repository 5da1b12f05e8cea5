// Pictures of the settings page for the demo: opens the page that
// `velpadro-agent settings -browser` serves, waits until each tab has drawn
// what the running agent and the app gave it, and saves one PNG per tab.
//   node demo-shots.mjs URL FOLDER
// Prints the path of each picture. Not a test: scripts/demo runs it.
import path from 'node:path';
import { launch } from './harness.mjs';

const [url, folder] = process.argv.slice(2);
if (!url || !folder) {
  console.error('usage: node demo-shots.mjs URL FOLDER');
  process.exit(2);
}
const LIMIT = 60000; // upper bound of every wait; none of them sleeps

const browser = await launch();
try {
  const page = await browser.newPage({ viewport: { width: 760, height: 720 } });
  page.setDefaultTimeout(LIMIT);
  const status = page.waitForResponse((r) => r.url().includes('/call/AgentStatus') && r.status() === 200);
  await page.goto(url);
  // Documents: the app's three documents with the print server's printers,
  // and the whole chain (internet, app, service, printers) known.
  await page.locator('#docs section.doc').nth(2).waitFor();
  await status;
  await page.waitForFunction(() => document.querySelector('#chain .node[data-node="cloud"]')?.dataset.state === 'ok');
  const tabs = [
    ['documents', '#tabDocuments', async () => {}],
    ['queue', '#tabQueue', async () => {
      await page.waitForFunction(() => {
        const empty = document.getElementById('queueEmpty');
        const table = document.getElementById('queueTable');
        return (!empty.hidden && empty.textContent.trim() !== '') || (!table.hidden && document.querySelectorAll('#queueRows tr').length > 0);
      });
    }],
    ['general', '#tabGeneral', async () => {
      // The computer's name from the app; the printers' problems, when any,
      // drawn from the same status as the version line.
      await page.locator('#computer').waitFor();
      await page.waitForFunction(() => document.getElementById('computerHelp').textContent.trim() !== '');
      await page.waitForFunction(() => /service \d/.test(document.getElementById('version')?.textContent || ''));
    }],
  ];
  for (const [name, tab, drawn] of tabs) {
    await page.click(tab);
    await page.waitForFunction((id) => document.querySelector(id)?.getAttribute('aria-selected') === 'true', tab);
    await drawn();
    // Fonts and images finished, then one frame drawn.
    await page.evaluate(() => document.fonts.ready.then(() => new Promise((r) => requestAnimationFrame(() => r()))));
    const file = path.join(folder, `settings-${name}.png`);
    await page.screenshot({ path: file });
    console.log(file);
  }
} finally {
  await browser.close();
}
