#!/usr/bin/env bash
# Installs the page's npm packages (esbuild, the @fontsource fonts, playwright-core) from the
# lock file when node_modules is missing or older than package-lock.json. Playwright's own
# browser download is never used: the end-to-end tests drive Debian's chromium.
set -euo pipefail
cd "$(dirname "$0")/.."
installed=node_modules/.package-lock.json
if [ -f "$installed" ] && [ ! package-lock.json -nt "$installed" ]; then
  exit 0
fi
echo "installing npm packages (npm ci)"
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
