// Opening, closing and tabs of the settings dialog. Filling its controls from the settings
// and saving them belong with the settings model.

export function switchSettingsTab(tabName) {
  document.querySelectorAll('.settings-tab, .tab-btn').forEach((el) => el.classList.remove('active'));
  document.getElementById(`tab-${tabName}`)?.classList.add('active');
  document.getElementById(`tab-btn-${tabName}`)?.classList.add('active');
}

export function openSettings() {
  switchSettingsTab('general');
  document.getElementById('settings-overlay')?.classList.remove('hidden');
}

export function closeSettings() {
  document.getElementById('settings-overlay')?.classList.add('hidden');
}

// Only a click on the dimmed backdrop itself closes the dialog.
export function closeSettingsOnClickOutside(event) {
  if (event && event.target === event.currentTarget) closeSettings();
}
