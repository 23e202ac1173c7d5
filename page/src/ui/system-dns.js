// The machine's own resolvers at the head of the catalogue. The native list is asked for once
// per page (while the cache is empty); its records live only in memory and are put back in
// front of the catalogue whenever this runs.

import { state } from '../state.js';
import { invoke, isDesktopApp } from '../platform.js';
import { systemDnsRecords, injectSystemRecords } from '../lib/system-dns.js';
import { withoutSystemRecords } from '../lib/settings-doc.js';
import { populateGroupFilterDropdown } from './settings-store.js';
import { renderCards } from './cards.js';
import { resetHeaderDashboard } from './graphs.js';
import { renderSettingsDnsList } from './server-editor.js';

function setRunButton(enabled, label) {
  const button = document.getElementById('run-btn');
  if (!button) return;
  button.disabled = !enabled;
  button.textContent = label;
}

// After dnsServers changed: fresh latencies, group filter, the dialog's list, header and cards.
async function refreshCatalogueViews() {
  state.currentLatencies = state.dnsServers.map(() => null);
  populateGroupFilterDropdown();
  renderSettingsDnsList();
  resetHeaderDashboard();
  await renderCards();
}

export async function detectAndInjectSystemDns() {
  if (!isDesktopApp()) return;
  // A running test keeps the catalogue it started with.
  if (state.isTestingGlobal) return;

  setRunButton(false, 'Getting System DNS...');
  try {
    if (!state.activeEnableSystemDns) {
      if (state.dnsServers.some((s) => s && s.isSystemDns)) {
        state.dnsServers = withoutSystemRecords(state.dnsServers);
        await refreshCatalogueViews();
      }
      state.systemDnsServers = [];
      return;
    }

    if (state.systemDnsServers.length === 0) {
      const entries = await invoke('get_system_dns');
      if (!Array.isArray(entries)) throw new TypeError('get_system_dns did not answer with a list');
      if (entries.length > 0) state.systemDnsServers = systemDnsRecords(entries);
    }

    if (state.systemDnsServers.length > 0) {
      state.dnsServers = injectSystemRecords(state.dnsServers, state.systemDnsServers);
      await refreshCatalogueViews();
    }
  } catch (err) {
    console.error('Error detecting system DNS:', err);
  } finally {
    setRunButton(true, 'Start Nimbrel');
  }
}
