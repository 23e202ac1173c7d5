// Where the page runs and how it reaches the native side.
//
// The desktop program injects `window.__NIMBREL__` before any page script runs:
//   invoke(command, args) -> Promise; rejects with the error text itself (a plain string)
//   shell(operation, args) -> Promise; window operations and the opener, subject to the
//                             window's permission set
// The page takes the native path when the document says data-platform="app" and the
// bridge is present.

import { isMacClient, platformFromAttribute } from './lib/platform-info.js';

export function getPlatform() {
  return platformFromAttribute(document.documentElement.getAttribute('data-platform'));
}

export function isMacOs() {
  return isMacClient(navigator.userAgent, navigator.platform);
}

export function hasBridge() {
  const bridge = window.__NIMBREL__;
  return !!bridge && typeof bridge.invoke === 'function' && typeof bridge.shell === 'function';
}

export function isDesktopApp() {
  return getPlatform() === 'app' && hasBridge();
}

// Sets data-os on a Mac, which keeps the custom title bar hidden there.
export function applyPlatformFlags() {
  if (isMacOs()) document.documentElement.setAttribute('data-os', 'macos');
}

// A native command. Rejections stay what the bridge gave: the error text as a string.
export function invoke(command, args = {}) {
  if (!hasBridge()) return Promise.reject('Native bridge not available');
  return window.__NIMBREL__.invoke(command, args);
}

// A shell operation: "window.minimize", "window.toggle_maximize", "window.close",
// "window.start_dragging", "window.is_fullscreen", "window.set_fullscreen" ({fullscreen}),
// "opener.open_url" ({url}).
export function shell(operation, args = {}) {
  if (!hasBridge()) return Promise.reject('Native bridge not available');
  return window.__NIMBREL__.shell(operation, args);
}

// The message of a rejection: its message when it has one, else the value itself.
export function errorText(reason) {
  if (reason && typeof reason === 'object' && 'message' in reason) return String(reason.message);
  return String(reason);
}
