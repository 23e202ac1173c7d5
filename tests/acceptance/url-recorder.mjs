// The "default browser" of a throwaway profile: a script that writes every URL it is given to a
// file. The program's opener asks GIO for the handler of http and https links; in this profile
// that is the recorder, and every browser the machine has registered for those schemes is hidden
// (a per-user entry with Hidden=true masks the system one), so a link can never start a real
// browser. BROWSER points at the recorder too, for whatever reads it.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

const DESKTOP_ID = 'nimbrel-url-recorder.desktop';
const SCHEMES = ['x-scheme-handler/http', 'x-scheme-handler/https'];

function systemEntriesFor(schemes) {
  const dirs = (process.env.XDG_DATA_DIRS || '/usr/local/share:/usr/share').split(':').filter(Boolean);
  const ids = new Set();
  for (const dir of dirs) {
    const applications = path.join(dir, 'applications');
    if (!fs.existsSync(applications)) continue;
    for (const name of fs.readdirSync(applications)) {
      if (!name.endsWith('.desktop')) continue;
      const text = fs.readFileSync(path.join(applications, name), 'utf8');
      const mime = text.match(/^MimeType=(.*)$/m);
      if (mime && schemes.some((s) => mime[1].split(';').includes(s))) ids.add(name);
    }
  }
  return [...ids];
}

// Installs the recorder into the profile that process.env names (HOME, XDG_DATA_HOME,
// XDG_CONFIG_HOME); returns {file, masked, opened()} where opened() lists the URLs so far.
export function installUrlRecorder() {
  const home = process.env.HOME;
  const file = path.join(home, 'opened-urls.txt');
  const script = path.join(home, 'bin', 'record-url');
  fs.mkdirSync(path.dirname(script), { recursive: true });
  fs.writeFileSync(script, `#!/bin/sh\nfor url in "$@"; do printf '%s\\n' "$url" >> '${file}'; done\n`, { mode: 0o755 });

  const applications = path.join(process.env.XDG_DATA_HOME, 'applications');
  fs.mkdirSync(applications, { recursive: true });
  const masked = systemEntriesFor(SCHEMES);
  for (const id of masked) {
    fs.writeFileSync(path.join(applications, id), '[Desktop Entry]\nType=Application\nName=Hidden\nHidden=true\n');
  }
  fs.writeFileSync(path.join(applications, DESKTOP_ID),
    `[Desktop Entry]\nType=Application\nName=URL recorder\nExec=${script} %u\nNoDisplay=true\nMimeType=${SCHEMES.join(';')};\n`);
  fs.mkdirSync(process.env.XDG_CONFIG_HOME, { recursive: true });
  fs.writeFileSync(path.join(process.env.XDG_CONFIG_HOME, 'mimeapps.list'),
    `[Default Applications]\n${SCHEMES.map((s) => `${s}=${DESKTOP_ID}`).join('\n')}\n`);
  process.env.BROWSER = script;

  return {
    file,
    masked,
    opened: () => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\n').filter(Boolean) : []),
  };
}

// What GIO, in this profile, would start for an https link: the default and every other
// registered handler, as `gio mime` lists them.
export function httpsHandlers() {
  return execFileSync('gio', ['mime', 'x-scheme-handler/https'], { encoding: 'utf8' });
}
