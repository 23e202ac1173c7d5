// The page's own modal message and confirmation dialog. It returns at once; the choice
// arrives through onConfirm. Only its two buttons close it.

function byId(id) {
  return document.getElementById(id);
}

export function showCustomDialog({ title, message, confirmText = 'Confirm', showCancel = true, onConfirm } = {}) {
  const overlay = byId('custom-dialog-overlay');
  if (!overlay) return;
  byId('custom-dialog-title').textContent = title ?? '';
  // Text only; the stylesheet keeps its line breaks.
  byId('custom-dialog-message').textContent = message ?? '';

  // Fresh buttons, so that the handlers of an earlier use are gone.
  const oldConfirm = byId('custom-dialog-confirm');
  const oldCancel = byId('custom-dialog-cancel');
  const confirm = oldConfirm.cloneNode(false);
  const cancel = oldCancel.cloneNode(true);
  oldConfirm.replaceWith(confirm);
  oldCancel.replaceWith(cancel);
  confirm.textContent = confirmText;
  cancel.style.display = showCancel ? '' : 'none';

  confirm.addEventListener('click', () => {
    overlay.classList.remove('active');
    if (typeof onConfirm === 'function') onConfirm();
  });
  cancel.addEventListener('click', () => overlay.classList.remove('active'));

  overlay.classList.add('active');
  confirm.focus({ preventScroll: true });
}

// A refusal of user input: title, message and a single "OK".
export function showRefusal(title, message) {
  showCustomDialog({ title, message, confirmText: 'OK', showCancel: false });
}
