// The header's live latency readout and graph, the per-query graph of each result card, the
// latency labels' count, the logo watermark with its results link, the graph tooltip and
// copying. Geometry and texts come from lib/graph-geometry.js; every value from settings or
// samples enters the markup escaped, or through textContent.

import { state } from '../state.js';
import { escapeAttr, escapeHtml } from '../lib/escape.js';
import {
  cardGraphModel,
  cardGraphWidth,
  feedLiveLatency,
  flushLiveLatency as flushLiveBatch,
  latencyCountValue,
  liveGraphModel,
  resetLiveReadout,
  shownLatency,
  tooltipPosition,
} from '../lib/graph-geometry.js';
import { buildResultsLink } from '../lib/results-link.js';
import { productHomeUrl } from '../lib/sites.js';
import { textOf } from '../lib/text.js';
import { shouldAnimateUi } from './timers.js';

export const GRAPH_PLACEHOLDER = 'No test samples yet. Run a test to visualize query latency.';
const LIVE_PLACEHOLDER = 'Waiting for latency measurements...';
const ANIMATION_CLEANUP_MS = 1300;
const POP_MS = 500;
const RESIZE_DEBOUNCE_MS = 150;
const LATENCY_COUNT_MS = 400;

const fmt = (n) => String(Math.round(n * 100) / 100);

// ---------------------------------------------------------------------------
// Watermark

// The product's logo: the stopwatch of the app icon and the name, drawn faintly.
const LOGO_SVG =
  '<svg class="graph-watermark" viewBox="0 0 240 56" aria-hidden="true" focusable="false">' +
  '<g class="wm-mark" fill="none" stroke-linecap="round" stroke-linejoin="round">' +
  '<rect x="22" y="3" width="12" height="6" rx="2.5" class="wm-fill"/>' +
  '<circle cx="28" cy="31" r="20" stroke-width="4"/>' +
  '<path d="M12 32 H19 L23 24 L28 41 L33 20 L37 32 H44" stroke-width="3.4"/>' +
  '</g>' +
  '<text x="60" y="41" class="wm-text">Nimbrel</text>' +
  '</svg>';

function watermarkHref(index) {
  const server = index === undefined || index === null ? null : state.dnsServers[index];
  if (server && Array.isArray(server.samples) && server.samples.length > 0) {
    return buildResultsLink(server, state.activeProtocol, state.currentLatencies[index]);
  }
  return productHomeUrl();
}

export function getWatermarkSvgHtml(isLive, index) {
  const cls = isLive ? 'graph-watermark-link live-wm' : 'graph-watermark-link';
  return (
    `<a class="${cls}" href="${escapeAttr(watermarkHref(index))}" target="_blank" rel="noopener noreferrer" ` +
    `title="Nimbrel" aria-label="Nimbrel">${LOGO_SVG}</a>`
  );
}

// ---------------------------------------------------------------------------
// Live readout

export function updateLiveLatency(value) {
  if (feedLiveLatency(state, value, performance.now())) drawLiveGraph();
}

export function flushLiveLatency() {
  if (flushLiveBatch(state)) drawLiveGraph();
}

export function resetHeaderDashboard() {
  const fill = document.getElementById('header-progress-fill');
  if (fill) fill.style.width = '0%';
  resetLiveReadout(state);
  document.getElementById('app-header')?.classList.remove('active');
}

// The three rings around the latest point keep their phase across redraws (the graph is
// rebuilt for every point): each starts at a negative delay taken from one clock.
function ringDelays() {
  const phase = (performance.now() % 2000) / 1000;
  return [0, 0.6, 1.2].map((offset) => `${fmt(offset - phase)}s`);
}

export function drawLiveGraph() {
  const wrapper = document.getElementById('live-graph-wrapper');
  if (!wrapper) return;
  const model = liveGraphModel(state.liveLatencySamples, wrapper.clientWidth, wrapper.clientHeight);
  if (!model) {
    wrapper.innerHTML = `<div class="graph-waiting">${LIVE_PLACEHOLDER}</div>`;
    return;
  }
  const { layout, latest, badge } = model;
  const [d0, d1, d2] = ringDelays();
  const lx = fmt(latest.x);
  const ly = fmt(latest.y);
  wrapper.innerHTML =
    `<svg class="live-graph" viewBox="0 0 ${layout.width} ${layout.height}" preserveAspectRatio="none" aria-hidden="true">` +
    '<defs>' +
    '<linearGradient id="live-area-grad" x1="0" y1="0" x2="0" y2="1">' +
    '<stop offset="0" class="stop-primary" stop-opacity="0.25"/><stop offset="1" class="stop-primary" stop-opacity="0.05"/>' +
    '</linearGradient>' +
    '<linearGradient id="live-line-grad" x1="0" y1="0" x2="1" y2="0">' +
    '<stop offset="0" class="stop-accent"/><stop offset="1" class="stop-primary"/>' +
    '</linearGradient>' +
    '<filter id="live-glow" x="-10%" y="-50%" width="120%" height="200%"><feGaussianBlur stdDeviation="1.5"/></filter>' +
    '<filter id="live-dot-glow" x="-100%" y="-100%" width="300%" height="300%"><feGaussianBlur stdDeviation="2.5" result="b"/>' +
    '<feMerge><feMergeNode in="b"/><feMergeNode in="SourceGraphic"/></feMerge></filter>' +
    '<filter id="live-badge-shadow" x="-30%" y="-60%" width="160%" height="220%"><feDropShadow dx="0" dy="1" stdDeviation="1.5" flood-opacity="0.25"/></filter>' +
    '</defs>' +
    `<path class="live-area" d="${model.area}" fill="url(#live-area-grad)"/>` +
    `<path class="live-line-glow" d="${model.curve}" stroke="url(#live-line-grad)" filter="url(#live-glow)"/>` +
    `<path class="live-line" d="${model.curve}" stroke="url(#live-line-grad)"/>` +
    `<g transform="translate(${lx} ${ly})">` +
    `<circle class="live-ring ring-accent" r="16" style="animation-delay:${d0}"/>` +
    `<circle class="live-ring ring-primary" r="16" style="animation-delay:${d1}"/>` +
    `<circle class="live-ring ring-glow" r="16" style="animation-delay:${d2}"/>` +
    '<circle class="live-dot" r="4" filter="url(#live-dot-glow)"/>' +
    '</g>' +
    `<rect class="live-badge" x="${fmt(badge.boxX)}" y="${fmt(badge.boxY)}" width="46" height="17" rx="5" filter="url(#live-badge-shadow)"/>` +
    `<text class="live-badge-text" x="${fmt(badge.textX)}" y="${fmt(badge.textY)}" text-anchor="middle">${escapeHtml(badge.text)}</text>` +
    '</svg>' +
    getWatermarkSvgHtml(true);
}

// ---------------------------------------------------------------------------
// Latency label

const latencyAnimations = new WeakMap();

export function animateLatencyText(element, endVal) {
  if (!element) return;
  const running = latencyAnimations.get(element);
  if (running) {
    cancelAnimationFrame(running);
    latencyAnimations.delete(element);
  }
  if (typeof endVal !== 'number' || Number.isNaN(endVal)) {
    element.textContent = '-- ms';
    return;
  }
  const final = `${endVal} ms`;
  if (!shouldAnimateUi()) {
    element.textContent = final;
    return;
  }
  const from = shownLatency(element.textContent);
  if (from === endVal) {
    element.textContent = final;
    return;
  }
  const start = performance.now();
  const step = (now) => {
    const elapsed = now - start;
    if (elapsed >= LATENCY_COUNT_MS) {
      element.textContent = final;
      latencyAnimations.delete(element);
      return;
    }
    element.textContent = `${latencyCountValue(from, endVal, elapsed, LATENCY_COUNT_MS)} ms`;
    latencyAnimations.set(element, requestAnimationFrame(step));
  };
  latencyAnimations.set(element, requestAnimationFrame(step));
}

// ---------------------------------------------------------------------------
// Card graph

function clearTimer(map, index) {
  const id = map.get(index);
  if (id !== undefined) {
    clearTimeout(id);
    map.delete(index);
  }
}

export function clearGraphTimers() {
  for (const id of state.graphAnimationTimeouts.values()) clearTimeout(id);
  for (const id of state.graphPointPopTimeouts.values()) clearTimeout(id);
  state.graphAnimationTimeouts.clear();
  state.graphPointPopTimeouts.clear();
}

function placeholder(wrapper) {
  const div = document.createElement('div');
  div.className = 'graph-placeholder';
  div.textContent = GRAPH_PLACEHOLDER;
  wrapper.replaceChildren(div);
}

export function showGraphPlaceholder(index) {
  const wrapper = document.getElementById(`graph-wrapper-${index}`);
  if (wrapper) placeholder(wrapper);
}

function pointClasses(p, extra = '') {
  let cls = 'graph-point';
  if (!p.sampled) cls += ' pending';
  if (p.failed) cls += ' failed';
  if (p.latest) cls += ' latest';
  return cls + extra;
}

function tooltipText(p) {
  return `${p.tooltip.domain}\n${p.tooltip.detail}`;
}

function pointMarkup(p, model, animate) {
  const { layout } = model;
  const dx = fmt(p.label.x - p.x);
  const dy = fmt(p.label.y - p.y);
  const extra = animate ? ' animated-point' : p.latest ? ' new-point' : '';
  const delay = animate ? ` --point-delay:${fmt(0.1 + 0.06 * p.k)}s;` : '';
  return (
    `<g class="${pointClasses(p, extra)}" data-k="${p.k}" data-tip="${escapeAttr(tooltipText(p))}" style="transform:translateX(${fmt(p.x)}px);${delay}">` +
    `<title>${escapeHtml(p.title)}</title>` +
    `<g class="graph-point-body" style="transform:translateY(${fmt(p.y)}px)">` +
    '<circle class="graph-pulse" r="8.5"/>' +
    '<circle class="graph-dot" r="5"/>' +
    `<text class="graph-value" x="${dx}" y="${dy}" dy="0.35em" text-anchor="${p.label.anchor}" font-size="${layout.fontSize}">${escapeHtml(p.valueText)}</text>` +
    '</g>' +
    `<text class="graph-query" y="${model.queryLabelY}" text-anchor="middle">${escapeHtml(p.queryLabel)}</text>` +
    '</g>'
  );
}

function cardGraphMarkup(index, model, animate) {
  const { layout } = model;
  const anim = animate ? ' animated-path' : '';
  const grid = model.grid
    .map(
      (g) =>
        `<line class="graph-grid-line" x1="${layout.left}" x2="${layout.width - layout.right}" y1="${fmt(g.y)}" y2="${fmt(g.y)}" stroke-dasharray="3,3"/>` +
        `<text class="graph-grid-label" x="${g.labelX}" y="${fmt(g.y)}" dy="0.35em" text-anchor="end">${escapeHtml(g.label)}</text>`,
    )
    .join('');
  return (
    `<svg class="latency-graph" viewBox="0 0 ${layout.width} ${layout.height}" width="${layout.width}" height="${layout.height}" ` +
    `data-points="${model.points.length}" role="img" aria-label="Query latency samples">` +
    '<defs>' +
    `<linearGradient id="graph-grad-${index}" x1="0" y1="0" x2="0" y2="1">` +
    '<stop offset="0" class="stop-primary" stop-opacity="0.3"/><stop offset="1" class="stop-primary" stop-opacity="0"/>' +
    '</linearGradient>' +
    `<filter id="graph-glow-${index}" x="-5%" y="-20%" width="110%" height="140%"><feGaussianBlur stdDeviation="3"/></filter>` +
    '</defs>' +
    `<g class="graph-grid">${grid}</g>` +
    `<path class="graph-area${anim}" d="${model.area}" fill="url(#graph-grad-${index})"/>` +
    `<path class="graph-line-glow${anim}" d="${model.curve}" filter="url(#graph-glow-${index})"/>` +
    `<path class="graph-line${anim}" d="${model.curve}"/>` +
    `<g class="graph-points">${model.points.map((p) => pointMarkup(p, model, animate)).join('')}</g>` +
    '</svg>'
  );
}

function bindPointTooltips(svg) {
  for (const g of svg.querySelectorAll('.graph-point')) {
    const show = (event) => showGraphTooltip(event, g.dataset.tip);
    g.addEventListener('mouseenter', show);
    g.addEventListener('mousemove', moveGraphTooltip);
    g.addEventListener('mouseleave', hideGraphTooltip);
    g.addEventListener('touchstart', show, { passive: true });
    g.addEventListener('touchend', hideGraphTooltip);
    g.addEventListener('touchcancel', hideGraphTooltip);
  }
}

// Replays the short pop of the newest sample's circle and label: the class comes off, goes
// back on two frames later (so the animation restarts) and is removed after 500 ms.
function popNewestPoint(index, group) {
  clearTimer(state.graphPointPopTimeouts, index);
  group.classList.remove('new-point');
  requestAnimationFrame(() =>
    requestAnimationFrame(() => {
      group.classList.add('new-point');
      state.graphPointPopTimeouts.set(
        index,
        setTimeout(() => {
          group.classList.remove('new-point');
          state.graphPointPopTimeouts.delete(index);
        }, POP_MS),
      );
    }),
  );
}

function updateCardGraphInPlace(index, svg, model) {
  const { layout } = model;
  for (const el of svg.querySelectorAll('.graph-area')) el.setAttribute('d', model.area);
  for (const el of svg.querySelectorAll('.graph-line, .graph-line-glow')) el.setAttribute('d', model.curve);
  svg.querySelectorAll('.graph-grid-label').forEach((el, k) => {
    el.textContent = model.grid[k].label;
  });
  const groups = svg.querySelectorAll('.graph-point');
  model.points.forEach((p, k) => {
    const g = groups[k];
    const keep = ['animated-point', 'new-point'].filter((c) => g.classList.contains(c));
    g.setAttribute('class', pointClasses(p, keep.map((c) => ` ${c}`).join('')));
    g.dataset.tip = tooltipText(p);
    g.querySelector('title').textContent = p.title;
    g.querySelector('.graph-point-body').style.transform = `translateY(${fmt(p.y)}px)`;
    const value = g.querySelector('.graph-value');
    value.textContent = p.valueText;
    value.setAttribute('x', fmt(p.label.x - p.x));
    value.setAttribute('y', fmt(p.label.y - p.y));
    value.setAttribute('text-anchor', p.label.anchor);
    value.setAttribute('font-size', String(layout.fontSize));
  });
  if (shouldAnimateUi() && model.latestIndex >= 0) popNewestPoint(index, groups[model.latestIndex]);
}

function graphWidth(wrapper, index) {
  const card = document.getElementById(`dns-card-${index}`);
  return cardGraphWidth(wrapper.clientWidth, card ? card.clientWidth : 0, window.innerWidth);
}

export function drawLatencyGraph(index, samples, animate = false) {
  const wrapper = document.getElementById(`graph-wrapper-${index}`);
  if (!wrapper) return;
  if (!Array.isArray(samples) || samples.length === 0) {
    clearTimer(state.graphAnimationTimeouts, index);
    clearTimer(state.graphPointPopTimeouts, index);
    placeholder(wrapper);
    return;
  }
  const server = state.dnsServers[index] || {};
  const doAnimate = !!animate && shouldAnimateUi();
  const width = graphWidth(wrapper, index);
  const model = cardGraphModel({
    samples,
    queryDomains: Array.isArray(server.queryDomains) ? server.queryDomains : [],
    testDomains: Array.isArray(state.activeDomains) ? state.activeDomains : [],
    width,
  });

  const svg = wrapper.querySelector('svg.latency-graph');
  const sameShape =
    svg &&
    Number(svg.dataset.points) === model.points.length &&
    svg.getAttribute('viewBox') === `0 0 ${model.layout.width} ${model.layout.height}`;
  if (!doAnimate && sameShape) {
    updateCardGraphInPlace(index, svg, model);
    const link = wrapper.querySelector('a.graph-watermark-link');
    if (link) link.setAttribute('href', watermarkHref(index));
    return;
  }

  clearTimer(state.graphAnimationTimeouts, index);
  clearTimer(state.graphPointPopTimeouts, index);
  wrapper.innerHTML = cardGraphMarkup(index, model, doAnimate) + getWatermarkSvgHtml(false, index);
  const built = wrapper.querySelector('svg.latency-graph');
  bindPointTooltips(built);
  state.graphAnimationTimeouts.set(
    index,
    setTimeout(() => {
      state.graphAnimationTimeouts.delete(index);
      for (const el of built.querySelectorAll('.animated-path, .animated-point, .new-point')) {
        el.classList.remove('animated-path', 'animated-point', 'new-point');
      }
    }, ANIMATION_CLEANUP_MS),
  );
}

// ---------------------------------------------------------------------------
// Tooltip

let tooltip = null;

function tooltipElement() {
  if (!tooltip) {
    tooltip = document.createElement('div');
    tooltip.className = 'graph-tooltip';
    tooltip.setAttribute('role', 'tooltip');
    (document.querySelector('.nimbrel-app') || document.body).appendChild(tooltip);
  }
  return tooltip;
}

function pointerOf(event) {
  const touch = event.touches && event.touches[0];
  return touch ? { x: touch.clientX, y: touch.clientY } : { x: event.clientX, y: event.clientY };
}

function placeTooltip(event) {
  const { x, y } = pointerOf(event);
  const { left, top } = tooltipPosition(x, y, window.innerWidth, window.innerHeight);
  tooltip.style.left = `${left}px`;
  tooltip.style.top = `${top}px`;
}

// `text`: the first line is shown bold (the queried name), the rest below it.
export function showGraphTooltip(event, text) {
  const el = tooltipElement();
  const [head, ...rest] = textOf(text ?? '').split('\n');
  const strong = document.createElement('strong');
  strong.textContent = head;
  const parts = [strong];
  if (rest.length) parts.push(document.createElement('br'), document.createTextNode(rest.join('\n')));
  el.replaceChildren(...parts);
  placeTooltip(event);
  el.classList.add('visible');
}

export function moveGraphTooltip(event) {
  if (!tooltip || !tooltip.classList.contains('visible')) return;
  placeTooltip(event);
}

export function hideGraphTooltip() {
  if (tooltip) tooltip.classList.remove('visible');
}

// ---------------------------------------------------------------------------
// Copying

export async function copyToClipboard(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch (err) {
    console.warn('Clipboard write failed, falling back to a copy command:', err);
  }
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.cssText = 'position:fixed;top:0;left:0;width:1px;height:1px;opacity:0;pointer-events:none;';
  document.body.appendChild(area);
  try {
    area.select();
    if (!document.execCommand('copy')) throw new Error('the copy command was refused');
    return true;
  } catch (err) {
    console.error('Could not copy to the clipboard:', err);
    return false;
  } finally {
    area.remove();
  }
}

const CHECK_MARK =
  '<svg viewBox="0 0 24 24" width="14" height="14" aria-hidden="true" fill="none" stroke="var(--success)" ' +
  'stroke-width="2.5" stroke-linecap="round" stroke-linejoin="round"><path d="M5 12.5l4.5 4.5L19 7.5"/></svg>';
const restoreTimers = new WeakMap();
const originalContent = new WeakMap();

export async function copyText(text, button) {
  const ok = await copyToClipboard(text);
  if (!ok || !button) return;
  if (!originalContent.has(button)) originalContent.set(button, [...button.childNodes]);
  clearTimeout(restoreTimers.get(button));
  button.innerHTML = CHECK_MARK;
  button.classList.add('copied');
  restoreTimers.set(
    button,
    setTimeout(() => {
      button.replaceChildren(...originalContent.get(button));
      originalContent.delete(button);
      button.classList.remove('copied');
    }, 1500),
  );
}

// ---------------------------------------------------------------------------
// Resize

// Once start-up has finished, 150 ms after the last resize: the live graph and every expanded
// card's graph are drawn again at the new size.
export function initGraphResize() {
  let timer = null;
  window.addEventListener('resize', () => {
    clearTimeout(timer);
    timer = setTimeout(() => {
      if (!state.isInitialized) return;
      drawLiveGraph();
      for (const card of document.querySelectorAll('#dns-grid .chart-row.expanded')) {
        const index = Number(card.id.slice(card.id.lastIndexOf('-') + 1));
        const samples = state.dnsServers[index]?.samples;
        if (Array.isArray(samples) && samples.length > 0) drawLatencyGraph(index, samples, false);
      }
    }, RESIZE_DEBOUNCE_MS);
  });
}
