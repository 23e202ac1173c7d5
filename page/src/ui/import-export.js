// The settings dialog's "Export" and "Import": the whole settings document to and from a file.
// The desktop program goes through the native save and open dialogs; elsewhere, or when the
// native path fails, the web view's download, share facility, clipboard and file chooser.

import { state } from '../state.js';
import { hasBridge, invoke, isDesktopApp, errorText, getPlatform } from '../platform.js';
import {
  SETTINGS_FILE_NAME,
  IMPORT_ERROR_TITLE,
  IMPORT_ERROR_MESSAGE,
  IMPORT_SUCCESS_TITLE,
  IMPORT_SUCCESS_MESSAGE,
  checkImportedSettingsText,
  exportSettingsText,
  readPageFormatVersion,
} from '../lib/settings-doc.js';
import { isAndroidClient, isMobileClient } from '../lib/platform-info.js';

import { showCustomDialog } from './custom-dialog.js';
import { copyToClipboard } from './graphs.js';

// The page's own message dialog, with a single "OK".
function showMessage(title, message) {
  showCustomDialog({ title, message, confirmText: 'OK', showCancel: false });
}

function pageFormatVersion() {
  const meta = document.querySelector('meta[name="dns-settings-version"]');
  return readPageFormatVersion(meta ? meta.getAttribute('content') : null);
}

function isMobile() {
  return isMobileClient(navigator.userAgent, navigator.platform, navigator.maxTouchPoints);
}

function isAndroid() {
  return isAndroidClient(navigator.userAgent);
}

/** Starts a browser download of the settings text under the settings file's name. */
export function downloadSettingsFile(settingsStr) {
  const link = document.createElement('a');
  link.href = `data:text/json;charset=utf-8,${encodeURIComponent(settingsStr)}`;
  link.download = SETTINGS_FILE_NAME;
  document.body.appendChild(link);
  link.click();
  link.remove();
}

export async function exportSettings() {
  const text = exportSettingsText(state, pageFormatVersion());

  if (isDesktopApp() || (isAndroid() && hasBridge())) {
    try {
      const written = await invoke('export_settings_file', { settingsJson: text });
      if (written === true) {
        showMessage('Export Successful', 'Settings have been successfully exported.');
        return;
      }
      // false: the save dialog was cancelled; the download below still hands the file over.
    } catch (error) {
      console.warn('Native export failed, falling back:', error);
    }
  }

  const mobile = isMobile();
  if (getPlatform() === 'web' && !mobile) {
    downloadSettingsFile(text);
    return;
  }

  if (mobile && hasBridge() && isAndroid()) {
    try {
      if (await invoke('share_settings_android', { settingsJson: text })) return;
    } catch (error) {
      console.warn('Android native JNI share failed, falling back to browser methods:', error);
    }
  }

  if (mobile && typeof navigator.share === 'function') {
    try {
      const file = new File([text], SETTINGS_FILE_NAME, { type: 'application/json' });
      if (typeof navigator.canShare === 'function' && navigator.canShare({ files: [file] })) {
        await navigator.share({ files: [file], title: 'DNS Settings Export', text: 'Exported settings from Nimbrel' });
      } else {
        await navigator.share({ title: 'DNS Settings Export', text });
      }
      return;
    } catch (error) {
      if (error && error.name === 'AbortError') return;
      console.warn('Error sharing settings, falling back to clipboard/download:', error);
    }
  }

  if (mobile && (await copyToClipboard(text))) {
    showMessage(
      'Export Copied',
      'Settings copied to clipboard. File downloads/sharing are not supported on this platform.',
    );
    return;
  }

  downloadSettingsFile(text);
}

export async function triggerImportSettings() {
  if (isDesktopApp()) {
    try {
      const contents = await invoke('import_settings_file');
      if (typeof contents === 'string' && contents !== '') await processImportedSettingsJson(contents);
      return;
    } catch (error) {
      console.warn('Native import failed, falling back to file picker:', error);
    }
  }
  document.getElementById('import-file-input')?.click();
}

export async function importSettings(event) {
  const input = event && event.target;
  const file = input && input.files && input.files[0];
  if (!file) return;
  let contents;
  try {
    contents = await file.text();
  } finally {
    // Choosing the same file again must fire another change.
    input.value = '';
  }
  await processImportedSettingsJson(contents);
}

/** Checks a settings text and, when every check passes, replaces all settings with it. */
export async function processImportedSettingsJson(contents) {
  const checked = checkImportedSettingsText(contents);
  let applied = false;
  if (checked.ok) {
    try {
      if (typeof window.applySettingsObject !== 'function') throw new Error('applySettingsObject is not available');
      window.applySettingsObject(checked.settings);
      state.currentLatencies = state.dnsServers.map(() => null);
      applied = true;
    } catch (error) {
      console.error('Error applying imported settings:', errorText(error));
    }
  } else {
    console.warn('Imported settings refused:', checked.problems.join('; '));
  }
  if (applied) showMessage(IMPORT_SUCCESS_TITLE, IMPORT_SUCCESS_MESSAGE);
  else showMessage(IMPORT_ERROR_TITLE, IMPORT_ERROR_MESSAGE);
}
