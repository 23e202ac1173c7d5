// Sharing a server's result as a results link (the share dialog), the redirect to the fastest
// server's link after a run where the platform wants it, and catching the page up when it
// comes back to the foreground.

import { state } from '../state.js';
import { getPlatform, hasBridge, invoke } from '../platform.js';
import { buildResultsLink } from '../lib/results-link.js';
import { autoRedirectIndex, AUTO_REDIRECT_DELAY_MS } from '../lib/share-rules.js';
import { isAndroidClient } from '../lib/platform-info.js';

const COPY_LABEL = 'Copy Link';
const COPIED_LABEL = 'Copied!';
const COPIED_MS = 2000;
const HEADER_COLLAPSE_AFTER_MS = 4000;

function isAndroidApp() {
  return (getPlatform() === 'app' || hasBridge()) && isAndroidClient(navigator.userAgent);
}

function canShare() {
  return typeof navigator.share === 'function';
}

function showCopied(button) {
  if (!button) return;
  button.textContent = COPIED_LABEL;
  setTimeout(() => {
    button.textContent = COPY_LABEL;
  }, COPIED_MS);
}

export function openShareDialog(index, event, preventOverlay) {
  if (event && typeof event.stopPropagation === 'function') event.stopPropagation();
  const server = state.dnsServers[index];
  if (!server) return;
  state.currentShareUrl = buildResultsLink(server, state.activeProtocol, state.currentLatencies[index]);
  if (preventOverlay === true) return;

  const nativeButton = document.getElementById('share-dialog-native');
  if (nativeButton) nativeButton.style.display = canShare() || isAndroidApp() ? 'block' : 'none';
  const copyButton = document.getElementById('share-dialog-copy');
  if (copyButton) copyButton.textContent = COPY_LABEL;
  document.getElementById('share-dialog-overlay')?.classList.add('active');
}

export function closeShareDialog() {
  document.getElementById('share-dialog-overlay')?.classList.remove('active');
}

export async function copyShareUrl() {
  const button = document.getElementById('share-dialog-copy');
  const url = state.currentShareUrl;
  if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
    try {
      await navigator.clipboard.writeText(url);
      showCopied(button);
    } catch (error) {
      console.error('Failed to copy: ', error);
    }
    return;
  }
  const field = document.createElement('textarea');
  field.value = url;
  document.body.appendChild(field);
  field.select();
  document.execCommand('copy');
  field.remove();
  showCopied(button);
}

export async function nativeShareUrl() {
  const url = state.currentShareUrl;
  if (isAndroidApp()) {
    try {
      await invoke('share_url_android', { url });
      console.log('Shared results link through the Android app');
    } catch (error) {
      console.error('Android share failed:', error);
    }
    return;
  }
  if (!canShare()) return;
  try {
    await navigator.share({ title: 'Nimbrel Results', text: 'Check out these Nimbrel results!', url });
  } catch (error) {
    console.log('Share failed:', error);
  }
}

/**
 * Called at the end of a run: where the platform asks for it (never on the desktop program),
 * waits 3 s and, when the user has left the page alone since the run ended, navigates to the
 * fastest server's results link. `navigate` is the navigation itself (a test may pass its own).
 */
export async function autoRedirectToResults(navigate = (url) => window.location.assign(url)) {
  if (getPlatform() === 'app' || !state.activeAutoRedirectResults) return;
  await new Promise((resolve) => setTimeout(resolve, AUTO_REDIRECT_DELAY_MS));
  const index = autoRedirectIndex({
    platform: getPlatform(),
    enabled: state.activeAutoRedirectResults,
    lastUserInteractionTime: state.lastUserInteractionTime,
    lastTestFinishedTime: state.lastTestFinishedTime,
    latencies: state.currentLatencies,
  });
  if (index === null) return;
  openShareDialog(index, null, true);
  navigate(state.currentShareUrl);
}

function call(name, ...args) {
  const fn = window[name];
  return typeof fn === 'function' ? fn(...args) : undefined;
}

/** Brings the page up to date at once after it was in the background. */
export function handleRestoreSync() {
  if (!state.isInitialized) return;

  call('drawLiveGraph');

  state.dnsServers.forEach((server, index) => {
    const card = document.getElementById(`dns-card-${index}`);
    if (!card) return;
    card.style.transition = '';
    card.style.transform = '';
    const cleanup = state.cardSortTimeouts?.get(index);
    if (cleanup !== undefined) {
      clearTimeout(cleanup);
      state.cardSortTimeouts.delete(index);
    }
    if (card.classList.contains('expanded') && Array.isArray(server.samples) && server.samples.length > 0) {
      call('drawLatencyGraph', index, server.samples, false);
    }
  });

  const header = document.getElementById('app-header');
  if (state.isTestingGlobal) {
    header?.classList.add('active');
    if (state.globalTotalActiveServers > 0) {
      const fill = document.getElementById('header-progress-fill');
      if (fill) {
        const percent = Math.round((state.globalCompletedActiveServers / state.globalTotalActiveServers) * 100);
        fill.style.width = `${percent}%`;
      }
    }
  } else if (header?.classList.contains('active') && Date.now() - state.lastTestFinishedTime >= HEADER_COLLAPSE_AFTER_MS) {
    const transition = header.style.transition;
    header.style.transition = 'none';
    header.classList.remove('active');
    void header.offsetHeight;
    setTimeout(() => {
      header.style.transition = transition;
    }, 100);
  }

  call('clearDeferredUiAnimations');
  call('sortCards', false);
}
