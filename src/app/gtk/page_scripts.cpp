#include "app/gtk/page_scripts.hpp"

namespace nimbrel::gtk {

// The native side answers every message with {ok, value} or {ok, error}; unwrapping it here
// makes a rejection the error text itself. Anything that goes wrong before an answer (arguments
// that are not JSON, a dropped reply) is rejected as text too.
const char* const bridge_script = R"JS((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || window.__NIMBREL__) return;
  const invokeHandler = handlers.nimbrelInvoke;
  const shellHandler = handlers.nimbrelShell;
  const asText = (failure) => (failure && typeof failure.message === 'string' ? failure.message : String(failure));
  const send = (handler, cmd, args) =>
    new Promise((resolve) => resolve(handler.postMessage(JSON.stringify({ cmd: String(cmd), args: args ?? {} }))))
      .then(
        (envelope) => (envelope && envelope.ok ? envelope.value : Promise.reject(String(envelope ? envelope.error : 'no answer'))),
        (failure) => Promise.reject(asText(failure)));
  Object.defineProperty(window, '__NIMBREL__', {
    value: Object.freeze({
      invoke: (command, args) => send(invokeHandler, command, args),
      shell: (operation, args) => send(shellHandler, operation, args),
    }),
    enumerable: false, writable: false, configurable: false,
  });
})();)JS";

const char* const drag_region_script = R"JS((() => {
  'use strict';
  const clickable = 'button, a, input, select, textarea, [onclick], [role="button"]';
  document.addEventListener('mousedown', (event) => {
    if (event.button !== 0 || event.buttons !== 1 || !window.__NIMBREL__) return;
    const target = event.target instanceof Element ? event.target : null;
    const region = target && target.closest('[data-drag-region]');
    if (!region) return;
    const control = target.closest(clickable);
    if (control && control !== region && region.contains(control)) return;
    const operation = event.detail === 2 ? 'window.toggle_maximize' : 'window.start_dragging';
    window.__NIMBREL__.shell(operation).catch(() => {});
  }, true);
})();)JS";

}  // namespace nimbrel::gtk
