// Light and dark themes: the initial choice, the toggle, and following the system scheme
// while the user has chosen nothing.

import { cookieAssignment, readCookie } from '../lib/cookies.js';
import { followsSystemScheme, initialTheme, normalizeTheme } from '../lib/theme-rules.js';

const THEME_COOKIE = 'mode';
const THEME_KEY = 'theme';

export function getCookieValue(name) {
  return readCookie(document.cookie, name);
}

export function createCookie(name, value, days) {
  document.cookie = cookieAssignment(name, value, days);
}

function storedTheme() {
  try {
    return localStorage.getItem(THEME_KEY);
  } catch {
    return null;
  }
}

export function currentTheme() {
  return document.documentElement.getAttribute('data-theme') === 'light' ? 'light' : 'dark';
}

export function applyAppTheme(theme, dispatchEvent = true) {
  const next = normalizeTheme(theme);
  const root = document.documentElement;
  if (root.getAttribute('data-theme') !== next) {
    root.setAttribute('data-theme', next);
    // The toggle's new icon turns in by half a circle (restarted on every change); not on
    // first paint.
    const toggle = document.getElementById('theme-toggle');
    if (toggle && !root.classList.contains('preload')) {
      toggle.classList.remove('turning');
      void toggle.offsetWidth;
      toggle.classList.add('turning');
    }
  }
  if (dispatchEvent) {
    window.dispatchEvent(new CustomEvent('themeChanged', { detail: { theme } }));
  }
}

export function setAppTheme(theme, dispatchEvent = true) {
  applyAppTheme(theme, dispatchEvent);
  try {
    localStorage.setItem(THEME_KEY, theme);
  } catch (err) {
    console.warn('Could not store the theme:', err);
  }
  createCookie(THEME_COOKIE, theme, 365);
}

export function initTheme() {
  const toggle = document.getElementById('theme-toggle');
  if (toggle) {
    toggle.addEventListener('click', () => {
      setAppTheme(currentTheme() === 'light' ? 'dark' : 'light');
    });
  }

  // Another part of the page may announce a theme; take it over and keep it.
  window.addEventListener('themeChanged', (event) => {
    const theme = event.detail && event.detail.theme;
    if (theme && normalizeTheme(theme) !== currentTheme()) setAppTheme(theme, false);
  });

  const media = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;
  applyAppTheme(
    initialTheme({ cookie: getCookieValue(THEME_COOKIE), stored: storedTheme(), systemDark: !!(media && media.matches) }),
    false,
  );

  if (media) {
    media.addEventListener('change', (event) => {
      if (followsSystemScheme({ cookie: getCookieValue(THEME_COOKIE), stored: storedTheme() })) {
        applyAppTheme(event.matches ? 'dark' : 'light', true);
      }
    });
  }
}
