// The Debian package as a user receives it. `make package-test` builds it and runs this suite
// under Xvfb; the suite reads the package's control fields and contents, unpacks it into a
// throwaway root (dpkg -x: nothing is installed on the machine), and runs the unpacked program
// headless and as a window. NIMBREL_BUILD_DIR points at the build (default build/); the window's
// screenshot goes to artifacts/package-window.png.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startLoopbackServers } from './support/loopback-servers.mjs';
import { waitFor } from '../support/real-window.mjs';

const top = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const buildDir = path.resolve(top, process.env.NIMBREL_BUILD_DIR ?? 'build');
const artifacts = path.join(top, 'artifacts');
const dnsAddress = '127.0.78.53';

const version = fs.readFileSync(path.join(top, 'CMakeLists.txt'), 'utf8').match(/project\(nimbrel VERSION ([\d.]+)/)[1];
const appId = fs.readFileSync(path.join(top, 'src/app/app_info.hpp'), 'utf8').match(/identifier = "([^"]+)"/)[1];
const arch = execFileSync('dpkg', ['--print-architecture'], { encoding: 'utf8' }).trim();
const debFile = path.join(buildDir, `nimbrel_${version}_${arch}.deb`);

const run = (command, args, options = {}) => execFileSync(command, args, { encoding: 'utf8', ...options });

// "Key=Value" lines of a desktop entry's main group.
function desktopEntry(file) {
  const fields = {};
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    const match = line.match(/^([A-Za-z]+)=(.*)$/);
    if (match) fields[match[1]] = match[2];
  }
  return fields;
}

// Width and height from a PNG's IHDR chunk.
function pngSize(file) {
  const bytes = fs.readFileSync(file);
  assert.equal(bytes.toString('latin1', 12, 16), 'IHDR', `${file} is a PNG`);
  return `${bytes.readUInt32BE(16)}x${bytes.readUInt32BE(20)}`;
}

// The Debian package that owns a library file (usr-merged systems know it under /lib or /usr/lib).
function owningPackage(file) {
  const candidates = [file, file.startsWith('/usr/') ? file.slice(4) : `/usr${file}`];
  for (const candidate of candidates) {
    const result = spawnSync('dpkg', ['-S', candidate], { encoding: 'utf8' });
    if (result.status === 0) return result.stdout.split(':')[0];
  }
  throw new Error(`no package owns ${file}`);
}

function linkedLibraries(binary) {
  const dynamic = run('readelf', ['-d', binary]);
  return [...dynamic.matchAll(/\(NEEDED\)\s+Shared library: \[(.+)\]/g)].map((m) => m[1]);
}

function libraryPath(soname) {
  const cache = run('ldconfig', ['-p']);
  const line = cache.split('\n').find((l) => l.trim().startsWith(`${soname} (`) && l.includes('x86-64'));
  assert.ok(line, `${soname} is in the linker cache`);
  return fs.realpathSync(line.split('=> ')[1].trim());
}

// ---- the suite ----
let root, home, program, servers;
const started = [];

before(async () => {
  assert.ok(fs.existsSync(debFile), `${debFile} exists (make package)`);
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'nimbrel-deb-root-'));
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'nimbrel-deb-home-'));
  run('dpkg', ['-x', debFile, root]);
  program = path.join(root, 'usr/bin/nimbrel');
  fs.mkdirSync(artifacts, { recursive: true });

  servers = await startLoopbackServers(dnsAddress);
});

after(async () => {
  for (const child of started) {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill();
      await new Promise((resolve) => child.once('exit', resolve));
    }
  }
  await servers?.stop();
  for (const dir of [root, home]) if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test('control fields: name, version, architecture, maintainer, section, and a Depends that covers every linked library', () => {
  const field = (name) => run('dpkg-deb', ['--field', debFile, name]).trim();
  assert.equal(field('Package'), 'nimbrel');
  assert.equal(field('Version'), version);
  assert.equal(field('Architecture'), arch);
  assert.match(field('Maintainer'), /^[^<>]+ <[^@<>\s]+@[^@<>\s]+>$/);
  assert.equal(field('Section'), 'net');
  assert.match(field('Description'), /^\S.*\n( .+\n?)+$/, 'a synopsis and an indented long description');

  const depends = field('Depends');
  const dependedOn = new Set(depends.split(',').map((d) => d.trim().split(/[\s(]/)[0]));
  const libraries = linkedLibraries(program);
  for (const package_ of ['libwebkit2gtk-4.1-0', 'libgtk-3-0', 'libcurl4', 'libssl3', 'libc6']) {
    assert.ok(dependedOn.has(package_), `Depends names ${package_}: ${depends}`);
  }
  for (const soname of libraries) {
    const owner = owningPackage(libraryPath(soname));
    assert.ok(dependedOn.has(owner), `${soname} comes from ${owner}, which Depends names: ${depends}`);
  }
  console.log(`Depends: ${depends}`);
  console.log(`package: ${(fs.statSync(debFile).size / 1024 / 1024).toFixed(2)} MiB, installed ${field('Installed-Size')} KiB, ${libraries.length} linked libraries`);
});

test('contents: the program, the desktop entry, the AppStream file, the icons at their XDG paths and the manual page', () => {
  const listing = run('dpkg-deb', ['--contents', debFile]).trim().split('\n').map((line) => {
    const [mode, owner, , , , ...rest] = line.split(/\s+/);
    return { mode, owner, path: rest.join(' ').replace(/^\.\//, '/') };
  });
  const files = listing.filter((entry) => entry.mode.startsWith('-'));
  const expected = [
    ['/usr/bin/nimbrel', '-rwxr-xr-x', null],
    [`/usr/share/applications/${appId}.desktop`, '-rw-r--r--', null],
    [`/usr/share/metainfo/${appId}.metainfo.xml`, '-rw-r--r--', null],
    [`/usr/share/icons/hicolor/32x32/apps/${appId}.png`, '-rw-r--r--', '32x32'],
    [`/usr/share/icons/hicolor/128x128/apps/${appId}.png`, '-rw-r--r--', '128x128'],
    [`/usr/share/icons/hicolor/256x256/apps/${appId}.png`, '-rw-r--r--', '256x256'],
    [`/usr/share/icons/hicolor/scalable/apps/${appId}.svg`, '-rw-r--r--', null],
    ['/usr/share/man/man1/nimbrel.1.gz', '-rw-r--r--', null],
    ['/usr/share/doc/nimbrel/copyright', '-rw-r--r--', null],
    ['/usr/share/doc/nimbrel/changelog.gz', '-rw-r--r--', null],
  ];
  for (const [file, mode, size] of expected) {
    const entry = files.find((f) => f.path === file);
    assert.ok(entry, `${file} is in the package`);
    assert.equal(entry.mode, mode, `${file} mode`);
    if (size) assert.equal(pngSize(path.join(root, file)), size, `${file} is drawn at the size of its folder`);
  }
  assert.deepEqual(files.filter((f) => !expected.some(([file]) => file === f.path)).map((f) => f.path), [],
    'nothing else is shipped');
  for (const entry of listing) assert.equal(entry.owner, 'root/root', `${entry.path} belongs to root`);
  assert.doesNotMatch(run('readelf', ['-S', '-W', program]), /\.debug_info/, 'the program is stripped');
});

test('the desktop entry and the AppStream file validate and name what the package installs', () => {
  const desktopFile = path.join(root, `usr/share/applications/${appId}.desktop`);
  const metainfoFile = path.join(root, `usr/share/metainfo/${appId}.metainfo.xml`);
  // Hints (advice) are printed but only errors and warnings fail.
  const desktopCheck = spawnSync('desktop-file-validate', [desktopFile], { encoding: 'utf8' });
  assert.equal(desktopCheck.status, 0, desktopCheck.stdout + desktopCheck.stderr);
  assert.doesNotMatch(desktopCheck.stdout, /: (error|warning): /);
  const appstreamCheck = spawnSync('appstreamcli', ['validate', '--no-net', metainfoFile], { encoding: 'utf8' });
  assert.equal(appstreamCheck.status, 0, appstreamCheck.stdout + appstreamCheck.stderr);

  const entry = desktopEntry(desktopFile);
  assert.equal(entry.Type, 'Application');
  assert.equal(entry.Name, 'Nimbrel');
  assert.ok(fs.existsSync(path.join(root, 'usr/bin', entry.Exec.split(' ')[0])), `Exec=${entry.Exec} is the installed program`);
  const icons = run('find', [path.join(root, 'usr/share/icons/hicolor'), '-name', `${entry.Icon}.*`]).trim().split('\n');
  assert.equal(icons.length, 4, `Icon=${entry.Icon} names the installed icons`);
  const metainfo = fs.readFileSync(metainfoFile, 'utf8');
  assert.match(metainfo, new RegExp(`<id>${appId}</id>`));
  assert.match(metainfo, new RegExp(`<launchable type="desktop-id">${appId}.desktop</launchable>`));
});

test('the unpacked program answers headless', () => {
  const resolvConf = path.join(home, 'resolv.conf');
  fs.writeFileSync(resolvConf, 'nameserver 192.0.2.7\nnameserver 127.0.0.1\n');
  const cases = [
    { name: 'get_system_dns from a resolv.conf of the test', args: ['--invoke', 'get_system_dns'],
      env: { NIMBREL_RESOLV_CONF: resolvConf }, status: 0,
      check: (out) => assert.deepEqual(JSON.parse(out), [{ ip: '192.0.2.7', interface: '', is_primary: true }]) },
    { name: 'test_udp_dns to the loopback server of the test',
      args: ['--invoke', 'test_udp_dns', JSON.stringify({ serverIp: dnsAddress, domain: 'example.com', timeoutMs: 5000 })],
      status: 0, check: (out) => assert.ok(Number.isInteger(JSON.parse(out)) && JSON.parse(out) >= 0, `whole milliseconds: ${out}`) },
    { name: 'a request line on --stdio', args: ['--stdio'],
      input: '{"id":7,"cmd":"share_url_android","args":{"url":"https://example.com"}}\n', status: 0,
      check: (out) => assert.deepEqual(JSON.parse(out), { id: 7, ok: false, error: 'Android sharing not supported on this platform.' }) },
    { name: 'an unknown option', args: ['--no-such-option'], status: 2,
      check: (out, err) => assert.match(err, /usage: nimbrel/) },
  ];
  for (const { name, args, env = {}, input = '', status, check } of cases) {
    const result = spawnSync(program, args, {
      encoding: 'utf8', timeout: 20000, input, env: { ...process.env, NIMBREL_RESOLV_CONF: '/dev/null', ...env },
    });
    assert.equal(result.status, status, `${name}: exit status (stderr: ${result.stderr})`);
    check(result.stdout, result.stderr);
  }
});

test('the unpacked program opens its window, tied to the desktop entry, and draws its cards', { timeout: 120000 }, async () => {
  assert.ok(process.env.DISPLAY, 'DISPLAY is set (run under xvfb-run, as make package-test does)');
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_RUNTIME_DIR: path.join(home, 'run'),
    NIMBREL_RESOLV_CONF: '/dev/null',
    NIMBREL_WEB_PROXY: servers.proxy,
  };
  fs.mkdirSync(env.XDG_RUNTIME_DIR, { mode: 0o700 });
  const startedAt = Date.now();
  const child = spawn(program, [], { env, stdio: ['ignore', 'ignore', 'inherit'] });
  started.push(child);

  const findWindow = () => {
    const found = spawnSync('xdotool', ['search', '--onlyvisible', '--pid', String(child.pid), '--name', '^Nimbrel$'], { encoding: 'utf8' });
    return found.status === 0 && found.stdout.trim().split('\n')[0];
  };
  const id = await waitFor('the window', () => child.exitCode === null && findWindow(), 30000);
  const mapped = Date.now() - startedAt;

  // Desktops tie a window to its entry by WM_CLASS (X11) against StartupWMClass.
  const entry = desktopEntry(path.join(root, `usr/share/applications/${appId}.desktop`));
  const wmClass = run('xprop', ['-id', id, 'WM_CLASS']);
  assert.match(wmClass, new RegExp(`= "${entry.StartupWMClass}", "`), `WM_CLASS ${wmClass.trim()} starts with StartupWMClass`);
  assert.equal(run('xdotool', ['getwindowname', id]).trim(), 'Nimbrel');

  // The page is up once the splash has given way to the cards: the column of resolver names
  // (left, below the top edge) is plain background on the splash, a few dozen colours, and
  // hundreds once names and addresses are drawn there.
  const screenshot = path.join(artifacts, 'package-window.png');
  const nameColumnColours = () => {
    run('import', ['-window', id, screenshot], { timeout: 20000 });
    return Number(run('convert', [screenshot, '-crop', '220x680+60+30', '-format', '%k', 'info:']));
  };
  let colours = 0;
  await waitFor('the cards drawn in the window', () => (colours = nameColumnColours()) > 200, 60000);
  console.log(`window mapped after ${mapped} ms; cards drawn (${colours} colours in the name column) after ${Date.now() - startedAt} ms; screenshot ${screenshot}`);

  child.kill();
  await new Promise((resolve) => child.once('exit', resolve));
});
