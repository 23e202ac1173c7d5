// Runs: the start of a run with its pool of workers over one queue, the end of a run, the
// stop with its three stop-button modes, the measurement of one server from its card, and
// the per-server measurement itself (testServer).
//
// Cancellation is by run id only: a stop or a newer run increments `currentTestRunId`, and
// every piece of work that carries an older id drops what it has when it next looks. Probe
// calls already made are never aborted; their late answers are ignored.

import { state, getActiveIndices } from '../state.js';
import { invoke, isDesktopApp } from '../platform.js';
import { calculateMetric, queryStatusLabel, runMeasurementLoop } from '../lib/metrics.js';
import { probeCall } from '../lib/probe-call.js';
import {
  beginCardMeasurement,
  cardsBuilt,
  clearDeferredUiAnimations,
  finishCardMeasurement,
  markCardError,
  recordCardSample,
  requestSortCards,
  resetCardForRun,
  setCardStatus,
  sortCards,
  updateCardVisuals,
} from './cards.js';
import { drawLiveGraph, flushLiveLatency, resetHeaderDashboard, updateLiveLatency } from './graphs.js';
import { bgSleep, shouldAnimateUi } from './timers.js';
import { testServerBrowserPath } from './browser-measure.js';

// Pause after every measured query on the native path.
export const QUERY_PAUSE_MS = 50;
// Stop-button mode "after_15s": when the stop button appears.
export const STOP_BUTTON_DELAY_MS = 15000;
// How long an expanded header stays open after a run that ended while the page was watched.
const HEADER_COLLAPSE_DELAY_MS = 4000;
// A header collapsed without its transition gets it back this much later.
const TRANSITION_RESTORE_MS = 100;

const byId = (id) => document.getElementById(id);
const panelEl = () => document.querySelector('.control-panel');
const indexFromId = (id) => Number(String(id).slice(String(id).lastIndexOf('-') + 1));

// Functions of other page modules reached by name (sharing), so that this module does not
// depend on them.
function callPageFunction(name, ...args) {
  const fn = window[name];
  return typeof fn === 'function' ? fn(...args) : undefined;
}

const isCurrent = (runId) => runId === state.currentTestRunId;

// ---------------------------------------------------------------------------
// Buttons and panel

function setRunButton(enabled, text) {
  const run = byId('run-btn');
  if (!run) return;
  run.disabled = !enabled;
  run.textContent = text;
}

function showSettingsButton(shown) {
  const settings = byId('settings-toggle');
  if (settings) settings.style.display = shown ? '' : 'none';
}

function hideStopButton() {
  const stop = byId('stop-btn');
  if (stop) {
    stop.style.display = 'none';
    stop.style.visibility = '';
  }
  clearTimeout(state.stopTimer);
  state.stopTimer = null;
}

function panelMinimized(panel = panelEl()) {
  if (!panel) return;
  panel.classList.remove('hidden', 'faded-bottom');
  panel.classList.add('minimized');
}

function panelHidden(panel = panelEl()) {
  if (!panel) return;
  panel.classList.add('hidden');
  panel.classList.remove('minimized', 'faded-bottom');
}

// Switches the panel's state with its transition off, so that it jumps there.
function withoutTransition(el, change) {
  if (!el) return;
  el.style.transition = 'none';
  change(el);
  void el.offsetHeight;
  el.style.transition = '';
}

// The stop button and the panel at the start of a run, as the stop-button mode says.
function applyStopButtonMode(runId) {
  const stop = byId('stop-btn');
  clearTimeout(state.stopTimer);
  state.stopTimer = null;
  if (stop) {
    stop.style.display = 'flex';
    stop.classList.remove('faded-red');
  }
  if (state.activeStopButtonMode === 'always') {
    if (stop) stop.style.visibility = 'visible';
    panelMinimized();
    return;
  }
  if (stop) stop.style.visibility = 'hidden';
  panelHidden();
  if (state.activeStopButtonMode !== 'after_15s') return;
  state.stopTimer = setTimeout(() => {
    state.stopTimer = null;
    if (!isCurrent(runId) || !state.isTestingGlobal) return;
    const button = byId('stop-btn');
    if (button) {
      button.style.visibility = 'visible';
      button.classList.add('faded-red');
    }
    const panel = panelEl();
    panel?.classList.remove('hidden');
    panel?.classList.add('minimized');
  }, STOP_BUTTON_DELAY_MS);
}

function setProgress(completed, total) {
  const fill = byId('header-progress-fill');
  if (fill) fill.style.width = `${total > 0 ? Math.round((completed / total) * 100) : 0}%`;
}

// ---------------------------------------------------------------------------
// One server

// Which measurement of a card is its latest: a measurement that went stale gives the bar back
// only when no newer one has taken the card since.
const cardOwners = new Map();

function releaseStaleCard(index, token) {
  if (cardOwners.get(index) === token) {
    cardOwners.delete(index);
    byId(`bar-${index}`)?.classList.remove('testing');
  }
}

// The native path: one probe call per query through the bridge, timed by the native side.
function measureNatively(server, index, isStale) {
  const domains = Array.isArray(state.activeDomains) ? [...state.activeDomains] : [];
  const n = domains.length;
  const protocol = state.activeProtocol;
  const timeoutMs = state.activeTimeout;
  return runMeasurementLoop({
    domains,
    serverName: server.name,
    cacheBusting: !!state.activeEnableCacheBusting,
    samples: server.samples,
    queryDomains: server.queryDomains,
    isStale,
    query: (name) => {
      const { command, args } = probeCall(protocol, server, name, timeoutMs);
      return invoke(command, args);
    },
    pause: () => bgSleep(QUERY_PAUSE_MS),
    onStatus: (i) => setCardStatus(index, queryStatusLabel(i, n)),
    onMeasured: ({ i, duration }) => {
      if (duration !== null) updateLiveLatency(duration);
      recordCardSample(index, i, n);
    },
    log: (text) => console.warn(text),
  });
}

// The browser path (no native bridge): the DoH worker or the in-page loop. Resolves like the
// native path: {stale: true}, or {stale: false, figure}.
async function measureInBrowser(server, index, runId) {
  const outcome = await testServerBrowserPath(server, index, runId);
  if (outcome === null || outcome === undefined) return { stale: true };
  return { stale: false, figure: outcome.avg ?? null };
}

/**
 * Measures one server: a warm-up query, then one query per test domain, and puts the outcome
 * on its card. `runId` is the calling run's id, or undefined for a single-server test (which
 * never goes stale). Resolves to the latency figure, or null when nothing succeeded or the run
 * went stale.
 */
export async function testServer(server, cardId, speedId, statusId, runId) {
  const index = indexFromId(cardId);
  const hasRun = runId !== undefined && runId !== null;
  const isStale = () => hasRun && !isCurrent(runId);
  const token = {};
  cardOwners.set(index, token);

  beginCardMeasurement(index);
  server.samples = [];
  server.queryDomains = [];

  let figure;
  if (isDesktopApp()) {
    const result = await measureNatively(server, index, isStale);
    // A stop during the last pause also counts: nothing of a stale run reaches the card.
    if (result.stale || isStale()) {
      releaseStaleCard(index, token);
      return null;
    }
    figure = calculateMetric(result.durations, state.activeLatencyMetric);
  } else {
    const result = await measureInBrowser(server, index, runId);
    if (result.stale || isStale()) {
      releaseStaleCard(index, token);
      return null;
    }
    figure = result.figure;
  }

  if (cardOwners.get(index) === token) cardOwners.delete(index);
  state.currentLatencies[index] = figure;
  finishCardMeasurement(index, figure);
  return figure;
}

// ---------------------------------------------------------------------------
// A full run

// Collapses the header, with its transition off when the page is not being watched.
async function collapseHeaderLater(runId, animated) {
  await bgSleep(animated ? HEADER_COLLAPSE_DELAY_MS : 0);
  if (!isCurrent(runId)) return;
  const header = byId('app-header');
  if (!header) return;
  if (animated) {
    header.classList.remove('active');
    return;
  }
  header.style.transition = 'none';
  header.classList.remove('active');
  void header.offsetHeight;
  setTimeout(() => {
    header.style.transition = '';
  }, TRANSITION_RESTORE_MS);
}

function endRun(runId) {
  flushLiveLatency();
  const active = shouldAnimateUi();
  requestSortCards(true, active);
  if (!active) clearDeferredUiAnimations();
  collapseHeaderLater(runId, active);

  setRunButton(true, 'Start Nimbrel');
  state.isTestingGlobal = false;
  state.lastTestFinishedTime = Date.now();

  hideStopButton();
  showSettingsButton(true);

  if (state.platform !== 'app' && state.activeAutoRedirectResults) callPageFunction('autoRedirectToResults');
  if (!active) clearDeferredUiAnimations();
  panelMinimized();
}

// One cooperative worker of the pool: takes the next server of the shared queue until the
// queue is empty or the run is no longer current.
async function poolWorker(runId, queue) {
  for (;;) {
    if (queue.length === 0 || !isCurrent(runId)) return;
    const index = queue.shift();
    let result = null;
    let failure = null;
    try {
      result = await testServer(state.dnsServers[index], `dns-card-${index}`, `dns-speed-${index}`, `saving-${index}`, runId);
    } catch (error) {
      failure = { error };
    }
    if (!isCurrent(runId)) return;
    if (failure) {
      console.error(`Worker error testing server ${index}:`, failure.error);
      state.currentLatencies[index] = null;
      markCardError(index);
    } else {
      state.currentLatencies[index] = result;
    }
    state.globalCompletedActiveServers++;
    setProgress(state.globalCompletedActiveServers, state.globalTotalActiveServers);
    updateCardVisuals();
    requestSortCards();
  }
}

/**
 * Starts a run over the active set. Settles when the run has ended, been stopped or been
 * superseded by a newer run.
 */
export async function startTest() {
  if (!state.isInitialized) return;
  const runId = ++state.currentTestRunId;
  state.isTestingGlobal = true;
  const poolSize = state.activeConcurrency;

  setRunButton(false, 'Testing...');
  showSettingsButton(false);
  applyStopButtonMode(runId);

  const active = getActiveIndices();
  state.globalTotalActiveServers = active.length;
  state.globalCompletedActiveServers = 0;

  resetHeaderDashboard();
  drawLiveGraph();
  byId('app-header')?.classList.add('active');
  setProgress(0, active.length);

  // Cards still being built (right after a settings change) are waited for: a run never
  // measures a server whose card is not there yet.
  await cardsBuilt();
  if (!isCurrent(runId)) return;

  for (const index of active) {
    // A card of an older run that was stopped or superseded mid-measurement is waiting now.
    byId(`dns-card-${index}`)?.classList.remove('active');
    byId(`bar-${index}`)?.classList.remove('testing');
    resetCardForRun(index);
    const server = state.dnsServers[index];
    if (server) server.samples = [];
  }
  state.currentLatencies.fill(null);

  const queue = [...active];
  const workers = [];
  for (let k = 0; k < poolSize; k++) workers.push(poolWorker(runId, queue));
  await Promise.all(workers);

  if (!isCurrent(runId)) return;
  endRun(runId);
}

/** Stops the full run in progress; outstanding probe calls finish unseen. */
export function stopTest() {
  if (!state.isTestingGlobal) return;
  state.dnsWorker?.postMessage({ type: 'STOP_TEST', runId: state.currentTestRunId });
  state.currentTestRunId++;
  state.isTestingGlobal = false;

  setRunButton(true, 'Start Nimbrel');
  hideStopButton();
  showSettingsButton(true);
  byId('app-header')?.classList.remove('active');
  panelMinimized();

  // Cards that were mid-measurement go back to a neutral look; their status text and bar
  // keep what the stopped run had reached.
  for (const index of cardOwners.keys()) {
    byId(`dns-card-${index}`)?.classList.remove('active');
    byId(`bar-${index}`)?.classList.remove('testing');
  }
  cardOwners.clear();

  updateCardVisuals();
  requestSortCards();
}

/** Measures the one server `dnsServers[index]` from its card; not during a full run. */
export async function runSingleTest(index) {
  if (state.isTestingGlobal) return;
  const panel = panelEl();
  withoutTransition(panel, panelHidden);
  try {
    const result = await testServer(state.dnsServers[index], `dns-card-${index}`, `dns-speed-${index}`, `saving-${index}`);
    state.currentLatencies[index] = result;
    sortCards();
  } catch (error) {
    console.error(`Worker error testing server ${index}:`, error);
  } finally {
    withoutTransition(panel, panelMinimized);
  }
}
