// Small records in the shapes the settings window's methods answer with.
export const office = {
  name: 'Office Laser', default: true, trays: ['tray-1', 'tray-2', 'manual', 'Upper'],
  papers: [{ name: 'A4', width: 2100, height: 2970 }, { name: 'Letter', width: 2159, height: 2794 }],
};
export const labels = {
  name: 'Label Printer', default: false, trays: null,
  papers: [{ name: '4x6', width: 1016, height: 1524 }, { name: 'Lettre US (215,9 x 279,4 mm)', width: 2159, height: 2794 }],
};

export function settings(over = {}) {
  return { printerName: '', copies: 1, duplex: '', color: '', tray: '', scale: '', orientation: '', paperSize: '', paperWidth: 0, paperHeight: 0, ...over };
}

export const slip = {
  id: 'doc-slip', name: { en: 'Packing slip', fr: 'Bon de livraison' }, paperSize: { name: 'A4', width: 2100, height: 2970 },
  state: 'on', configured: true,
  printer: settings({ printerName: 'Office Laser', copies: 2, tray: 'tray-2', duplex: 'duplexlong', paperSize: 'A4', paperWidth: 2100, paperHeight: 2970 }),
};
export const label = {
  id: 'doc-label', name: { en: 'Shipping label', fr: "Étiquette d'expédition" }, paperSize: null,
  state: 'setup_needed', configured: false, printer: settings(),
};
export const invoice = {
  id: 'doc-invoice', name: { en: 'Invoice', fr: 'Facture' }, paperSize: { name: 'A4', width: 2100, height: 2970 },
  state: 'on', configured: true,
  printer: settings({ printerName: 'Label Printer', paperSize: '4x6', paperWidth: 1016, paperHeight: 1524 }),
};

export const computer = { name: 'FRONT-DESK', hostname: 'front-desk', nameOverridden: false };

export function state(over = {}) {
  return { lang: 'en', computer, documents: [slip, label], printers: [office, labels], ...over };
}

export function status(p, over = {}) {
  return { name: p.name, default: p.default === true, problems: [], jobs: 0, ...over };
}

export function snapshot(over = {}) {
  return {
    version: '0.1.0', protocol: 1, problems: [], connected: true, lastContact: '2026-12-17T09:30:00Z',
    printers: [status(office), status(labels)], serverUrl: 'https://app.velpadro.example',
    downloadUrl: 'https://download.velpadro.example/linux', queue: [], nextCheck: '2026-12-17T10:00:30Z',
    at: '2026-12-17T10:00:00Z', ...over,
  };
}

// The answers of a working, connected computer.
export function answers(over = {}) {
  return {
    StartTab: { ok: '' }, AgentVersion: { ok: '0.1.0' }, Load: { ok: state() }, AgentStatus: { ok: snapshot() },
    StartupProblem: { ok: '' }, RestartIfOutdated: { ok: false }, ...over,
  };
}
