// The settings document on the page: start-up (stored document, older layout, defaults),
// applying a document to the page variables, storage and controls, the defaults file, and
// the two choice lists that follow the settings. The decisions themselves are in
// lib/settings-doc.js; this module does the reading, writing and drawing.

import { state } from '../state.js';
import {
  LEGACY_SETTINGS_KEYS,
  SETTINGS_STORAGE_KEY,
  applySettingsCore,
  builtInFallbackSettings,
  groupFilterOptions,
  planSettingsStartup,
  protocolOptions,
  readPageFormatVersion,
} from '../lib/settings-doc.js';
import { emptyLatencies } from '../lib/run-state.js';
import { textOf } from '../lib/text.js';
import { hideSplashScreen } from './splash.js';
import { renderCards } from './cards.js';
import { resetHeaderDashboard } from './graphs.js';

const DEFAULTS_PATH = 'assets/settings.json';

// Functions owned by the settings dialog and the system-resolver code. They are reached by
// name so that those modules and this one do not import each other; a missing one is skipped.
function callPageFunction(name, ...args) {
  const fn = window[name];
  return typeof fn === 'function' ? fn(...args) : undefined;
}

function isBrowserExtension() {
  return /^(chrome|moz|safari-web)-extension:$/.test(location.protocol);
}

function fillSelect(select, options, selected) {
  const items = options.map(({ value, label, disabled }) => {
    const option = document.createElement('option');
    option.value = textOf(value);
    option.textContent = textOf(label);
    if (disabled) option.disabled = true;
    return option;
  });
  select.replaceChildren(...items);
  // Assigning select.value would fail silently for a missing value; compare values directly.
  for (const option of select.options) option.selected = option.value === selected;
}

export function populateProtocolDropdown() {
  const select = document.getElementById('protocol-setting');
  if (!select) return;
  fillSelect(select, protocolOptions(state.platform), state.activeProtocol);
}

export function populateGroupFilterDropdown() {
  const { options, selected } = groupFilterOptions(state.dnsServers, state.activeDnsGroup);
  if (selected !== (state.activeDnsGroup || 'All')) state.activeDnsGroup = 'All';
  const select = document.getElementById('dns-group-setting');
  if (select) fillSelect(select, options, selected);
}

function setControlValue(id, value) {
  const el = document.getElementById(id);
  if (el) el.value = textOf(value);
}

function setChecked(id, checked) {
  const el = document.getElementById(id);
  if (el) el.checked = !!checked;
}

function showRow(id, visible) {
  const el = document.getElementById(id);
  if (el) el.style.display = visible ? '' : 'none';
}

// Takes an AppSettings-shaped object: sets every settings variable, stores the document under
// "dns_settings" and refreshes the dialog's controls, the header and the cards. Throws (before
// anything changes) when dns_servers is not a list.
export function applySettingsObject(settingsObj) {
  const core = applySettingsCore(settingsObj, state.platform);
  Object.assign(state, core.vars);
  localStorage.setItem(SETTINGS_STORAGE_KEY, core.storedText);
  state.activeDomainsCopy = core.activeDomainsCopy;
  state.activeDnsServers = core.activeDnsServers;

  // May fall back to "All" after the document was stored; the next save stores that.
  populateGroupFilterDropdown();

  const desktop = state.platform === 'app';
  setControlValue('concurrency-setting', state.activeConcurrency);
  setControlValue('timeout-setting', state.activeTimeout);
  setChecked('system-dns-setting', state.activeEnableSystemDns);
  showRow('system-dns-setting-item', desktop);
  setControlValue('metric-setting', state.activeLatencyMetric);
  setChecked('cache-busting-setting', state.activeEnableCacheBusting);
  setChecked('auto-redirect-setting', state.activeAutoRedirectResults);
  showRow('auto-redirect-setting-item', !desktop && !isBrowserExtension());
  setControlValue('stop-button-setting', state.activeStopButtonMode);

  populateProtocolDropdown();
  callPageFunction('renderSettingsDomainsList');
  callPageFunction('cancelDnsForm');
  callPageFunction('renderSettingsDnsList');
  resetHeaderDashboard();
  renderCards();
}

// The defaults document from assets/settings.json, or the built-in fallback (empty catalogue)
// when it cannot be loaded. Never rejects; the result also becomes state.defaultSettings.
export async function fetchDefaultSettings() {
  try {
    const response = await fetch(DEFAULTS_PATH);
    if (!response.ok) throw new Error(`Failed to load default settings: ${response.statusText}`);
    const defaults = await response.json();
    state.defaultSettings = defaults;
    return defaults;
  } catch (err) {
    console.error('Critical error loading settings.json:', err);
    const fallback = builtInFallbackSettings(state.platform);
    state.defaultSettings = fallback;
    return fallback;
  }
}

async function finishStartup() {
  state.currentLatencies = emptyLatencies(state.dnsServers);
  await callPageFunction('detectAndInjectSystemDns');
  state.isInitialized = true;
  const runButton = document.getElementById('run-btn');
  if (runButton) {
    runButton.disabled = false;
    runButton.textContent = 'Start Nimbrel';
  }
  hideSplashScreen();
}

// Start-up: the stored document when its version is exactly the page's, else the defaults
// (stored over whatever was there). Settles once the run button is usable.
export async function initSettings() {
  const meta = document.querySelector('meta[name="dns-settings-version"]');
  const pageVersion = readPageFormatVersion(meta ? meta.getAttribute('content') : null);
  const plan = planSettingsStartup(localStorage, pageVersion);
  for (const warning of plan.warnings) console.warn(warning);
  if (plan.removeLegacyKeys) for (const key of LEGACY_SETTINGS_KEYS) localStorage.removeItem(key);

  let applied = false;
  if (plan.useStored) {
    try {
      applySettingsObject(plan.document);
      applied = true;
    } catch (err) {
      console.warn('Error parsing settings from localStorage, falling back to server settings', err);
    }
  }
  if (!applied) {
    try {
      applySettingsObject(await fetchDefaultSettings());
    } catch (err) {
      console.error('Error during settings initialization:', err);
    }
  }
  await finishStartup();
}
