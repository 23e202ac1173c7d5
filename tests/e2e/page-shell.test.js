// The page's shell in Chromium: start-up and splash, themes, the custom title bar, the
// control panel's docked states, F11, outgoing links, and the bridge to the real native
// command host.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import dgram from 'node:dgram';
import {
  launchBrowser,
  openPage,
  screenshot,
  startNative,
  startWebServer,
  waitForReady,
} from './harness.js';

let browser;
let native;
let server;
// Document variants: /index.html?platform=web serves the document without data-platform,
// as a browser build would load it.
let variantServer;

before(async () => {
  native = startNative();
  server = await startWebServer();
  variantServer = await startWebServer({
    rewrite: (urlPath, body) =>
      urlPath === '/index.html' ? Buffer.from(body.toString().replace(' data-platform="app"', '')) : body,
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
  await variantServer?.close();
  await native?.stop();
});

async function withPage(options, fn) {
  const handle = await openPage(browser, native, options);
  try {
    await fn(handle);
    assert.deepEqual(handle.consoleErrors, [], 'no script errors');
  } finally {
    await handle.context.close();
  }
}

// Times seen by the page, from its own clock: when the page script was received, when the
// splash got "hidden", when it left the document, and when the run button was enabled.
const SPLASH_PROBE = `(() => {
  const marks = (window.__marks = {});
  new MutationObserver(() => {
    const now = performance.now();
    const splash = document.getElementById('splash');
    if (splash && splash.classList.contains('hidden') && marks.hidden === undefined) marks.hidden = now;
    if (!splash && marks.seen && marks.removed === undefined) marks.removed = now;
    if (splash) marks.seen = true;
    const run = document.getElementById('run-btn');
    if (run && !run.disabled && marks.runEnabled === undefined) marks.runEnabled = now;
  }).observe(document, { subtree: true, childList: true, attributes: true });
  // Registered before the page script's own listeners: the state once the script has run
  // its synchronous start-up, before the idle-time settings step.
  document.addEventListener('DOMContentLoaded', () => {
    const splash = document.getElementById('splash');
    const run = document.getElementById('run-btn');
    marks.atDcl = {
      splashShown: !!splash && getComputedStyle(splash).display !== 'none',
      splashFade: splash && getComputedStyle(splash).transitionDuration,
      runDisabled: run.disabled,
      runText: run.textContent,
    };
  });
})();`;

describe('start-up', () => {
  // Start-up that ends about 300 ms after the script began: the idle callback that runs the
  // settings step is held back that long.
  const SETTLE_AFTER_300_MS = `window.requestIdleCallback = (cb) => setTimeout(() => cb({ didTimeout: false, timeRemaining: () => 0 }), 300);`;

  test('desktop: a start-up done after 300 ms keeps the splash 1,000 ms from script start, then fades it over 0.5 s', async () => {
    await withPage({ initScripts: [SPLASH_PROBE, SETTLE_AFTER_300_MS] }, async ({ page }) => {
      await page.goto(`${server.origin}/index.html`, { waitUntil: 'domcontentloaded' });
      await screenshot(page, 'splash-dark.png');
      await waitForReady(page);
      const early = await page.evaluate(() => window.__marks.atDcl);
      assert.deepEqual(early, { splashShown: true, splashFade: early.splashFade, runDisabled: true, runText: 'Start Nimbrel' });
      assert.match(early.splashFade, /^0\.5s/);

      const t = await page.evaluate(() => {
        const script = performance.getEntriesByType('resource').find((e) => e.name.endsWith('/assets/js/app.min.js'));
        return { ...window.__marks, scriptLoaded: script.responseEnd };
      });
      // The script began after it arrived, so a page that keeps the splash 1,000 ms from its
      // script's first line keeps it at least that long from the arrival too.
      assert.ok(t.hidden - t.scriptLoaded >= 1000, `splash hidden ${Math.round(t.hidden - t.scriptLoaded)} ms after the script arrived`);
      assert.ok(t.removed - t.hidden >= 500, `splash removed ${Math.round(t.removed - t.hidden)} ms after it began to fade`);
      assert.ok(t.runEnabled <= t.hidden, 'start-up finished before the splash went');
      const preload = await page.evaluate(() => document.documentElement.classList.contains('preload'));
      assert.equal(preload, false, '"preload" is removed once the document is parsed');
    });
  });

  test('every file the document asks for is served, and the fonts are the ones in use', async () => {
    await withPage({}, async ({ page }) => {
      const failed = [];
      page.on('response', (response) => {
        if (response.status() >= 400) failed.push(`${response.status()} ${response.url()}`);
      });
      page.on('requestfailed', (request) => {
        if (new URL(request.url()).hostname === '127.0.0.1') failed.push(`failed ${request.url()}`);
      });
      await page.goto(`${server.origin}/index.html`);
      await waitForReady(page);
      const fonts = await page.evaluate(async () => {
        await Promise.all([
          document.fonts.load('400 16px "PT Sans Narrow"'),
          document.fonts.load('700 16px "PT Sans Narrow"'),
          document.fonts.load('400 16px Raleway'),
        ]);
        return [...document.fonts].filter((f) => f.status === 'loaded').map((f) => `${f.family.replace(/"/g, '')} ${f.weight}`).sort();
      });
      assert.deepEqual(fonts, ['PT Sans Narrow 400', 'PT Sans Narrow 700', 'Raleway 400']);
      // Icons and the manifest are linked, not necessarily fetched by a page load: ask for
      // each. (From here: the browser's request routing refuses page fetches of .ico files.)
      const links = await page.evaluate(() =>
        [...document.querySelectorAll('link[rel~="icon"], link[rel="apple-touch-icon"], link[rel="manifest"]')].map((l) => l.href),
      );
      assert.equal(links.length, 5);
      for (const href of links) {
        const response = await fetch(href);
        assert.equal(response.status, 200, href);
        assert.ok((await response.arrayBuffer()).byteLength > 0, href);
      }
      assert.deepEqual(failed, []);
    });
  });

  test('browser build: no splash, no custom title bar', async () => {
    await withPage({ bridge: false, initScripts: [SPLASH_PROBE] }, async ({ page }) => {
      await page.goto(`${variantServer.origin}/index.html`);
      await waitForReady(page);
      assert.equal((await page.evaluate(() => window.__marks.atDcl)).splashShown, false, 'the stylesheet never shows the splash off the desktop');
      const t = await page.evaluate(() => ({
        ...window.__marks,
        titlebar: getComputedStyle(document.getElementById('custom-titlebar')).display,
      }));
      // Dismissed in the same task that ends start-up: no minimum time.
      assert.equal(t.hidden, t.runEnabled);
      assert.equal(t.titlebar, 'none');
    });
  });

  test('Mac user agent: data-os is set and the custom title bar never shows', async () => {
    const userAgent = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 (KHTML, like Gecko)';
    await withPage({ userAgent }, async ({ page, shellCalls }) => {
      await page.goto(`${server.origin}/index.html`);
      await waitForReady(page);
      assert.equal(await page.getAttribute('html', 'data-os'), 'macos');
      assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('custom-titlebar')).display), 'none');
      assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('titlebar-hover-zone')).display), 'none');
      assert.deepEqual(shellCalls, []);
    });
  });
});

describe('theme', () => {
  // cookie "mode", local storage "theme", system scheme -> theme shown
  const cases = [
    ['light', 'dark', 'dark', 'light'],
    ['dark', 'light', 'light', 'dark'],
    [null, 'light', 'dark', 'light'],
    [null, 'dark', 'light', 'dark'],
    [null, 'sepia', 'light', 'dark'],
    ['sepia', null, 'light', 'light'],
    [null, null, 'dark', 'dark'],
    [null, null, 'light', 'light'],
  ];
  for (const [cookie, stored, system, expected] of cases) {
    test(`cookie ${cookie}, stored ${stored}, system ${system} -> ${expected}`, async () => {
      const initScripts = stored === null ? [] : [`localStorage.getItem('theme') === null && localStorage.setItem('theme', ${JSON.stringify(stored)})`];
      await withPage({ colorScheme: system, initScripts }, async ({ page, context }) => {
        if (cookie !== null) await context.addCookies([{ name: 'mode', value: cookie, url: server.origin }]);
        await page.goto(`${server.origin}/index.html`);
        assert.equal(await page.getAttribute('html', 'data-theme'), expected);
        // The initial theme is applied, never stored.
        assert.equal(await page.evaluate(() => localStorage.getItem('theme')), stored);
        const cookies = await context.cookies();
        assert.deepEqual(cookies.filter((c) => c.name === 'mode').map((c) => c.value), cookie === null ? [] : [cookie]);
      });
    });
  }

  test('system changes are followed until the toggle is used, and the toggle is remembered', async () => {
    await withPage({ colorScheme: 'dark' }, async ({ page, context }) => {
      await page.goto(`${server.origin}/index.html`);
      await waitForReady(page);
      await page.evaluate(() => {
        window.__themeEvents = [];
        window.addEventListener('themeChanged', (e) => window.__themeEvents.push(e.detail.theme));
      });
      await page.emulateMedia({ colorScheme: 'light' });
      await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
      assert.deepEqual(await page.evaluate(() => window.__themeEvents), ['light'], 'a followed system change is announced');
      assert.equal(await page.evaluate(() => localStorage.getItem('theme')), null, 'and not stored');

      await page.click('#theme-toggle');
      assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
      assert.equal(await page.evaluate(() => localStorage.getItem('theme')), 'dark');
      const mode = (await context.cookies()).find((c) => c.name === 'mode');
      assert.equal(mode.value, 'dark');
      assert.equal(mode.path, '/');
      const days = (mode.expires * 1000 - Date.now()) / 86400000;
      assert.ok(days > 364 && days <= 365, `cookie lasts ${days.toFixed(2)} days`);

      // Media query changes are reported before the next frame's callbacks run; changes
      // within one frame would cancel out.
      const nextFrames = () =>
        page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
      for (const scheme of ['dark', 'light']) {
        await page.emulateMedia({ colorScheme: scheme });
        await nextFrames();
      }
      assert.equal(await page.evaluate(() => matchMedia('(prefers-color-scheme: light)').matches), true);
      assert.equal(await page.getAttribute('html', 'data-theme'), 'dark', 'system changes no longer switch it');

      await page.reload();
      assert.equal(await page.getAttribute('html', 'data-theme'), 'dark', 'the choice survives a reload');
    });
  });

  test('a themeChanged event from other code is applied and stored', async () => {
    await withPage({ colorScheme: 'dark' }, async ({ page }) => {
      await page.goto(`${server.origin}/index.html`);
      await waitForReady(page);
      await page.evaluate(() => window.dispatchEvent(new CustomEvent('themeChanged', { detail: { theme: 'light' } })));
      assert.equal(await page.getAttribute('html', 'data-theme'), 'light');
      assert.equal(await page.evaluate(() => localStorage.getItem('theme')), 'light');
    });
  });

  test('screenshots in both themes', async () => {
    for (const theme of ['dark', 'light']) {
      await withPage({ colorScheme: theme }, async ({ page }) => {
        await page.goto(`${server.origin}/index.html`);
        await waitForReady(page);
        await page.mouse.move(600, 5);
        await page.waitForTimeout(400);
        await screenshot(page, `ready-${theme}.png`);
        await page.click('#settings-toggle');
        await page.waitForTimeout(500);
        await screenshot(page, `settings-${theme}.png`);
      });
    }
  });
});

describe('title bar', () => {
  async function showTitleBar(page) {
    await page.mouse.move(300, 5);
    await page.waitForFunction(() => getComputedStyle(document.getElementById('custom-titlebar')).opacity === '1');
  }

  test('slides in over the hover strip and out again', async () => {
    await withPage({}, async ({ page }) => {
      await page.goto(`${server.origin}/index.html`);
      await waitForReady(page);
      const bar = () => page.evaluate(() => {
        const r = document.getElementById('custom-titlebar').getBoundingClientRect();
        return { top: Math.round(r.top), height: Math.round(r.height), opacity: getComputedStyle(document.getElementById('custom-titlebar')).opacity };
      });
      assert.deepEqual(await bar(), { top: -32, height: 32, opacity: '0' });
      await showTitleBar(page);
      assert.deepEqual(await bar(), { top: 0, height: 32, opacity: '1' });
      await page.mouse.move(600, 400);
      await page.waitForFunction(() => getComputedStyle(document.getElementById('custom-titlebar')).opacity === '0');
    });
  });

  test('drags only on a primary-button press in a drag region', async () => {
    await withPage({}, async ({ page, shellCalls, syncShell }) => {
      await page.goto(`${server.origin}/index.html`);
      await waitForReady(page);
      await showTitleBar(page);
      const title = await page.locator('.titlebar-title').boundingBox();
      const cx = title.x + 60;
      const cy = title.y + title.height / 2;

      // [what, press sequence, drags started]
      const cases = [
        ['primary on the title', [['down', 'left'], ['up', 'left']], 1],
        ['secondary on the title', [['down', 'right'], ['up', 'right']], 0],
        ['middle on the title', [['down', 'middle'], ['up', 'middle']], 0],
        ['primary while secondary is held', [['down', 'right'], ['down', 'left'], ['up', 'left'], ['up', 'right']], 0],
      ];
      for (const [what, presses, drags] of cases) {
        shellCalls.length = 0;
        await page.mouse.move(cx, cy);
        for (const [action, button] of presses) await page.mouse[action]({ button });
        await syncShell();
        const started = shellCalls.filter((c) => c.operation === 'window.start_dragging').length;
        assert.equal(started, drags, what);
      }

      // The hover strip is a drag region too.
      shellCalls.length = 0;
      await page.mouse.move(cx, 14);
      await page.evaluate(() => {
        const zone = document.getElementById('titlebar-hover-zone');
        const r = zone.getBoundingClientRect();
        zone.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0, buttons: 1, clientX: r.left + 5, clientY: r.top + 5 }));
      });
      await syncShell();
      assert.deepEqual(shellCalls.map((c) => c.operation), ['window.start_dragging']);
    });
  });

  test('buttons send their window operation and never start a drag', async () => {
    await withPage({ colorScheme: 'dark' }, async ({ page, shellCalls, syncShell }) => {
      await page.goto(`${server.origin}/index.html`);
      await waitForReady(page);
      const cases = [
        ['#titlebar-minimize', 'window.minimize'],
        ['#titlebar-maximize', 'window.toggle_maximize'],
        ['#titlebar-close', 'window.close'],
      ];
      for (const [selector, operation] of cases) {
        await showTitleBar(page);
        shellCalls.length = 0;
        const box = await page.locator(selector).boundingBox();
        await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
        await syncShell();
        assert.deepEqual(shellCalls.map((c) => c.operation), [operation], selector);
      }
      await showTitleBar(page);
      await page.hover('#titlebar-close');
      await page.waitForFunction(
        () => getComputedStyle(document.getElementById('titlebar-close')).backgroundColor === 'rgb(232, 17, 35)',
      );
      await screenshot(page, 'titlebar-dark.png');
    });
  });

  test('without the bridge the title bar stays unwired', async () => {
    // No bridge: a click must neither throw nor reach for it (script errors fail the test).
    await withPage({ bridge: false }, async ({ page }) => {
      await page.goto(`${server.origin}/index.html`);
      await waitForReady(page);
      await showTitleBar(page);
      const box = await page.locator('.titlebar-title').boundingBox();
      await page.mouse.click(box.x + 30, box.y + 10);
      await page.mouse.click((await page.locator('#titlebar-close').boundingBox()).x + 5, 10);
      await page.keyboard.press('F11');
      assert.equal(await page.evaluate(() => typeof window.__NIMBREL__), 'undefined');
    });
  });
});

describe('control panel', () => {
  const panelBox = (page) =>
    page.evaluate(() => {
      const panel = document.querySelector('.control-panel');
      const r = panel.getBoundingClientRect();
      return {
        classes: [...panel.classList].filter((c) => c !== 'control-panel').sort().join(' '),
        left: Math.round(r.left),
        right: Math.round(innerWidth - r.right),
        top: Math.round(r.top),
        bottom: Math.round(innerHeight - r.bottom),
        width: Math.round(r.width),
        height: Math.round(r.height),
        opacity: Number(getComputedStyle(panel).opacity),
        radius: getComputedStyle(panel).borderTopLeftRadius,
      };
    });
  const setState = (page, state) =>
    page.evaluate((s) => {
      const panel = document.querySelector('.control-panel');
      panel.classList.remove('hidden', 'minimized', 'faded-bottom', 'at-bottom');
      if (s) panel.classList.add(s);
    }, state);

  test('states: centred, hidden, at the bottom, round button, docked bar', async () => {
    await withPage({}, async ({ page }) => {
      await page.goto(`${server.origin}/index.html`);
      await waitForReady(page);

      let box = await panelBox(page);
      assert.equal(box.width, 580);
      assert.ok(Math.abs(box.left - box.right) <= 1 && Math.abs(box.top - box.bottom) <= 1, 'centred');
      assert.equal(box.radius, '16px');

      await setState(page, 'hidden');
      await page.waitForFunction(() => getComputedStyle(document.querySelector('.control-panel')).opacity === '0');
      assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.control-panel')).pointerEvents), 'none');

      await setState(page, 'at-bottom');
      await page.waitForFunction(() => {
        const r = document.querySelector('.control-panel').getBoundingClientRect();
        return Math.round(innerHeight - r.bottom) === 70;
      });

      // These two switch at once.
      await setState(page, 'minimized');
      box = await panelBox(page);
      assert.deepEqual(
        { right: box.right, bottom: box.bottom, width: box.width, height: box.height, opacity: box.opacity, radius: box.radius },
        { right: 24, bottom: 24, width: 56, height: 56, opacity: 0.8, radius: '50%' },
      );

      await setState(page, 'faded-bottom');
      box = await panelBox(page);
      assert.equal(box.bottom, 24);
      assert.ok(Math.abs(box.left - box.right) <= 1, 'docked bar is centred');
      assert.equal(box.opacity, 0.4);
    });
  });

  test('clicks: the round button opens docked, a click outside folds it, the stop icon stops', async () => {
    await withPage({ colorScheme: 'dark' }, async ({ page }) => {
      await page.goto(`${server.origin}/index.html`);
      await waitForReady(page);
      // Stand-in for the run code: records stop requests.
      await page.evaluate(() => {
        window.__stops = 0;
        window.stopTest = () => window.__stops++;
      });

      await setState(page, 'minimized');
      const round = await page.locator('.control-panel').boundingBox();
      await page.mouse.click(round.x + round.width / 2, round.y + round.height / 2);
      let box = await panelBox(page);
      assert.equal(box.classes, 'faded-bottom');
      assert.equal(await page.evaluate(() => document.getElementById('settings-overlay').classList.contains('hidden')), true, 'the settings button under the click did not fire');

      // In the root's padding, beside the result cards (a click on a card would expand it).
      await page.mouse.click(10, 300);
      assert.equal((await panelBox(page)).classes, 'minimized');
      await page.mouse.click(10, 300);
      assert.equal((await panelBox(page)).classes, 'minimized', 'a click outside the round button leaves it alone');

      // During a run the round button shows only the stop icon.
      await page.evaluate(() => {
        document.getElementById('settings-toggle').style.display = 'none';
        document.getElementById('stop-btn').style.display = 'flex';
      });
      const stop = await page.locator('#stop-btn').boundingBox();
      await page.mouse.click(stop.x + stop.width / 2, stop.y + stop.height / 2);
      assert.equal(await page.evaluate(() => window.__stops), 1);
      assert.equal((await panelBox(page)).classes, 'minimized');
      await screenshot(page, 'panel-minimized-dark.png');
    });
  });
});

describe('keyboard and links', () => {
  test('F11 on the desktop asks the window and sets the opposite', async () => {
    await withPage({}, async ({ page, shellCalls, waitForShellCalls }) => {
      await page.goto(`${server.origin}/index.html`);
      await waitForReady(page);
      await page.keyboard.press('F11');
      await waitForShellCalls((calls) => calls.length >= 2);
      await page.keyboard.press('F11');
      await waitForShellCalls((calls) => calls.length >= 4);
      assert.deepEqual(shellCalls, [
        { operation: 'window.is_fullscreen', args: {} },
        { operation: 'window.set_fullscreen', args: { fullscreen: true } },
        { operation: 'window.is_fullscreen', args: {} },
        { operation: 'window.set_fullscreen', args: { fullscreen: false } },
      ]);
    });
  });

  test('F11 in a browser uses the document full screen', async () => {
    await withPage({ bridge: false }, async ({ page }) => {
      await page.goto(`${variantServer.origin}/index.html`);
      await waitForReady(page);
      await page.keyboard.press('F11');
      await page.waitForFunction(() => document.fullscreenElement === document.documentElement);
      await page.keyboard.press('F11');
      await page.waitForFunction(() => document.fullscreenElement === null);
    });
  });

  test('a watermark link goes to the opener and the page stays', async () => {
    await withPage({}, async ({ page, shellCalls, syncShell }) => {
      await page.goto(`${server.origin}/index.html`);
      await waitForReady(page);
      await page.evaluate(() => {
        const a = document.createElement('a');
        a.className = 'graph-watermark-link';
        a.href = 'https://nimbrel.example/results/?name=Example&avg=12';
        a.target = '_blank';
        a.rel = 'noopener noreferrer';
        a.innerHTML = '<svg width="120" height="40"><rect width="120" height="40" fill="#3da6ff"/></svg>';
        a.style.cssText = 'position:fixed;left:20px;top:200px;z-index:99999';
        document.body.append(a);
      });
      const pagesBefore = page.context().pages().length;
      await page.click('a.graph-watermark-link svg');
      await syncShell();
      assert.deepEqual(
        shellCalls.filter((c) => c.operation === 'opener.open_url'),
        [{ operation: 'opener.open_url', args: { url: 'https://nimbrel.example/results/?name=Example&avg=12' } }],
      );
      assert.equal(page.context().pages().length, pagesBefore, 'no new browsing context');
      assert.equal(new URL(page.url()).pathname, '/index.html');
    });
  });
});

describe('bridge to the native command host', () => {
  // A DNS answerer on port 53 of a loopback address of its own (all of 127/8 is loopback):
  // echoes each query back as a reply with the same ID.
  async function startEchoDns() {
    for (let attempt = 0; ; attempt++) {
      const address = `127.${100 + Math.floor(Math.random() * 100)}.${Math.floor(Math.random() * 256)}.${1 + Math.floor(Math.random() * 254)}`;
      const socket = dgram.createSocket('udp4');
      socket.on('message', (msg, rinfo) => {
        const reply = Buffer.from(msg);
        reply[2] |= 0x80; // QR: this is a response
        socket.send(reply, rinfo.port, rinfo.address);
      });
      try {
        await new Promise((resolve, reject) => {
          socket.once('error', reject);
          socket.bind(53, address, resolve);
        });
        return { address, close: () => new Promise((r) => socket.close(r)) };
      } catch (err) {
        socket.close();
        if (err.code !== 'EADDRINUSE' || attempt >= 5) throw err;
      }
    }
  }

  test('invoke resolves with the value and rejects with plain-string texts', async () => {
    await withPage({}, async ({ page }) => {
      await page.goto(`${server.origin}/index.html`);
      await waitForReady(page);
      const outcome = (cmd, args) =>
        page.evaluate(
          ([c, a]) =>
            window.__NIMBREL__.invoke(c, a).then(
              (value) => ({ resolved: value }),
              (reason) => ({ rejectedType: typeof reason, rejected: reason }),
            ),
          [cmd, args],
        );

      const unknown = await outcome('no_such_command', {});
      assert.equal(unknown.rejectedType, 'string');
      assert.match(unknown.rejected, /no_such_command/);
      const wrongType = await outcome('test_udp_dns', { serverIp: '127.0.0.1', domain: 'example.com', timeoutMs: 2500.5 });
      assert.equal(wrongType.rejectedType, 'string');
      assert.match(wrongType.rejected, /timeoutMs/);

      const dns = await startEchoDns();
      try {
        const udp = await outcome('test_udp_dns', { serverIp: dns.address, domain: 'example.com', timeoutMs: 2000 });
        assert.ok(Number.isInteger(udp.resolved) && udp.resolved >= 0, `test_udp_dns gave ${JSON.stringify(udp)}`);
      } finally {
        await dns.close();
      }
    });
  });
});
