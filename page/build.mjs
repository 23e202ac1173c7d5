#!/usr/bin/env node
// Builds the complete web root that the program compiles in:
//   node page/build.mjs [--out DIR]      (default: build/page at the top of the checkout)
// The output holds exactly the asset paths listed in ASSET_PATHS; the build fails when one
// is missing or when anything else ends up there.

import { build } from 'esbuild';
import { createRequire } from 'node:module';
import { cp, mkdir, readdir, rm, writeFile, copyFile, access } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const pageDir = path.dirname(fileURLToPath(import.meta.url));
const topDir = path.dirname(pageDir);
const require = createRequire(import.meta.url);

export const ASSET_PATHS = [
  '/index.html',
  '/assets/css/style.css',
  '/assets/js/app.min.js',
  '/assets/js/main.js',
  '/bundle.min.js',
  '/assets/js/dns-worker.js',
  '/assets/settings.json',
  '/assets/fonts/pt-sans-narrow-v19-latin-regular.woff2',
  '/fonts/pt-sans-narrow-v19-latin-regular.woff2',
  '/assets/fonts/pt-sans-narrow-v19-latin-700.woff2',
  '/fonts/pt-sans-narrow-v19-latin-700.woff2',
  '/assets/fonts/raleway-v37-latin-regular.woff2',
  '/fonts/raleway-v37-latin-regular.woff2',
  '/assets/images/app-icon.svg',
  '/assets/images/icons/favicon.svg',
  '/assets/images/icons/favicon.ico',
  '/assets/images/icons/favicon-96x96.png',
  '/assets/images/icons/apple-touch-icon.png',
  '/assets/images/icons/web-app-manifest-192x192.png',
  '/assets/images/icons/web-app-manifest-512x512.png',
  '/assets/images/icons/site.webmanifest',
  '/assets/images/.gitkeep',
  '/assets/fonts/.gitkeep',
  '/fonts/.gitkeep',
];

// Served name -> file of the @fontsource package it comes from.
const FONTS = {
  'pt-sans-narrow-v19-latin-regular.woff2': '@fontsource/pt-sans-narrow/files/pt-sans-narrow-latin-400-normal.woff2',
  'pt-sans-narrow-v19-latin-700.woff2': '@fontsource/pt-sans-narrow/files/pt-sans-narrow-latin-700-normal.woff2',
  'raleway-v37-latin-regular.woff2': '@fontsource/raleway/files/raleway-latin-400-normal.woff2',
};

// Files taken from page/ as they are.
const STATIC_FILES = [
  'index.html',
  'assets/css/style.css',
  'assets/images/app-icon.svg',
  'assets/images/icons/favicon.svg',
  'assets/images/icons/favicon.ico',
  'assets/images/icons/favicon-96x96.png',
  'assets/images/icons/apple-touch-icon.png',
  'assets/images/icons/web-app-manifest-192x192.png',
  'assets/images/icons/web-app-manifest-512x512.png',
  'assets/images/icons/site.webmanifest',
];

const PLACEHOLDERS = ['assets/images/.gitkeep', 'assets/fonts/.gitkeep', 'fonts/.gitkeep'];

function parseArgs(argv) {
  const args = { out: path.join(topDir, 'build', 'page') };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--out') args.out = path.resolve(argv[++i]);
    else throw new Error(`unknown argument: ${argv[i]}`);
  }
  return args;
}

async function exists(file) {
  try {
    await access(file);
    return true;
  } catch {
    return false;
  }
}

async function listFiles(dir, prefix = '') {
  const found = [];
  for (const entry of await readdir(dir, { withFileTypes: true })) {
    const rel = `${prefix}/${entry.name}`;
    if (entry.isDirectory()) found.push(...(await listFiles(path.join(dir, entry.name), rel)));
    else found.push(rel);
  }
  return found;
}

async function bundle(out) {
  const common = {
    entryPoints: [path.join(pageDir, 'src', 'main.js')],
    bundle: true,
    format: 'iife',
    target: ['es2020'],
    platform: 'browser',
    legalComments: 'none',
    logLevel: 'warning',
  };
  await build({ ...common, outfile: path.join(out, 'assets/js/app.min.js'), minify: true });
  await build({
    ...common,
    outfile: path.join(out, 'assets/js/main.js'),
    minify: false,
    banner: { js: '// Nimbrel page script (readable build of app.min.js; not loaded by the document).' },
  });
  // The variant for a web build of the page: the same modules, minified, at the site root.
  await build({
    ...common,
    outfile: path.join(out, 'bundle.min.js'),
    minify: true,
    banner: { js: '/* Nimbrel page script, web build */' },
  });
  // The DoH worker of the browser path, with the query and loop modules it shares with the page.
  await build({
    ...common,
    entryPoints: [path.join(pageDir, 'src', 'worker', 'dns-worker.js')],
    outfile: path.join(out, 'assets/js/dns-worker.js'),
    minify: false,
    banner: { js: '// Nimbrel DoH worker' },
  });
}

async function main() {
  const { out } = parseArgs(process.argv.slice(2));
  await rm(out, { recursive: true, force: true });
  await mkdir(out, { recursive: true });

  for (const rel of STATIC_FILES) {
    await mkdir(path.dirname(path.join(out, rel)), { recursive: true });
    await copyFile(path.join(pageDir, rel), path.join(out, rel));
  }

  // The default settings document comes from page/assets. While the catalogue is not there
  // yet, an empty document stands in so that the web root is complete.
  const settings = path.join(pageDir, 'assets', 'settings.json');
  if (await exists(settings)) {
    await cp(settings, path.join(out, 'assets', 'settings.json'));
  } else {
    console.warn('page build: page/assets/settings.json not found; writing an empty stand-in');
    await writeFile(path.join(out, 'assets', 'settings.json'), '{}\n');
  }

  for (const [name, source] of Object.entries(FONTS)) {
    const file = require.resolve(source);
    for (const dir of ['assets/fonts', 'fonts']) {
      await mkdir(path.join(out, dir), { recursive: true });
      await copyFile(file, path.join(out, dir, name));
    }
  }

  for (const rel of PLACEHOLDERS) {
    await mkdir(path.dirname(path.join(out, rel)), { recursive: true });
    await writeFile(path.join(out, rel), '');
  }

  await bundle(out);

  const built = new Set(await listFiles(out));
  const missing = ASSET_PATHS.filter((p) => !built.has(p));
  const extra = [...built].filter((p) => !ASSET_PATHS.includes(p));
  if (missing.length || extra.length) {
    if (missing.length) console.error(`page build: missing ${missing.join(', ')}`);
    if (extra.length) console.error(`page build: not an asset path: ${extra.join(', ')}`);
    process.exit(1);
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
