// Page start-up, in order, from the first line of the script to the idle-time settings
// step. The script is loaded with `defer`, so the document is parsed when this runs.

import { state, setBuiltInSettings, recordInteraction, getActiveIndices } from './state.js';
import { applyPlatformFlags, getPlatform } from './platform.js';
import { initDnsWorker } from './ui/dns-worker-loader.js';
import { createTimerWorker, bgSleep, shouldAnimateUi } from './ui/timers.js';
import {
  initSettings,
  applySettingsObject,
  fetchDefaultSettings,
  populateProtocolDropdown,
  populateGroupFilterDropdown,
} from './ui/settings-store.js';
import {
  renderCards,
  toggleExpand,
  updateCardVisuals,
  sortCards,
  requestSortCards,
  cancelCardSortAnimation,
  clearDeferredUiAnimations,
  initResultsList,
  resetCardForRun,
  beginCardMeasurement,
  setCardStatus,
  recordCardSample,
  stopCardTesting,
  finishCardMeasurement,
  markCardError,
} from './ui/cards.js';
import {
  updateLiveLatency,
  flushLiveLatency,
  drawLiveGraph,
  resetHeaderDashboard,
  drawLatencyGraph,
  animateLatencyText,
  getWatermarkSvgHtml,
  copyToClipboard,
  copyText,
  showGraphTooltip,
  moveGraphTooltip,
  hideGraphTooltip,
  initGraphResize,
} from './ui/graphs.js';
import { generateLetterIcon } from './lib/letter-icon.js';
import { deferInit } from './ui/startup.js';
import { initTheme, applyAppTheme, setAppTheme, getCookieValue, createCookie } from './ui/theme.js';
import { initControlPanelClicks } from './ui/control-panel.js';
import { initTitleBar } from './ui/titlebar.js';
import { initKeyboardShortcuts } from './ui/keyboard.js';
import { initExternalLinks } from './ui/links.js';
import { hideSplashScreen } from './ui/splash.js';
import { startTest, stopTest, runSingleTest, testServer } from './ui/run.js';
import {
  openSettings,
  closeSettings,
  closeSettingsOnClickOutside,
  switchSettingsTab,
  addDomainFromInput,
  handleDomainInputKeydown,
  removeDomain,
  renderSettingsDomainsList,
  saveSettings,
  saveAndStartTest,
  resetToDefaults,
} from './ui/settings-dialog.js';
import {
  renderSettingsDnsList,
  populateDnsFormGroupDropdown,
  handleDnsGroupInputChange,
  cancelDnsForm,
  saveDnsForm,
  duplicateDnsServer,
  editDnsServer,
  removeDnsServer,
  saveDnsServerObject,
  testProtocol,
  testDohConnection,
} from './ui/server-editor.js';
import { showCustomDialog } from './ui/custom-dialog.js';
import { detectAndInjectSystemDns } from './ui/system-dns.js';
import {
  exportSettings,
  triggerImportSettings,
  importSettings,
  processImportedSettingsJson,
  downloadSettingsFile,
} from './ui/import-export.js';
import {
  openShareDialog,
  closeShareDialog,
  copyShareUrl,
  nativeShareUrl,
  autoRedirectToResults,
  handleRestoreSync,
} from './ui/share.js';
import { testServerBrowserPath } from './ui/browser-measure.js';

// Handlers that markup calls by name, including markup built at run time. This is the one
// place where page functions become globals.
const markupHandlers = {
  openSettings,
  closeSettings,
  closeSettingsOnClickOutside,
  switchSettingsTab,
  copyText,
  showGraphTooltip,
  moveGraphTooltip,
  hideGraphTooltip,
  toggleExpand,
  startTest,
  stopTest,
  runSingleTest,
  addDomainFromInput,
  handleDomainInputKeydown,
  removeDomain,
  resetToDefaults,
  saveSettings,
  saveAndStartTest,
  handleDnsGroupInputChange,
  cancelDnsForm,
  saveDnsForm,
  duplicateDnsServer,
  editDnsServer,
  removeDnsServer,
  exportSettings,
  triggerImportSettings,
  importSettings,
  openShareDialog,
  closeShareDialog,
  copyShareUrl,
  nativeShareUrl,
};

// Functions other page code and the native side may call by name.
const pageFunctions = {
  hideSplashScreen,
  deferInit,
  initSettings,
  applyAppTheme,
  setAppTheme,
  getCookieValue,
  createCookie,
  bgSleep,
  shouldAnimateUi,

  // Settings
  applySettingsObject,
  fetchDefaultSettings,
  populateProtocolDropdown,
  populateGroupFilterDropdown,

  // Run state
  getActiveIndices,
  recordInteraction,

  // Result cards and ranking
  renderCards,
  generateLetterIcon,
  updateCardVisuals,
  sortCards,
  requestSortCards,
  cancelCardSortAnimation,
  clearDeferredUiAnimations,
  resetCardForRun,
  beginCardMeasurement,
  setCardStatus,
  recordCardSample,
  stopCardTesting,
  finishCardMeasurement,
  markCardError,

  // Runs
  testServer,

  // Live readout and graphs
  updateLiveLatency,
  flushLiveLatency,
  drawLiveGraph,
  resetHeaderDashboard,
  drawLatencyGraph,
  animateLatencyText,
  getWatermarkSvgHtml,
  copyToClipboard,

  // Settings dialog, server editor, system resolvers
  showCustomDialog,
  renderSettingsDomainsList,
  renderSettingsDnsList,
  populateDnsFormGroupDropdown,
  saveDnsServerObject,
  testProtocol,
  testDohConnection,
  detectAndInjectSystemDns,

  // Settings file, sharing and the browser measurement path
  processImportedSettingsJson,
  downloadSettingsFile,
  autoRedirectToResults,
  handleRestoreSync,
  testServerBrowserPath,
};

Object.assign(window, markupHandlers, pageFunctions);

// The page-level variables, read by the end-to-end suite and handy when diagnosing a page.
Object.defineProperty(window, '__nimbrelState', { value: state });

function onDomReady(fn) {
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', fn, { once: true });
  else fn();
}

function start() {
  // 1. The splash's minimum time counts from here.
  state.scriptStartTime = performance.now();

  // 2. Platform and operating system.
  state.platform = getPlatform();
  applyPlatformFlags();

  // 3. Built-in settings values until a document is applied.
  setBuiltInSettings(state.platform);

  // 4. The DoH worker, once the window has loaded.
  initDnsWorker();

  // 5. Transitions are allowed once the document is parsed.
  onDomReady(() => document.documentElement.classList.remove('preload'));

  // 6. Interaction tracking, the background timer worker, graph redraws on resize and the
  //    results list's clicks.
  for (const type of ['click', 'mousemove', 'touchstart', 'scroll']) {
    window.addEventListener(type, recordInteraction, { capture: true, passive: true });
  }
  createTimerWorker();
  initGraphResize();
  initResultsList();

  // 7. Settings when the page is idle.
  deferInit();

  // 8. Theme.
  initTheme();

  // 9. Catch up when the page comes back to the foreground, once start-up has finished.
  const restore = () => {
    if (state.isInitialized && typeof window.handleRestoreSync === 'function') window.handleRestoreSync();
  };
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') restore();
  });
  window.addEventListener('focus', restore);

  // 10. Control panel, title bar, F11 and outgoing links.
  initControlPanelClicks();
  initTitleBar();
  initKeyboardShortcuts();
  initExternalLinks();
}

start();
