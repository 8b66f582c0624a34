// Browser tests: the interface in Debian's chromium, or with KT_E2E_ENGINE=webkit in WebKitGTK (the
// engine the program ships), against the simulated back end, and the shipped build without a
// shell. Each server runs on a free loopback port and is stopped at the end. Screenshots land in
// <build>/interface-artefacts/ (webkit/ under it for WebKitGTK).
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { createServer as createNetServer } from 'node:net';
import { cpus, tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build, preview } from 'vite';
import { chromium } from 'playwright-core';
import { launchWebKit } from './webkit.mjs';
import { sessionFlows } from './sessions.mjs';
import { settingsFlows } from './settings.mjs';
import { setupFlows } from './setup.mjs';
import { samplesFlows } from './samples.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const interfaceDir = resolve(here, '../..');
const repo = resolve(interfaceDir, '../../..');
const buildRoot = process.env.KT_BINARY_DIR ?? join(repo, 'build');
const engine = process.env.KT_E2E_ENGINE ?? 'chromium';
if (!['chromium', 'webkit'].includes(engine)) throw new Error(`unknown engine ${engine}`);
const artefacts = join(buildRoot, 'interface-artefacts', engine === 'webkit' ? 'webkit' : '');
const prodDir = join(buildRoot, 'interface-prod');
const simDir = join(buildRoot, 'interface-sim');
const chromiumPath = process.env.KT_CHROMIUM ?? '/usr/bin/chromium';
const DEMO_PASSWORD = 'kestrune-demo';
mkdirSync(artefacts, { recursive: true });

const results = [];
const queued = [];
// Pages run side by side, as many as the machine has spare cores for. CTest runs this test
// alone, so on a two-core machine both cores are there for two pages.
// WebKit pages are windows on one X display, where only one window has the input focus and a
// page in any other matches neither :focus nor :focus-visible: one page at a time there.
const parallel =
  Number(process.env.KT_E2E_PARALLEL) ||
  (engine === 'webkit' ? 1 : Math.max(2, Math.min(6, cpus().length - 1)));
// KT_E2E_ONLY narrows a run to the tests whose name holds it, while working on one flow.
const only = process.env.KT_E2E_ONLY;
// A test that needs what only the chromium driver does (emulated media) names why.
function test(name, fn, { chromiumOnly } = {}) {
  if (only && !name.includes(only)) return;
  if (chromiumOnly && engine !== 'chromium') {
    console.log(`skip ${name}: ${chromiumOnly}`);
    return;
  }
  queued.push(() => runTest(name, fn));
}
async function runAll() {
  const workers = Array.from({ length: parallel }, async () => {
    for (let next = queued.shift(); next; next = queued.shift()) await next();
  });
  await Promise.all(workers);
}
async function runTest(name, fn) {
  const started = Date.now();
  try {
    await fn();
    results.push([name, true]);
    console.log(`ok   ${name} (${Date.now() - started} ms)`);
  } catch (e) {
    results.push([name, false]);
    console.log(`FAIL ${name}: ${e && e.stack ? e.stack : e}`);
  }
}
function check(cond, message) {
  if (!cond) throw new Error(message);
}

function freePort() {
  return new Promise((res, rej) => {
    const s = createNetServer();
    s.once('error', rej);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => res(port));
    });
  });
}

const started = Date.now();
const cleanups = [];
let failedToStart = false;
try {
  // Two builds of the same sources: one with the simulated back end for the flows, and the
  // shipped one, which must carry none of it.
  const serve = async (mode, outDir) => {
    await build({
      root: interfaceDir,
      mode,
      logLevel: 'warn',
      build: { outDir, emptyOutDir: true },
    });
    const port = await freePort();
    const server = await preview({
      root: interfaceDir,
      mode,
      logLevel: 'warn',
      build: { outDir },
      preview: { host: '127.0.0.1', port, strictPort: true },
    });
    cleanups.push(() => new Promise((r) => server.httpServer.close(() => r())));
    return `http://127.0.0.1:${port}/`;
  };
  const launchChromium = () => {
    const profile = mkdtempSync(join(tmpdir(), 'kt-chromium-'));
    cleanups.push(() => rmSync(profile, { recursive: true, force: true }));
    return launchChromiumIn(profile);
  };
  const launchChromiumIn = (profile) =>
    chromium.launchPersistentContext(profile, {
      executablePath: chromiumPath,
      headless: true,
      viewport: { width: 1280, height: 800 },
      args: [
        '--no-sandbox',
        '--disable-gpu',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
        '--no-first-run',
        '--disable-dev-shm-usage',
      ],
    });
  const [devUrl, prodUrl, context] = await Promise.all([
    serve('simulated', simDir),
    serve('production', prodDir),
    engine === 'webkit' ? launchWebKit() : launchChromium(),
  ]);
  cleanups.unshift(() => context.close());
  console.log(`built, served and ${engine} up in ${Date.now() - started} ms`);
  // Nothing but our own loopback servers may be reached. WebKitGTK has no such filter through
  // its driver; the flows load nothing from elsewhere, which the chromium run proves.
  if (engine === 'chromium') {
    await context.route('**/*', (route) => {
      const url = new URL(route.request().url());
      if (url.hostname === '127.0.0.1' || url.protocol === 'data:') return route.continue();
      return route.abort();
    });
  }

  test('boots, shows sign-in, signs in and reaches home', async () => {
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(devUrl + '?delay=0&lang=en');
    await page.waitForSelector('[data-screen="auth"]', { timeout: 20000 });
    check(await page.evaluate(() => typeof window.__ktMock === 'object'), '__ktMock is published');
    await page.screenshot({ path: join(artefacts, 'signin.png') });
    await page.fill('input[name="email"]', 'camille@studio.fr');
    await page.fill('input[name="password"]', 'wrong-password');
    await page.click('button[type="submit"]');
    await page.waitForSelector('[role="alert"]:has-text("Incorrect email or password.")', {
      timeout: 15000,
    });
    await page.fill('input[name="password"]', DEMO_PASSWORD);
    await page.click('button[type="submit"]');
    await page.waitForSelector('[data-screen="home"]', { timeout: 15000 });
    await page.waitForSelector('[data-screen="auth"]', { state: 'detached', timeout: 15000 });
    const text = await page.textContent('[data-screen="home"]');
    check(text.includes('Sessions') && text.includes('camille') === false, 'home shows its title');
    await page.evaluate(() => document.fonts.ready);
    await page.waitForTimeout(300);
    await page.screenshot({ path: join(artefacts, 'home.png') });
    const asked = await page.evaluate(() => window.__ktMock.user && window.__ktMock.user.email);
    check(asked === 'camille@studio.fr', 'signed in as the typed address');
    check(errors.length === 0, 'no page errors: ' + errors.join('; '));
    await page.close();
  });

  test('a host session starts from the pre-check, replaces home and ends back on home', async () => {
    const page = await context.newPage();
    await page.goto(devUrl + '?delay=0&mock=1&lang=en');
    await page.waitForSelector('[data-screen="home"]', { timeout: 20000 });
    await page.click('[data-screen="home"] button:has-text("Host")');
    await page.waitForSelector('[data-check-summary="ok"]:has-text("4/4 OK")', { timeout: 15000 });
    await page.waitForTimeout(300);
    await page.screenshot({ path: join(artefacts, 'precheck.png') });
    await page.click('[data-action="start-session"]');
    await page.waitForSelector('[data-screen="host"]:has-text("DN2-24S")', { timeout: 15000 });
    await page.click('button:has-text("End session")');
    await page.waitForSelector('[data-screen="home"]', { timeout: 15000 });
    await page.close();
  });

  test('the settings language applies: home in French', async () => {
    const page = await context.newPage();
    await page.goto(devUrl + '?delay=0&mock=1&lang=fr');
    await page.waitForSelector('[data-screen="home"]:has-text("Héberger une session")', {
      timeout: 20000,
    });
    check(
      (await page.getAttribute('html', 'lang')) === 'fr',
      'the document language follows the settings',
    );
    await page.screenshot({ path: join(artefacts, 'home-fr.png') });
    await page.close();
  });

  test('the design page renders every shared component', async () => {
    const page = await context.newPage();
    await page.setViewportSize({ width: 1280, height: 3400 });
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(devUrl + '#/design');
    await page.waitForSelector('[data-screen="design"]', { timeout: 20000 });
    const counts = await page.evaluate(() => {
      const n = (sel) => document.querySelectorAll(sel).length;
      return {
        buttons: n('button'),
        busy: n('button[aria-busy="true"]'),
        disabled: n('button:disabled'),
        meters: n('[role="meter"]'),
        radiogroups: n('[role="radiogroup"]'),
        switches: n('[role="switch"]'),
        combos: n('[role="img"] kbd'),
        separators: n('[role="separator"]'),
        selects: n('[role="combobox"][aria-haspopup="listbox"]'),
        invalid: n('input[aria-invalid="true"]'),
        dots: n('[data-tone]'),
        toasts: n('[data-tone="ok"], [data-tone="bad"]'),
        svgs: n('svg'),
        headings: n('h1, h3'),
      };
    });
    for (const [k, min] of Object.entries({
      buttons: 30,
      busy: 1,
      disabled: 2,
      meters: 4,
      radiogroups: 2,
      switches: 3,
      combos: 8,
      separators: 2,
      selects: 1,
      invalid: 1,
      dots: 6,
      svgs: 10,
      headings: 2,
    })) {
      check(counts[k] >= min, `${k}: ${counts[k]} < ${min}`);
    }
    await page.evaluate(() => document.fonts.ready);
    await page.waitForTimeout(300);
    await page.screenshot({ path: join(artefacts, 'design.png') });
    // Full-size crops of the busiest parts, to read the details.
    await page.screenshot({
      path: join(artefacts, 'design-top.png'),
      clip: { x: 0, y: 0, width: 1280, height: 900 },
    });
    await page.screenshot({
      path: join(artefacts, 'design-controls.png'),
      clip: { x: 0, y: 880, width: 1280, height: 1100 },
    });
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.click('button:has-text("Ouvrir le dialogue")');
    await page.waitForSelector('[role="dialog"]');
    await page.waitForTimeout(400);
    await page.screenshot({ path: join(artefacts, 'design-modal.png') });
    await page.keyboard.press('Escape');
    await page.waitForSelector('[role="dialog"]', { state: 'detached', timeout: 15000 });
    await page.click('button:has-text("Ouvrir le panneau")');
    await page.waitForSelector('[role="dialog"]:has-text("Sheet: a Modal docked right")');
    await page.keyboard.press('Escape');
    check(errors.length === 0, 'no page errors: ' + errors.join('; '));
    check(
      !(await page.evaluate(() => window.__ktMock.notifications.length)),
      'the design page calls no command',
    );
    await page.close();
  });

  test(
    'reduced motion makes every transition 1 ms',
    async () => {
      const page = await context.newPage();
      await page.emulateMedia({ reducedMotion: 'reduce' });
      await page.goto(devUrl + '#/design');
      await page.waitForSelector('[data-screen="design"]', { timeout: 20000 });
      const slow = await page.evaluate(() => {
        const ms = (v) =>
          Math.max(
            ...v
              .split(',')
              .map((x) => (x.trim().endsWith('ms') ? parseFloat(x) : parseFloat(x) * 1000)),
          );
        const out = [];
        for (const el of document.querySelectorAll('*')) {
          for (const pseudo of [null, '::before', '::after']) {
            const s = getComputedStyle(el, pseudo);
            const t = ms(s.transitionDuration);
            const a = s.animationName !== 'none' ? ms(s.animationDuration) : 0;
            if (t > 1 || a > 1)
              out.push(
                `${el.tagName}.${el.className} ${s.transitionDuration} ${s.animationDuration}`,
              );
          }
        }
        return out;
      });
      check(slow.length === 0, 'elements with slow transitions: ' + slow.slice(0, 5).join(' | '));
      // Script-driven motion follows too: the dialog is fully shown almost at once.
      // Counted in frames, not milliseconds, so a busy machine cannot make it fail.
      await page.click('button:has-text("Ouvrir le dialogue")');
      const opacity = await page.evaluate(
        () =>
          new Promise((resolve) => {
            let n = 0;
            const step = () =>
              ++n < 4
                ? requestAnimationFrame(step)
                : resolve(getComputedStyle(document.querySelector('[role="dialog"]')).opacity);
            requestAnimationFrame(step);
          }),
      );
      check(opacity === '1', 'dialog opacity four frames after opening: ' + opacity);
      await page.close();
    },
    { chromiumOnly: 'the driver cannot ask for reduced motion' },
  );

  test(
    'a tooltip is centred on what it labels',
    async () => {
      const page = await context.newPage();
      await page.emulateMedia({ reducedMotion: 'reduce' });
      await page.goto(devUrl + '#/design');
      await page.waitForSelector('[data-screen="design"]', { timeout: 20000 });
      // The specimen's tooltip holder: the span around the "Survol" button.
      const holder = page
        .locator('span.relative.inline-flex', { has: page.locator('button:has-text("Survol")') })
        .last();
      await holder.hover();
      const tip = page.locator('[data-tooltip]');
      await tip.waitFor({ timeout: 5000 });
      // Settled: the pop-in is 1 ms under reduced motion; wait a few frames to be sure.
      await page.evaluate(
        () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r()))),
      );
      const a = await holder.boundingBox();
      const t = await tip.boundingBox();
      check(a && t, 'both boxes are measured');
      const centre = (b) => b.x + b.width / 2;
      check(
        Math.abs(centre(a) - centre(t)) <= 1,
        `tooltip centre ${centre(t).toFixed(1)} is not over its anchor's ${centre(a).toFixed(1)}`,
      );
      await page.close();
    },
    { chromiumOnly: 'the driver cannot ask for reduced motion' },
  );

  test('the shipped build carries no simulated back end and says the bridge is unavailable', async () => {
    const bundle = readdirSync(join(prodDir, 'assets'))
      .filter((f) => f.endsWith('.js'))
      .map((f) => readFileSync(join(prodDir, 'assets', f), 'utf8'))
      .join('\n');
    check(
      !bundle.includes('__ktMock') && !bundle.includes('commande inconnue'),
      'the bundle holds the simulated back end',
    );
    const page = await context.newPage();
    await page.goto(prodUrl + '?mock=1');
    await page.waitForSelector('[data-screen="bridge-unavailable"]', { timeout: 15000 });
    check(await page.evaluate(() => window.__ktMock === undefined), '__ktMock is absent');
    await page.screenshot({ path: join(artefacts, 'bridge-unavailable.png') });
    await page.close();
  });
  sessionFlows({ test, check, context, devUrl, artefacts });
  settingsFlows({ test, check, context, devUrl, artefacts });
  setupFlows({ test, check, context, devUrl, artefacts });
  samplesFlows({ test, check, context, devUrl, artefacts });
  await runAll();
} catch (e) {
  failedToStart = true;
  console.log(`FAIL setting up the browser tests: ${e && e.stack ? e.stack : e}`);
} finally {
  for (const c of cleanups) {
    try {
      await c();
    } catch {
      // Already gone.
    }
  }
}

const passed = results.filter(([, ok]) => ok).length;
const failed = results.length - passed + (failedToStart ? 1 : 0);
console.log(`screenshots: ${artefacts}`);
console.log(
  `e2e: ${passed} passed, ${failed} failed (${Math.round((Date.now() - started) / 1000)} s)`,
);
process.exit(failed === 0 ? 0 : 1);
