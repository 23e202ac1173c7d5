// The settings dialog: opening it on working copies of the settings, its tabs, the test-domain
// list, and committing everything at once with "Save Settings" (or "Save & Start Test").
// Closing without saving discards the working copies. Reset loads the defaults.

import { state } from '../state.js';
import { cleanDomain, isValidDomain } from '../lib/domains.js';
import {
  SETTINGS_STORAGE_KEY,
  buildStoredDocument,
  deepCopy,
  domainsForSave,
  effectivePageVersion,
  readPageFormatVersion,
  storedDocumentText,
  withoutSystemRecords,
} from '../lib/settings-doc.js';
import { timeoutForSave } from '../lib/settings-form.js';
import { textOf } from '../lib/text.js';
import { showCustomDialog, showRefusal } from './custom-dialog.js';
import { detectAndInjectSystemDns } from './system-dns.js';
import { cancelDnsForm, populateDnsFormGroupDropdown, renderSettingsDnsList } from './server-editor.js';
import {
  applySettingsObject,
  fetchDefaultSettings,
  populateGroupFilterDropdown,
  populateProtocolDropdown,
} from './settings-store.js';
import { renderCards } from './cards.js';
import { resetHeaderDashboard } from './graphs.js';
import { startTest } from './run.js';

function byId(id) {
  return document.getElementById(id);
}


function setValue(id, value) {
  const el = byId(id);
  if (el && value !== undefined && value !== null) el.value = textOf(value);
}

function setChecked(id, checked) {
  const el = byId(id);
  if (el) el.checked = !!checked;
}

export function switchSettingsTab(tabName) {
  document.querySelectorAll('.settings-tab, .tab-btn').forEach((el) => el.classList.remove('active'));
  byId(`tab-${tabName}`)?.classList.add('active');
  byId(`tab-btn-${tabName}`)?.classList.add('active');
}

export function openSettings() {
  switchSettingsTab('general');

  populateProtocolDropdown();
  populateGroupFilterDropdown();
  setValue('concurrency-setting', state.activeConcurrency);
  setValue('timeout-setting', state.activeTimeout);
  setValue('metric-setting', state.activeLatencyMetric);
  setChecked('cache-busting-setting', state.activeEnableCacheBusting);
  setValue('stop-button-setting', state.activeStopButtonMode);
  setChecked('auto-redirect-setting', state.activeAutoRedirectResults);
  setChecked('system-dns-setting', state.activeEnableSystemDns);

  state.activeDomainsCopy = [...state.activeDomains];
  renderSettingsDomainsList();

  state.activeDnsServers = deepCopy(withoutSystemRecords(state.dnsServers));
  populateDnsFormGroupDropdown();
  cancelDnsForm();
  renderSettingsDnsList();

  byId('settings-overlay')?.classList.remove('hidden');
}

export function closeSettings() {
  byId('settings-overlay')?.classList.add('hidden');
}

// Only a click on the dimmed backdrop itself closes the dialog.
export function closeSettingsOnClickOutside(event) {
  if (event && event.target === event.currentTarget) closeSettings();
}

// ---------------------------------------------------------------------------
// Test domains

export function renderSettingsDomainsList() {
  const list = byId('settings-domains-list');
  if (!list) return;
  const rows = state.activeDomainsCopy.map((entry, index) => {
    const domain = textOf(entry);
    const row = document.createElement('li');
    row.className = 'domain-row';
    const text = document.createElement('span');
    text.className = 'domain-text';
    text.textContent = domain;
    text.title = domain;
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.className = 'row-btn row-btn-danger';
    remove.title = 'Delete Domain';
    remove.setAttribute('aria-label', `Remove domain ${domain} from test list`);
    remove.setAttribute('onclick', `removeDomain(${index})`);
    remove.innerHTML = DELETE_ICON;
    row.append(text, remove);
    return row;
  });
  list.replaceChildren(...rows);
}

export function addDomainFromInput() {
  const input = byId('domain-add-input');
  if (!input) return;
  const typed = input.value.trim();
  if (!typed) return;
  const domain = cleanDomain(typed);
  if (!isValidDomain(domain)) {
    showRefusal('Invalid Domain', `"${domain}" does not appear to be a valid domain.`);
    return;
  }
  if (state.activeDomainsCopy.includes(domain)) {
    showRefusal('Duplicate Domain', 'This domain is already in the list.');
    return;
  }
  state.activeDomainsCopy.push(domain);
  input.value = '';
  renderSettingsDomainsList();
}

// Enter in the domain field adds, without submitting anything.
export function handleDomainInputKeydown(event) {
  if (event.key !== 'Enter') return;
  event.preventDefault();
  addDomainFromInput();
}

export function removeDomain(index) {
  const domain = state.activeDomainsCopy[index];
  if (domain === undefined) return;
  showCustomDialog({
    title: 'Delete Test Domain',
    message: `Are you sure you want to remove "${domain}" from the test domains?`,
    confirmText: 'Delete',
    onConfirm: () => {
      // The list may have changed while the dialog was open; remove that very entry.
      const at = state.activeDomainsCopy[index] === domain ? index : state.activeDomainsCopy.indexOf(domain);
      if (at === -1) return;
      state.activeDomainsCopy.splice(at, 1);
      renderSettingsDomainsList();
    },
  });
}

// ---------------------------------------------------------------------------
// Save, save and start, reset

function pageFormatVersion() {
  const meta = document.querySelector('meta[name="dns-settings-version"]');
  return effectivePageVersion(readPageFormatVersion(meta ? meta.getAttribute('content') : null));
}

// The click that saved or reset may still be on its way up to the page, where a click outside
// a docked panel folds it into the round button; the next task starts after it has arrived.
const nextTask = () => new Promise((resolve) => setTimeout(resolve, 0));

// Outside a run, the control panel docks at the bottom, faded.
function dockControlPanel() {
  if (state.isTestingGlobal) return;
  const panel = document.querySelector('.control-panel');
  if (!panel) return;
  panel.classList.remove('hidden', 'minimized');
  panel.classList.add('faded-bottom');
}

// The group filter follows the catalogue just saved: with the machine's resolvers switched
// off, their group leaves the list and a filter set to it falls back to "All" before the
// cards are built for it.
async function rebuildResults() {
  populateGroupFilterDropdown();
  resetHeaderDashboard();
  await renderCards();
}

// Takes every control, stores the whole document and rebuilds the results. Resolves to false
// when the input was refused (a message is shown and nothing changes).
export async function saveSettings() {
  const timeout = timeoutForSave(byId('timeout-setting')?.value, state.activeTimeout);
  if (!timeout.ok) {
    showRefusal(timeout.title, timeout.message);
    return false;
  }

  state.activeProtocol = byId('protocol-setting')?.value || 'DoH';
  state.activeConcurrency = parseInt(byId('concurrency-setting')?.value, 10) || 4;
  state.activeTimeout = timeout.value;
  state.activeDnsGroup = byId('dns-group-setting')?.value || 'All';
  state.activeLatencyMetric = byId('metric-setting')?.value || 'optimized_average';
  state.activeEnableSystemDns = !!byId('system-dns-setting')?.checked;
  state.activeEnableCacheBusting = !!byId('cache-busting-setting')?.checked;
  state.activeAutoRedirectResults = !!byId('auto-redirect-setting')?.checked;
  state.activeStopButtonMode = byId('stop-button-setting')?.value || 'after_15s';

  state.activeDomains = domainsForSave(state.activeDomainsCopy, state.defaultSettings);
  state.dnsServers = deepCopy(state.activeDnsServers);
  state.currentLatencies = state.dnsServers.map(() => null);

  localStorage.setItem(SETTINGS_STORAGE_KEY, storedDocumentText(buildStoredDocument(state, pageFormatVersion())));

  await detectAndInjectSystemDns();
  await rebuildResults();
  await nextTask();

  closeSettings();
  dockControlPanel();
  return true;
}

export async function saveAndStartTest() {
  if (await saveSettings()) await startTest();
}

export function resetToDefaults() {
  showCustomDialog({
    title: 'Reset to Defaults',
    message: 'Are you sure you want to reset all test domains, DNS servers, and configuration parameters to defaults?',
    confirmText: 'Reset',
    onConfirm: async () => {
      try {
        const defaults = await fetchDefaultSettings();
        localStorage.removeItem(SETTINGS_STORAGE_KEY);
        applySettingsObject(defaults);
        state.currentLatencies = state.dnsServers.map(() => null);
        await detectAndInjectSystemDns();
      } catch (err) {
        console.error('Reset failed:', err);
        showRefusal('Reset Error', 'Failed to reset settings: could not load default configuration from server.');
      }
      await nextTask();
      dockControlPanel();
    },
  });
}

const DELETE_ICON =
  '<svg viewBox="0 0 24 24" width="16" height="16" aria-hidden="true" fill="none" stroke="currentColor" ' +
  'stroke-width="2" stroke-linecap="round" stroke-linejoin="round"><path d="M3 6h18M8 6V4h8v2M19 6l-1 14H6L5 6"/></svg>';
