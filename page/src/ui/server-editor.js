// The settings dialog's second tab: the list of the working copy of the catalogue with
// duplicate, edit and delete, and the form that checks a server, verifies it with one probe per
// ticked transport (all at once) and then adds or replaces the record. Changes stay in the
// working copy until the dialog is saved.

import { state } from '../state.js';
import { invoke, isDesktopApp } from '../platform.js';
import { buildServerFromForm, FORM_PROTOCOL_ORDER } from '../lib/ip.js';
import { formGroupOptions, DEFAULT_TEST_DOMAINS } from '../lib/settings-doc.js';
import { textOf } from '../lib/text.js';
import { connectionTestCall, CONNECTION_TEST_TIMEOUT_MS } from '../lib/probe-call.js';
import { buildDnsQuery, dohGetUrl, dohTestUrlError } from '../lib/dns-query.js';
import {
  STATUS_TONES,
  TESTING_STATUS_TEXT,
  connectionTestSummary,
  editIndexAfterRemoval,
  rejectionText,
  verificationErrorSummary,
} from '../lib/server-editor.js';
import { showCustomDialog, showRefusal } from './custom-dialog.js';

// The connection test asks for the first default test domain.
const TEST_DOMAIN = DEFAULT_TEST_DOMAINS[0];

const PROTOCOL_BOX_IDS = {
  UDP: 'dns-proto-udp',
  TCP: 'dns-proto-tcp',
  DoH: 'dns-proto-doh',
  DoT: 'dns-proto-dot',
  Ping: 'dns-proto-ping',
};

function byId(id) {
  return document.getElementById(id);
}

function getEditIndex() {
  const value = parseInt(byId('dns-edit-index')?.value, 10);
  return Number.isInteger(value) ? value : -1;
}

function setEditIndex(index) {
  const field = byId('dns-edit-index');
  if (field) field.value = String(index);
}

function setFormMode(heading, submitLabel) {
  const title = byId('dns-form-title');
  if (title) title.textContent = heading;
  const submit = byId('btn-dns-submit');
  if (submit) submit.textContent = submitLabel;
}

function restoreSubmitButton() {
  const submit = byId('btn-dns-submit');
  if (!submit) return;
  submit.disabled = false;
  submit.textContent = getEditIndex() >= 0 ? 'Update Server' : 'Add Server';
}

function showStatus(tone, text) {
  const status = byId('dns-test-status');
  if (!status) return;
  const colours = STATUS_TONES[tone];
  status.style.background = colours.background;
  status.style.border = colours.border;
  status.style.color = colours.color;
  status.textContent = text;
  status.style.display = 'block';
}

function hideStatus() {
  const status = byId('dns-test-status');
  if (!status) return;
  status.textContent = '';
  status.style.display = 'none';
}

// ---------------------------------------------------------------------------
// The list

function rowButton(title, ariaLabel, handler, index, icon, extraClass = '') {
  const button = document.createElement('button');
  button.type = 'button';
  button.className = `row-btn ${extraClass}`.trim();
  button.title = title;
  button.setAttribute('aria-label', ariaLabel);
  button.setAttribute('onclick', `${handler}(${index})`);
  button.innerHTML = icon;
  return button;
}

export function renderSettingsDnsList() {
  const list = byId('settings-dns-list');
  if (!list) return;
  const rows = state.activeDnsServers.map((server, index) => {
    const name = textOf(server?.name ?? '');
    const row = document.createElement('li');
    row.className = 'dns-row';

    const info = document.createElement('div');
    info.className = 'dns-row-info';
    const head = document.createElement('div');
    head.className = 'dns-row-head';
    const title = document.createElement('strong');
    title.className = 'dns-row-name';
    title.textContent = name;
    title.title = textOf(server?.fullName || name);
    const badge = document.createElement('span');
    badge.className = 'dns-row-group';
    badge.textContent = textOf(server?.group || 'Custom');
    head.append(title, badge);
    const url = document.createElement('div');
    url.className = 'dns-row-url';
    url.textContent = server?.url || '';
    url.title = server?.url || '';
    info.append(head, url);

    const actions = document.createElement('div');
    actions.className = 'dns-row-actions';
    actions.append(
      rowButton('Duplicate', `Duplicate ${name} settings`, 'duplicateDnsServer', index, COPY_ICON),
      rowButton('Edit', `Edit ${name} settings`, 'editDnsServer', index, EDIT_ICON),
      rowButton('Delete', `Delete ${name}`, 'removeDnsServer', index, DELETE_ICON, 'row-btn-danger'),
    );
    row.append(info, actions);
    return row;
  });
  list.replaceChildren(...rows);
}

// ---------------------------------------------------------------------------
// The form

export function populateDnsFormGroupDropdown(selectedGroup) {
  const select = byId('dns-group-input');
  if (!select) return;
  const wanted = selectedGroup || 'Custom';
  const options = formGroupOptions(state.activeDnsServers, selectedGroup).map(({ value, label }) => {
    const option = document.createElement('option');
    option.value = textOf(value);
    option.textContent = textOf(label);
    return option;
  });
  select.replaceChildren(...options);
  for (const option of select.options) option.selected = option.value === wanted;
}

export function handleDnsGroupInputChange(value) {
  const custom = byId('dns-group-custom-input');
  if (!custom) return;
  if (value === '__NEW__') {
    custom.style.display = '';
    custom.focus();
  } else {
    custom.style.display = 'none';
  }
}

function setProtocolBoxes(protocols) {
  for (const [protocol, id] of Object.entries(PROTOCOL_BOX_IDS)) {
    const box = byId(id);
    if (box) box.checked = !Array.isArray(protocols) || protocols.includes(protocol);
  }
}

function checkedProtocols() {
  return FORM_PROTOCOL_ORDER.filter((p) => byId(PROTOCOL_BOX_IDS[p])?.checked);
}

function setField(id, value) {
  const el = byId(id);
  if (el) el.value = value;
}

export function cancelDnsForm() {
  setEditIndex(-1);
  for (const id of ['dns-name-input', 'dns-domain-input', 'dns-url-input', 'dns-ips-input', 'dns-ipv6-input']) {
    setField(id, '');
  }
  // Built anew rather than re-selected: the list then offers a group created by the last save,
  // and WebKit, which remembers the last option the user picked, reports the next pick of
  // "+ Create New Category..." as a change again.
  populateDnsFormGroupDropdown('Custom');
  const custom = byId('dns-group-custom-input');
  if (custom) {
    custom.value = '';
    custom.style.display = 'none';
  }
  setProtocolBoxes(null);
  const ignoreCors = byId('dns-ignore-cors-input');
  if (ignoreCors) ignoreCors.checked = false;
  hideStatus();
  setFormMode('Add DNS Server', 'Add Server');
}

function fillForm(server) {
  setField('dns-name-input', textOf(server.name ?? ''));
  setField('dns-domain-input', textOf(server.domain ?? ''));
  setField('dns-url-input', textOf(server.url ?? ''));
  setField('dns-ips-input', Array.isArray(server.ips) ? server.ips.join(', ') : '');
  setField('dns-ipv6-input', Array.isArray(server.ipv6) ? server.ipv6.join(', ') : '');
  populateDnsFormGroupDropdown(server.group || 'Custom');
  const custom = byId('dns-group-custom-input');
  if (custom) {
    custom.value = '';
    custom.style.display = 'none';
  }
  const ignoreCors = byId('dns-ignore-cors-input');
  if (ignoreCors) ignoreCors.checked = server.allowCors !== true;
  setProtocolBoxes(server.protocols);
  hideStatus();
}

export function editDnsServer(index) {
  const server = state.activeDnsServers[index];
  if (!server) return;
  setEditIndex(index);
  fillForm(server);
  setFormMode('Edit DNS Server', 'Update Server');
}

export function duplicateDnsServer(index) {
  const server = state.activeDnsServers[index];
  if (!server) return;
  editDnsServer(index);
  setEditIndex(-1);
  setField('dns-name-input', `${server.name ?? ''} (Copy)`);
  setFormMode('Duplicate DNS Server', 'Add Server');
  byId('dns-name-input')?.scrollIntoView({ behavior: 'smooth', block: 'center' });
}

export function removeDnsServer(index) {
  const server = state.activeDnsServers[index];
  if (!server) return;
  showCustomDialog({
    title: 'Delete DNS Server',
    message: `Are you sure you want to remove "${server.name ?? ''}"?`,
    confirmText: 'Delete',
    onConfirm: () => {
      // The list may have been redrawn while the dialog was open; remove that very record.
      const at = state.activeDnsServers[index] === server ? index : state.activeDnsServers.indexOf(server);
      if (at === -1) return;
      state.activeDnsServers.splice(at, 1);
      const next = editIndexAfterRemoval(getEditIndex(), at);
      if (next.clear) cancelDnsForm();
      else setEditIndex(next.editIndex);
      renderSettingsDnsList();
    },
  });
}

// Replaces the record at editIndex (0 or more) or appends it; clears the form; redraws the list.
export function saveDnsServerObject(serverObj, editIndex) {
  if (editIndex >= 0 && editIndex < state.activeDnsServers.length) state.activeDnsServers[editIndex] = serverObj;
  else state.activeDnsServers.push(serverObj);
  cancelDnsForm();
  renderSettingsDnsList();
}

function readForm() {
  return {
    name: byId('dns-name-input')?.value,
    domain: byId('dns-domain-input')?.value,
    url: byId('dns-url-input')?.value,
    ipsText: byId('dns-ips-input')?.value,
    ipv6Text: byId('dns-ipv6-input')?.value,
    group: byId('dns-group-input')?.value,
    customGroup: byId('dns-group-custom-input')?.value,
    ignoreCors: !!byId('dns-ignore-cors-input')?.checked,
    protocols: checkedProtocols(),
  };
}

export async function saveDnsForm() {
  const fields = readForm();
  const built = buildServerFromForm(fields);
  if (!built.ok) {
    showRefusal(built.title, built.message);
    return;
  }
  const record = built.record;
  const ignoreCors = fields.ignoreCors;

  // The record being edited, followed by identity: other rows may be deleted during the test.
  const editIndex = getEditIndex();
  const edited = editIndex >= 0 ? state.activeDnsServers[editIndex] : undefined;
  const saveRecord = () => {
    const at = edited === undefined ? -1 : state.activeDnsServers.indexOf(edited);
    saveDnsServerObject(record, at);
    hideStatus();
  };

  const submit = byId('btn-dns-submit');
  showStatus('testing', TESTING_STATUS_TEXT);
  if (submit) {
    submit.disabled = true;
    submit.textContent = 'Testing...';
  }

  const desktop = isDesktopApp();
  const toTest = record.protocols.filter((p) => desktop || p === 'DoH');
  if (toTest.length === 0) {
    saveRecord();
    restoreSubmitButton();
    return;
  }

  try {
    const results = await Promise.all(toTest.map((protocol) => testProtocol(protocol, record, ignoreCors)));
    const summary = connectionTestSummary(results, ignoreCors);
    if (summary.allOk) {
      showStatus('success', summary.statusText);
      setTimeout(() => {
        saveRecord();
        restoreSubmitButton();
      }, 800);
      return;
    }
    showStatus('failure', summary.statusText);
    restoreSubmitButton();
    const { title, message, confirmText, corsRetry } = summary.dialog;
    showCustomDialog({
      title,
      message,
      confirmText,
      onConfirm: corsRetry
        ? () => {
            const box = byId('dns-ignore-cors-input');
            if (box) box.checked = true;
            saveDnsForm();
          }
        : saveRecord,
    });
  } catch (err) {
    const summary = verificationErrorSummary(err);
    showStatus('failure', summary.statusText);
    restoreSubmitButton();
    showCustomDialog({ ...summary.dialog, onConfirm: saveRecord });
  }
}

// ---------------------------------------------------------------------------
// The connection test

// One transport against the form's record: {success, protocol, error?, isCorsBlock?, modeUsed?}.
export async function testProtocol(protocol, serverObj, ignoreCors) {
  if (protocol === 'DoH') {
    if (!serverObj.url) return { success: false, protocol, error: 'No DoH URL provided' };
    return { ...(await testDohConnection(serverObj.url, ignoreCors)), protocol };
  }
  const call = connectionTestCall(protocol, serverObj, { desktop: isDesktopApp(), domain: TEST_DOMAIN });
  if (call.error) return { success: false, protocol, error: call.error };
  try {
    await invoke(call.command, call.args);
    return { success: true, protocol };
  } catch (reason) {
    return { success: false, protocol, error: rejectionText(reason) };
  }
}

// The DoH endpoint once: natively on the desktop, else a GET from the page (with a second,
// opaque attempt to tell a CORS refusal from an unreachable server).
export async function testDohConnection(url, ignoreCors) {
  try {
    const urlError = dohTestUrlError(url);
    if (urlError) return { success: false, error: urlError };

    if (isDesktopApp()) {
      try {
        await invoke('test_doh_dns', { url, domain: TEST_DOMAIN, timeoutMs: CONNECTION_TEST_TIMEOUT_MS });
        return { success: true, modeUsed: 'native' };
      } catch (reason) {
        return { success: false, error: rejectionText(reason), isCorsBlock: false };
      }
    }

    const requestUrl = dohGetUrl(url, buildDnsQuery(TEST_DOMAIN));
    const attempt = async (mode) => {
      const controller = new AbortController();
      const timer = setTimeout(() => controller.abort(), CONNECTION_TEST_TIMEOUT_MS);
      try {
        return await fetch(requestUrl, {
          method: 'GET',
          mode,
          credentials: 'omit',
          cache: 'no-store',
          signal: controller.signal,
        });
      } finally {
        clearTimeout(timer);
      }
    };
    const mode = ignoreCors ? 'no-cors' : 'cors';
    try {
      const response = await attempt(mode);
      if (response.status === 0 || response.ok) return { success: true, modeUsed: mode };
      return { success: false, error: `HTTP Error ${response.status}: ${response.statusText || 'Not Found'}` };
    } catch (err) {
      let error;
      if (err && err.name === 'AbortError') error = 'Connection timed out (3.5s limit)';
      else if (err instanceof TypeError) error = 'Network error or CORS restrictions';
      else error = (err && err.message) || 'Failed to connect';
      if (!ignoreCors) {
        try {
          await attempt('no-cors');
          return {
            success: false,
            error: "CORS error: Server is reachable but does not support CORS requests. Try checking 'Ignore CORS'.",
            isCorsBlock: true,
          };
        } catch {
          // Unreachable in either mode: the first error stands.
        }
      }
      return { success: false, error };
    }
  } catch (err) {
    return { success: false, error: (err && err.message) || 'Unexpected verification error' };
  }
}

const ICON_ATTRS =
  'viewBox="0 0 24 24" width="16" height="16" aria-hidden="true" fill="none" stroke="currentColor" ' +
  'stroke-width="2" stroke-linecap="round" stroke-linejoin="round"';
const COPY_ICON = `<svg ${ICON_ATTRS}><rect x="9" y="9" width="12" height="12" rx="2"/><path d="M5 15V5a2 2 0 0 1 2-2h10"/></svg>`;
const EDIT_ICON = `<svg ${ICON_ATTRS}><path d="M4 20h4L19 9l-4-4L4 16v4z"/></svg>`;
const DELETE_ICON = `<svg ${ICON_ATTRS}><path d="M3 6h18M8 6V4h8v2M19 6l-1 14H6L5 6"/></svg>`;
