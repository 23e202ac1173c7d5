// Click rules of the control panel's two docked states. The run code switches the states
// themselves; this only turns the round button into the docked bar and back.

export function initControlPanelClicks() {
  const panel = document.querySelector('.control-panel');
  if (!panel) return;

  // Round button: a click anywhere but on the stop button opens the bar at the bottom, and
  // never reaches the button under the pointer.
  panel.addEventListener(
    'click',
    (event) => {
      if (!panel.classList.contains('minimized')) return;
      if (event.target.closest && event.target.closest('#stop-btn')) return;
      event.preventDefault();
      event.stopPropagation();
      panel.classList.remove('minimized');
      panel.classList.add('faded-bottom');
    },
    true,
  );

  // Docked bar: a click anywhere else on the page folds it back into the round button.
  document.addEventListener('click', (event) => {
    if (panel.classList.contains('faded-bottom') && !panel.contains(event.target)) {
      panel.classList.remove('faded-bottom');
      panel.classList.add('minimized');
    }
  });
}
