// Result cards: building them for the active set, icons, expand and collapse, the fastest
// mark, bars and "x faster" labels, and the fastest-first order with its animated reordering.
// The ranking maths is in lib/ranking.js and the card texts in lib/card-content.js.
//
// Every card's element ids end in the server's index in dnsServers: dns-card-<i>, bar-<i>,
// dns-speed-<i>, saving-<i>, details-<i>, share-btn-<i>, graph-wrapper-<i>.

import { state, getActiveIndices } from '../state.js';
import { escapeAttr, escapeHtml } from '../lib/escape.js';
import { activeEndpoint, addressLine, cardIcon, samplesHeading } from '../lib/card-content.js';
import { generateLetterIcon } from '../lib/letter-icon.js';
import {
  DEFERRED_SORT_DELAY_MS,
  SORT_THROTTLE_MS,
  cardMoveTiming,
  computeCardVisuals,
  sortOrder,
  sortSettleDelay,
} from '../lib/ranking.js';
import { GRAPH_PLACEHOLDER, animateLatencyText, clearGraphTimers, drawLatencyGraph, showGraphPlaceholder } from './graphs.js';
import { shouldAnimateUi } from './timers.js';

const CARDS_PER_BATCH = 5;
const NOT_CONFIGURED = 'Not Supported / Configured';

const COPY_ICON =
  '<svg viewBox="0 0 24 24" width="14" height="14" aria-hidden="true" fill="none" stroke="currentColor" stroke-width="2" ' +
  'stroke-linecap="round" stroke-linejoin="round"><rect x="9" y="9" width="12" height="12" rx="2"/>' +
  '<path d="M5 15H4a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1h10a1 1 0 0 1 1 1v1"/></svg>';
const SHARE_ICON =
  '<svg viewBox="0 0 24 24" width="14" height="14" aria-hidden="true" fill="none" stroke="currentColor" stroke-width="2" ' +
  'stroke-linecap="round" stroke-linejoin="round"><circle cx="18" cy="5" r="3"/><circle cx="6" cy="12" r="3"/>' +
  '<circle cx="18" cy="19" r="3"/><path d="M8.6 13.5l6.8 4M15.4 6.5l-6.8 4"/></svg>';
const PLAY_ICON =
  '<svg viewBox="0 0 24 24" width="14" height="14" aria-hidden="true" fill="currentColor"><path d="M7 4.5v15l12.5-7.5z"/></svg>';

export const cardIndexOf = (el) => Number(el.id.slice(el.id.lastIndexOf('-') + 1));
const byId = (id) => document.getElementById(id);
const cardEl = (index) => byId(`dns-card-${index}`);

// ---------------------------------------------------------------------------
// Building

function valueWithCopy(value, copyTitle, isActive) {
  const mark = isActive ? ' active-endpoint" title="Active testing endpoint' : '';
  return (
    '<div class="detail-entry">' +
    `<code class="detail-value${mark}">${escapeHtml(value)}</code>` +
    `<button type="button" class="copy-btn" title="${escapeAttr(copyTitle)}" aria-label="${escapeAttr(copyTitle)}" ` +
    `data-copy="${escapeAttr(value)}" onclick="copyText(this.dataset.copy, this)">${COPY_ICON}</button>` +
    '</div>'
  );
}

function detailItem(label, body) {
  return `<div class="detail-item"><span class="detail-label">${label}</span><div class="detail-values">${body}</div></div>`;
}

function addressList(list, titlePrefix, activeIndex) {
  if (!Array.isArray(list) || list.length === 0) return `<span class="detail-none">${NOT_CONFIGURED}</span>`;
  return list.map((addr, k) => valueWithCopy(addr, `${titlePrefix}${k + 1}`, k === activeIndex)).join('');
}

function cardMarkup(index) {
  const server = state.dnsServers[index];
  const name = server.name ?? '';
  const icon = cardIcon(server);
  const addresses = addressLine(server);
  const active = activeEndpoint(server, state.activeProtocol);
  const domains = Array.isArray(state.activeDomains) ? state.activeDomains.length : 0;

  let details = '';
  if (server.isSystemDns) {
    details += detailItem('Interface Details', `<span class="detail-text">${escapeHtml(server.fullName || name)}</span>`);
  }
  details += detailItem(
    'DoH URL',
    server.url ? valueWithCopy(server.url, 'Copy URL', active?.kind === 'url') : `<span class="detail-none">${NOT_CONFIGURED}</span>`,
  );
  details += detailItem('IPv4 Addresses', addressList(server.ips, 'Copy IP ', active?.kind === 'ipv4' ? active.index : -1));
  details += detailItem('IPv6 Addresses', addressList(server.ipv6, 'Copy IPv6 ', active?.kind === 'ipv6' ? active.index : -1));

  return (
    `<div class="chart-row" id="dns-card-${index}">` +
    '<div class="chart-label">' +
    `<img class="chart-icon" src="${escapeAttr(icon.src)}" width="20" height="20" loading="lazy" decoding="async" ` +
    `alt="${escapeAttr(`${name} logo`)}" data-fallback="1">` +
    '<div class="chart-label-text">' +
    `<span class="chart-name" title="${escapeAttr(server.fullName || name)}">${escapeHtml(name)}</span>` +
    `<span class="chart-ips" title="${escapeAttr(addresses)}">${escapeHtml(addresses)}</span>` +
    '</div></div>' +
    `<div class="chart-bar-container"><div class="chart-bar" id="bar-${index}" style="width: 0%"></div></div>` +
    '<div class="chart-figures">' +
    `<span class="chart-latency" id="dns-speed-${index}">-- ms</span>` +
    `<span class="chart-saving" id="saving-${index}">Ready</span>` +
    '</div>' +
    `<div class="chart-details" id="details-${index}"><div class="details-inner">` +
    `<div class="details-endpoints">${details}` +
    `<button type="button" class="btn-test-server" onclick="runSingleTest(${index})">${PLAY_ICON}<span>Test This Server</span></button>` +
    '</div>' +
    '<div class="details-graph">' +
    '<div class="graph-head">' +
    `<span class="graph-title">${escapeHtml(samplesHeading(domains))}</span>` +
    `<button type="button" class="btn-copy" id="share-btn-${index}" title="Share Results" style="display: none" ` +
    `onclick="openShareDialog(${index})">${SHARE_ICON}<span>Share</span></button>` +
    '</div>' +
    `<div class="svg-graph-wrapper" id="graph-wrapper-${index}"><div class="graph-placeholder">${GRAPH_PLACEHOLDER}</div></div>` +
    '</div>' +
    '</div></div>' +
    '</div>'
  );
}

const nextTask = () => new Promise((resolve) => setTimeout(resolve, 0));

// The latest build's promise, so that a run can wait for the cards it is about to reset.
let latestBuild = Promise.resolve();

// Empties the results list and builds the active set's cards, five at a time with a yield in
// between. A newer call makes this one stop at its next batch; the promise settles when this
// build has finished or stopped.
export function renderCards() {
  const build = buildCards();
  latestBuild = build;
  return build;
}

// Settles once no card build is at work any more (also one started while waiting).
export async function cardsBuilt() {
  let build;
  do {
    build = latestBuild;
    await build;
  } while (build !== latestBuild);
}

async function buildCards() {
  const renderId = ++state.currentRenderId;
  const grid = byId('dns-grid');
  if (!grid) return;
  grid.replaceChildren();
  // No card is expanded any more, so the panel goes back from its "at-bottom" place.
  document.querySelector('.control-panel')?.classList.remove('at-bottom');
  const indices = getActiveIndices();
  let pending = '';
  for (let n = 0; n < indices.length; n++) {
    pending += cardMarkup(indices[n]);
    if ((n + 1) % CARDS_PER_BATCH === 0) {
      if (renderId !== state.currentRenderId) return;
      grid.insertAdjacentHTML('beforeend', pending);
      pending = '';
      await nextTask();
    }
  }
  if (renderId === state.currentRenderId && pending) grid.insertAdjacentHTML('beforeend', pending);
}

// A favicon that does not load is replaced by the letter icon, once.
function onIconError(event) {
  const img = event.target;
  if (!(img instanceof HTMLImageElement) || !img.classList.contains('chart-icon') || !img.dataset.fallback) return;
  delete img.dataset.fallback;
  const card = img.closest('.chart-row');
  const server = card ? state.dnsServers[cardIndexOf(card)] : null;
  img.src = generateLetterIcon(server ? server.name : '');
}

// ---------------------------------------------------------------------------
// Expand and collapse

function hasTextSelection() {
  const selection = window.getSelection ? window.getSelection() : null;
  return !!selection && !selection.isCollapsed && selection.toString().length > 0;
}

export function toggleExpand(index, event) {
  const target = event && event.target;
  if (target && target.closest && target.closest('.copy-btn, .btn-test-server')) return;
  if (hasTextSelection()) return;
  const card = cardEl(index);
  if (!card) return;

  for (const other of document.querySelectorAll('#dns-grid .chart-row.expanded')) {
    if (other !== card) other.classList.remove('expanded');
  }
  if (card.classList.contains('expanded')) {
    card.classList.remove('expanded');
  } else {
    card.classList.add('expanded');
    const samples = state.dnsServers[index]?.samples;
    drawLatencyGraph(index, Array.isArray(samples) ? samples : [], true);
  }

  const anyExpanded = !!document.querySelector('#dns-grid .chart-row.expanded');
  document.querySelector('.control-panel')?.classList.toggle('at-bottom', anyExpanded);
  if (!anyExpanded && state.isSortPending) {
    state.isSortPending = false;
    setTimeout(() => sortCards(), DEFERRED_SORT_DELAY_MS);
  }
}

// The results list's one click handler: a click inside a card's details does nothing, a click
// elsewhere on a card toggles it. Also catches icon load errors for the favicon fall-back.
export function initResultsList() {
  const grid = byId('dns-grid');
  if (!grid) return;
  grid.addEventListener('click', (event) => {
    const card = event.target.closest ? event.target.closest('.chart-row') : null;
    if (!card || !grid.contains(card) || event.target.closest('.chart-details')) return;
    toggleExpand(cardIndexOf(card), event);
  });
  grid.addEventListener('error', onIconError, true);
}

// ---------------------------------------------------------------------------
// Fastest mark, bars and labels

export function updateCardVisuals() {
  const active = getActiveIndices();
  const isFailed = (i) => !!cardEl(i)?.classList.contains('failed');
  const { fastestIndex, minLatency, cards } = computeCardVisuals(state.currentLatencies, active, isFailed);
  for (const i of active) cardEl(i)?.classList.remove('fastest');
  if (fastestIndex >= 0) cardEl(fastestIndex)?.classList.add('fastest');
  for (const c of cards) {
    if (c.kind === 'unchanged') continue;
    const bar = byId(`bar-${c.index}`);
    const status = byId(`saving-${c.index}`);
    const speed = byId(`dns-speed-${c.index}`);
    if (bar) bar.style.width = `${c.barWidth}%`;
    if (status) status.textContent = c.status;
    if (c.kind === 'figure') animateLatencyText(speed, c.figure);
    else if (speed) speed.textContent = 'FAIL';
  }
  return { fastestIndex, minLatency };
}

// ---------------------------------------------------------------------------
// Ordering

function clearCardTimers() {
  for (const id of state.cardSortTimeouts.values()) clearTimeout(id);
  state.cardSortTimeouts.clear();
}

function stopScheduledSortSteps() {
  state.cardSortGeneration++;
  if (state.cardSortFrameId !== null) cancelAnimationFrame(state.cardSortFrameId);
  state.cardSortFrameId = null;
  clearTimeout(state.cardSortSettleTimeout);
  state.cardSortSettleTimeout = null;
}

function clearInlineMotion(el) {
  el.style.transition = '';
  el.style.transform = '';
}

export function cancelCardSortAnimation() {
  stopScheduledSortSteps();
  clearCardTimers();
  for (const i of getActiveIndices()) {
    const el = cardEl(i);
    if (el) clearInlineMotion(el);
  }
  state.isCardSortAnimating = false;
  state.pendingCardSort = false;
}

// Each moved card glides from its old place to its new one: placed back where it was by a
// transform, then released into place with a stagger by rank. A card whose whole way lies
// outside the list's visible area would glide unseen; it goes straight to its place, which
// keeps a long list's reordering as cheap as a short one's.
function glide(order, before, generation, cardCount) {
  state.cardSortFrameId = requestAnimationFrame(() => {
    state.cardSortFrameId = null;
    if (generation !== state.cardSortGeneration) return;
    const view = byId('dns-grid').getBoundingClientRect();
    const moved = [];
    order.forEach(({ index, el }, rank) => {
      const old = before.get(index);
      const now = el.getBoundingClientRect();
      const dx = old.left - now.left;
      const dy = old.top - now.top;
      if (dx === 0 && dy === 0) return;
      const seen = Math.min(old.top, now.top) < view.bottom && Math.max(old.bottom, now.bottom) > view.top;
      if (seen) moved.push({ index, el, dx, dy, rank });
    });
    for (const { el, dx, dy } of moved) {
      el.style.transition = 'none';
      el.style.transform = `translate(${dx}px, ${dy}px)`;
    }
    if (moved.length) void byId('dns-grid').offsetHeight;
    for (const { index, el, rank } of moved) {
      const timing = cardMoveTiming(rank);
      el.style.transition = timing.transition;
      el.style.transform = 'translate(0px, 0px)';
      state.cardSortTimeouts.set(
        index,
        setTimeout(() => {
          state.cardSortTimeouts.delete(index);
          clearInlineMotion(el);
        }, timing.cleanupMs),
      );
    }
    const settle = () => {
      if (generation !== state.cardSortGeneration) return;
      state.cardSortSettleTimeout = null;
      state.isCardSortAnimating = false;
      if (state.pendingCardSort) {
        state.pendingCardSort = false;
        sortCards(shouldAnimateUi());
      }
    };
    const delay = sortSettleDelay(cardCount, moved.length > 0);
    if (delay > 0) state.cardSortSettleTimeout = setTimeout(settle, delay);
    else settle();
  });
}

export function sortCards(animate = shouldAnimateUi(), forceNow = false) {
  const grid = byId('dns-grid');
  if (!grid) return { fastestIndex: -1, minLatency: Infinity };
  if (grid.querySelector('.chart-row.expanded')) {
    state.isSortPending = true;
    updateCardVisuals();
    return { fastestIndex: -1, minLatency: Infinity };
  }
  const doAnimate = !!animate && shouldAnimateUi();
  if (forceNow && state.isCardSortAnimating) cancelCardSortAnimation();
  if (doAnimate && state.isCardSortAnimating) {
    state.pendingCardSort = true;
    return updateCardVisuals();
  }

  const active = getActiveIndices();
  // Cards of a build still in progress are not in the list yet; they are left out.
  const order = sortOrder(active, state.currentLatencies)
    .map((index) => ({ index, el: cardEl(index) }))
    .filter(({ el }) => el);
  const children = grid.children;
  if (order.every(({ el }, k) => children[k] === el)) return updateCardVisuals();

  clearCardTimers();
  for (const { el } of order) clearInlineMotion(el);
  const result = updateCardVisuals();
  const before = doAnimate ? new Map(order.map(({ index, el }) => [index, el.getBoundingClientRect()])) : null;

  order.forEach(({ el }, k) => {
    const at = children[k];
    if (at !== el) grid.insertBefore(el, at || null);
  });

  if (!doAnimate) {
    stopScheduledSortSteps();
    state.isCardSortAnimating = false;
    state.pendingCardSort = false;
    return result;
  }
  state.isCardSortAnimating = true;
  glide(order, before, ++state.cardSortGeneration, active.length);
  return result;
}

// Throttled front of sortCards: at most one sort per 450 ms; requests in between are absorbed
// by one scheduled sort. A forced request sorts at once and leaves the throttle clock alone.
export function requestSortCards(force = false, animate = shouldAnimateUi()) {
  if (force) {
    clearTimeout(state.sortThrottleTimeout);
    state.sortThrottleTimeout = null;
    sortCards(animate, true);
    return;
  }
  const now = Date.now();
  if (now - state.lastSortTime >= SORT_THROTTLE_MS) {
    state.lastSortTime = now;
    sortCards(animate);
    return;
  }
  if (state.sortThrottleTimeout) return;
  state.sortThrottleTimeout = setTimeout(() => {
    state.sortThrottleTimeout = null;
    state.lastSortTime = Date.now();
    sortCards(animate);
  }, state.lastSortTime + SORT_THROTTLE_MS - now);
}

// Cancels every pending card and graph animation and leaves everything at its end state (for
// a page that is not being looked at).
export function clearDeferredUiAnimations() {
  clearTimeout(state.sortThrottleTimeout);
  state.sortThrottleTimeout = null;
  clearCardTimers();
  state.isCardSortAnimating = false;
  state.pendingCardSort = false;
  stopScheduledSortSteps();
  clearGraphTimers();
  const moving = document.querySelectorAll('#dns-grid .chart-row, #dns-grid .chart-bar');
  for (const el of moving) {
    el.style.transition = 'none';
    if (el.classList.contains('chart-row')) el.style.transform = '';
  }
  for (const el of document.querySelectorAll('.animated-path, .animated-point, .new-point')) {
    el.classList.remove('animated-path', 'animated-point', 'new-point');
  }
  void document.body.offsetHeight;
  for (const el of moving) el.style.transition = '';
}

// ---------------------------------------------------------------------------
// Card states during a measurement (used by the run code)

export function resetCardForRun(index) {
  cardEl(index)?.classList.remove('completed', 'failed', 'fastest');
  const speed = byId(`dns-speed-${index}`);
  if (speed) animateLatencyText(speed, null);
  setCardStatus(index, 'Waiting...');
  const bar = byId(`bar-${index}`);
  if (bar) bar.style.width = '0%';
  showGraphPlaceholder(index);
}

export function setCardStatus(index, text) {
  const status = byId(`saving-${index}`);
  if (status) status.textContent = text;
}

export function beginCardMeasurement(index) {
  const card = cardEl(index);
  if (card) {
    card.classList.add('active');
    card.classList.remove('completed', 'failed', 'fastest');
  }
  setCardStatus(index, 'Testing...');
  animateLatencyText(byId(`dns-speed-${index}`), null);
  const bar = byId(`bar-${index}`);
  if (bar) {
    bar.classList.add('testing');
    bar.style.width = '0%';
  }
  const share = byId(`share-btn-${index}`);
  if (share) share.style.display = 'none';
}

// After measured query `done` of `total`: the bar shows the progress, and an expanded card's
// graph follows the samples in place.
export function recordCardSample(index, done, total) {
  const bar = byId(`bar-${index}`);
  if (bar && total > 0) bar.style.width = `${Math.round((done / total) * 100)}%`;
  if (cardEl(index)?.classList.contains('expanded')) {
    drawLatencyGraph(index, state.dnsServers[index]?.samples || [], false);
  }
}

export function stopCardTesting(index) {
  byId(`bar-${index}`)?.classList.remove('testing');
}

// The end of a measurement: `figure` is the latency figure, or null when nothing succeeded.
export function finishCardMeasurement(index, figure) {
  const card = cardEl(index);
  card?.classList.remove('active');
  stopCardTesting(index);
  const speed = byId(`dns-speed-${index}`);
  if (figure !== null && figure !== undefined) {
    card?.classList.add('completed');
    setCardStatus(index, 'Completed');
    animateLatencyText(speed, figure);
    const share = byId(`share-btn-${index}`);
    if (share) share.style.display = 'flex';
  } else {
    card?.classList.add('failed');
    setCardStatus(index, 'Offline');
    if (speed) speed.textContent = 'FAIL';
  }
  drawLatencyGraph(index, state.dnsServers[index]?.samples || [], false);
}

// A measurement that threw: the card shows "FAIL" with the status "Error".
export function markCardError(index) {
  const card = cardEl(index);
  card?.classList.remove('active');
  card?.classList.add('failed');
  const speed = byId(`dns-speed-${index}`);
  if (speed) speed.textContent = 'FAIL';
  setCardStatus(index, 'Error');
  stopCardTesting(index);
}
