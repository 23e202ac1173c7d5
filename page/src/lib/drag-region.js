// Which mouse-downs start a window drag from the page's own title bar. Works on anything
// element-shaped (hasAttribute, parentElement, tagName), so it runs without a document.

const CLICKABLE = new Set(['BUTTON', 'A', 'INPUT', 'SELECT', 'TEXTAREA', 'LABEL']);

// Exactly the primary button pressed, and it is the one that went down.
export function isPrimaryOnlyPress(event) {
  return event.button === 0 && event.buttons === 1;
}

// The element that carries data-drag-region, found from the target upwards; null when the
// press was not inside one, or landed on a clickable element first (a button in the bar is
// a button, not a handle).
export function findDragRegion(target) {
  for (let el = target; el; el = el.parentElement) {
    if (typeof el.hasAttribute !== 'function') return null;
    if (el.hasAttribute('data-drag-region')) return el;
    if (CLICKABLE.has(el.tagName) || el.getAttribute?.('role') === 'button') return null;
  }
  return null;
}
