// The browser flows in WebKitGTK, the engine the program ships, through WebKitWebDriver (the W3C
// WebDriver protocol over HTTP). The flows are written against the page API they use with
// chromium; this file gives that API's subset over WebDriver, so one flow runs in both engines.
// Each page is its own driver and MiniBrowser on one private Xvfb display, without a window
// manager or compositor, as a plain X11 desktop shows the program.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { createServer as createNetServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

// The W3C key of an element reference; WebKitGTK answers with another key, so a reference is
// read as its only value.
const ELEMENT = 'element-6066-11e4-a52f-4f8c6f9e5d4b';
const refOf = (e) => (e && typeof e === 'object' ? Object.values(e)[0] : undefined);
const WEBKIT_ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const elementRef = (id) => ({ [ELEMENT]: id, [WEBKIT_ELEMENT]: id });
const POLL_MS = 50;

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

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Polls `probe` until it returns something other than undefined, within `timeout` ms. */
async function until(probe, timeout, what) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const v = await probe();
      if (v !== undefined) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) {
      throw new Error(
        `timed out after ${timeout} ms waiting for ${what}${last ? ': ' + last : ''}`,
      );
    }
    await sleep(POLL_MS);
  }
}

// The part of the chromium driver's selector language the flows use, evaluated in the page:
// CSS, `:has-text("…")` after a compound, `text=…`, and locator steps (role and name, text
// filter, nth). Matching text is case-insensitive on collapsed white space, as there.
const QUERY = String.raw`
const norm = (s) => (s || '').replace(/\s+/g, ' ').trim().toLowerCase();
const textOf = (e) => norm(e.innerText !== undefined && e.isConnected ? e.innerText || e.textContent : e.textContent);
function splitTop(sel) {
  const out = []; let depth = 0, quote = null, start = 0;
  for (let i = 0; i < sel.length; i++) {
    const c = sel[i];
    if (quote) { if (c === quote) quote = null; continue; }
    if (c === '"' || c === "'") quote = c;
    else if (c === '(' || c === '[') depth++;
    else if (c === ')' || c === ']') depth--;
    else if (c === ',' && depth === 0) { out.push(sel.slice(start, i).trim()); start = i + 1; }
  }
  out.push(sel.slice(start).trim());
  return out;
}
function css(root, sel) {
  if (sel.startsWith('text=')) {
    const want = norm(sel.slice(5).replace(/^"|"$/g, ''));
    const all = [...root.querySelectorAll('*')].filter((e) => textOf(e).includes(want));
    return all.filter((e) => ![...e.children].some((c) => textOf(c).includes(want)));
  }
  const parts = splitTop(sel);
  if (parts.length > 1) return [...new Set(parts.flatMap((p) => css(root, p)))];
  const m = /:has-text\((["'])(.*?)\1\)/.exec(sel);
  const scoped = (s) => (root === document ? s : ':scope ' + s);
  if (!m) return [...root.querySelectorAll(scoped(sel))];
  const head = sel.slice(0, m.index) || '*';
  const rest = sel.slice(m.index + m[0].length);
  const want = norm(m[2]);
  let found = [...root.querySelectorAll(scoped(head))].filter((e) => textOf(e).includes(want));
  if (rest.trim() === '') return found;
  if (!/^\s/.test(rest)) {
    const more = /^(\[[^\]]*\]|:[a-z-]+(\([^)]*\))?)+/.exec(rest);
    found = found.filter((e) => e.matches(more[0]));
    const tail = rest.slice(more[0].length);
    if (tail.trim() === '') return found;
    return [...new Set(found.flatMap((e) => css(e, tail.trim())))];
  }
  return [...new Set(found.flatMap((e) => css(e, rest.trim())))];
}
const IMPLICIT = { button: 'button', option: 'option', a: 'link', select: 'combobox', img: 'img', ul: 'list', li: 'listitem', dialog: 'dialog' };
function roleOf(e) {
  const r = e.getAttribute('role');
  if (r) return r;
  const tag = e.tagName.toLowerCase();
  if (tag === 'input') return ['checkbox', 'radio'].includes(e.type) ? e.type : 'textbox';
  return IMPLICIT[tag] || '';
}
function nameOf(e) {
  const label = e.getAttribute('aria-label');
  if (label) return norm(label);
  const by = e.getAttribute('aria-labelledby');
  if (by) return norm(by.split(/\s+/).map((id) => document.getElementById(id)?.textContent || '').join(' '));
  return textOf(e);
}
function hidden(e) {
  for (let p = e; p; p = p.parentElement) if (p.getAttribute && p.getAttribute('aria-hidden') === 'true') return true;
  return false;
}
function visible(e) {
  if (!e.isConnected || e.getClientRects().length === 0) return false;
  const r = e.getBoundingClientRect();
  return r.width > 0 && r.height > 0 && getComputedStyle(e).visibility !== 'hidden';
}
function run(steps) {
  let set = [document];
  for (const s of steps) {
    if (s.css !== undefined) set = [...new Set(set.flatMap((r) => css(r, s.css)))];
    else if (s.role !== undefined) {
      set = [...new Set(set.flatMap((r) => [...r.querySelectorAll('*')]))].filter(
        (e) => roleOf(e) === s.role && !hidden(e) && (s.name === undefined || nameOf(e).includes(norm(s.name))));
    } else if (s.testId !== undefined) {
      set = [...new Set(set.flatMap((r) => [...r.querySelectorAll('[data-testid="' + s.testId + '"]')]))];
    } else if (s.hasText !== undefined) {
      set = set.filter((e) => s.hasText.re ? new RegExp(s.hasText.re, s.hasText.flags).test(e.textContent.trim()) : textOf(e).includes(norm(s.hasText.text)));
    } else if (s.nth !== undefined) {
      const e = s.nth < 0 ? set[set.length + s.nth] : set[s.nth];
      set = e ? [e] : [];
    }
  }
  return set;
}
`;

class Keyboard {
  constructor(page) {
    this.page = page;
  }
  async press(combo) {
    const keys = combo.split('+').map(keyValue);
    const actions = [
      ...keys.map((value) => ({ type: 'keyDown', value })),
      ...keys.reverse().map((value) => ({ type: 'keyUp', value })),
    ];
    await this.page.keys(actions);
  }
  async type(text) {
    const actions = [...text].flatMap((value) => [
      { type: 'keyDown', value },
      { type: 'keyUp', value },
    ]);
    await this.page.keys(actions);
  }
}

// WebDriver's code points for the named keys the flows press.
const KEYS = {
  Backspace: '\uE003',
  Tab: '\uE004',
  Enter: '\uE007',
  Shift: '\uE008',
  Control: '\uE009',
  Alt: '\uE00A',
  Escape: '\uE00C',
  Space: '\uE00D',
  PageUp: '\uE00E',
  PageDown: '\uE00F',
  End: '\uE010',
  Home: '\uE011',
  ArrowLeft: '\uE012',
  ArrowUp: '\uE013',
  ArrowRight: '\uE014',
  ArrowDown: '\uE015',
  Delete: '\uE017',
  Meta: '\uE03D',
};
function keyValue(name) {
  if (KEYS[name]) return KEYS[name];
  const f = /^F(\d+)$/.exec(name);
  if (f) return String.fromCharCode(0xe031 + Number(f[1]) - 1);
  if ([...name].length === 1) return name;
  throw new Error(`no WebDriver key for "${name}"`);
}

class Locator {
  constructor(page, steps) {
    this.page = page;
    this.steps = steps;
  }
  locator(sel) {
    return new Locator(this.page, [...this.steps, { css: sel }]);
  }
  first() {
    return new Locator(this.page, [...this.steps, { nth: 0 }]);
  }
  last() {
    return new Locator(this.page, [...this.steps, { nth: -1 }]);
  }
  nth(n) {
    return new Locator(this.page, [...this.steps, { nth: n }]);
  }
  filter({ hasText }) {
    const t =
      hasText instanceof RegExp ? { re: hasText.source, flags: hasText.flags } : { text: hasText };
    return new Locator(this.page, [...this.steps, { hasText: t }]);
  }
  describe() {
    return JSON.stringify(this.steps);
  }
  /** Runs fn(elements, arg) in the page over what the steps find now. */
  async query(fn, arg) {
    return this.page.script(
      `${QUERY}; const els = run(arguments[0]); return (${fn})(els, arguments[1], { visible });`,
      [this.steps, arg ?? null],
    );
  }
  async count() {
    return this.query((els) => els.length);
  }
  async waitFor({ state = 'visible', timeout = 30000 } = {}) {
    // Watched in the page from one slice to the next, so a state that lasts less than a round
    // trip to the driver on a loaded machine (a reconnection strip) is still seen.
    const deadline = Date.now() + timeout;
    let last;
    for (;;) {
      const slice = Math.max(0, Math.min(2000, deadline - Date.now()));
      try {
        const met = await this.page.script(
          `${QUERY};
          const [steps, state, slice] = arguments;
          const test = () => {
            const els = run(steps);
            if (state === 'visible') return els.some(visible);
            if (state === 'hidden') return !els.some(visible);
            if (state === 'attached') return els.length > 0;
            return els.length === 0;
          };
          return new Promise((resolve) => {
            if (test()) return resolve(true);
            const watch = new MutationObserver(() => {
              if (!test()) return;
              watch.disconnect();
              clearTimeout(timer);
              resolve(true);
            });
            watch.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
            const timer = setTimeout(() => {
              watch.disconnect();
              resolve(test());
            }, slice);
          });`,
          [this.steps, state, slice],
        );
        if (met) return;
      } catch (e) {
        // A page that navigates meanwhile ends the script; the next slice looks again.
        last = e;
      }
      if (Date.now() >= deadline) {
        throw new Error(
          `timed out after ${timeout} ms waiting for ${this.describe()} to be ${state}` +
            (last ? `: ${last}` : ''),
        );
      }
    }
  }
  /** The first visible match as a driver element reference, waited for. */
  async element(timeout = 30000) {
    return until(
      async () => {
        const e = await this.query((els, _, h) => {
          const v = els.find(h.visible);
          if (v) v.scrollIntoView({ block: 'nearest', inline: 'nearest' });
          return v ?? null;
        });
        return refOf(e);
      },
      timeout,
      `${this.describe()} to be visible`,
    );
  }
  async click({ timeout = 30000, clickCount = 1 } = {}) {
    // As a user's click: a covered element is not clicked, it is waited for.
    await until(
      async () => {
        const id = await this.element(timeout);
        await this.page.enabled(id);
        await this.page.cmd('POST', `/element/${id}/click`, {});
        if (clickCount === 1) return true;
        // The driver's second press, on a loaded machine, may come too late to count as a
        // double click; the second click is then the event a double click ends with.
        await this.page.cmd('POST', '/execute/sync', {
          script: `arguments[0].dispatchEvent(new MouseEvent('dblclick',
            { bubbles: true, cancelable: true, detail: 2, view: window }));`,
          args: [elementRef(id)],
        });
        return true;
      },
      timeout,
      `a click on ${this.describe()}`,
    );
  }
  async dblclick(opts) {
    await this.click({ ...opts, clickCount: 2 });
  }
  async hover() {
    const id = await this.element();
    await this.page.actions([
      {
        type: 'pointer',
        id: 'mouse',
        parameters: { pointerType: 'mouse' },
        actions: [{ type: 'pointerMove', origin: elementRef(id), x: 0, y: 0 }],
      },
    ]);
  }
  async fill(text) {
    const id = await this.element();
    await this.page.enabled(id);
    // The driver's clear sets the value behind a controlled field's back, which puts it back
    // on the next render; selecting what is there and typing over it is what a user does.
    await this.evaluate((el) => {
      el.focus();
      el.select?.();
    });
    if (text === '') {
      await this.page.keyboard.press('Backspace');
      return;
    }
    // Typed as keys where the driver can: WebDriver's keys stop at the basic plane, so text
    // beyond plain ASCII (an emoji, Arabic) goes in as the editor's own text insertion.
    if (/^[\x20-\x7e]*$/.test(text)) {
      await this.page.cmd('POST', `/element/${id}/value`, { text });
      return;
    }
    await this.evaluate((el, t) => {
      el.focus();
      document.execCommand('insertText', false, t);
    }, text);
  }
  async press(key) {
    await this.focus();
    await this.page.keyboard.press(key);
  }
  async focus() {
    await this.waitFor();
    await this.query((els, _, h) => els.find(h.visible).focus());
  }
  async inputValue() {
    await this.waitFor({ state: 'attached' });
    return this.query((els) => els[0].value);
  }
  async textContent() {
    await this.waitFor({ state: 'attached' });
    return this.query((els) => els[0].textContent);
  }
  async getAttribute(name) {
    await this.waitFor({ state: 'attached' });
    return this.query((els, n) => els[0].getAttribute(n), name);
  }
  async boundingBox() {
    return this.query((els) => {
      if (!els[0]) return null;
      const r = els[0].getBoundingClientRect();
      return { x: r.x, y: r.y, width: r.width, height: r.height };
    });
  }
  async scrollIntoViewIfNeeded() {
    await this.element();
  }
  async evaluate(fn, arg) {
    await this.waitFor({ state: 'attached' });
    return this.page.script(`${QUERY}; return (${fn})(run(arguments[0])[0], arguments[1]);`, [
      this.steps,
      arg ?? null,
    ]);
  }
}

class Page {
  constructor(browser, driver, base, session) {
    this.browser = browser;
    this.driver = driver;
    this.base = base;
    this.session = session;
    this.keyboard = new Keyboard(this);
    this.mouse = {
      move: (x, y) =>
        this.actions([
          {
            type: 'pointer',
            id: 'mouse',
            parameters: { pointerType: 'mouse' },
            actions: [
              { type: 'pointerMove', origin: 'viewport', x: Math.round(x), y: Math.round(y) },
            ],
          },
        ]),
    };
    this.errorListeners = [];
    this.queue = Promise.resolve();
  }
  // One command at a time per session: a flow may watch for a state while it takes a
  // screenshot, and the driver does not run two of a session's scripts side by side.
  cmd(method, path, body) {
    const run = this.queue.then(() => this.send(method, path, body));
    this.queue = run.catch(() => {});
    return run;
  }
  async send(method, path, body) {
    const res = await fetch(`${this.base}/session/${this.session}${path}`, {
      method,
      headers: body ? { 'content-type': 'application/json' } : {},
      body: body ? JSON.stringify(body) : undefined,
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`${method} ${path}: ${json.value?.error}: ${json.value?.message}`);
    return json.value;
  }
  /** A script in the page; a promise it returns is waited for. */
  async script(body, args = []) {
    const value = await this.cmd('POST', '/execute/async', {
      script: `const done = arguments[arguments.length - 1];
        Promise.resolve().then(() => (function () { ${body} }).apply(null, arguments))
          .then((v) => done({ ok: v === undefined ? null : v }), (e) => done({ err: String(e && e.stack || e) }));`,
      args,
    });
    await this.drainErrors();
    if (value && value.err) throw new Error(value.err);
    return value ? value.ok : null;
  }
  async drainErrors() {
    if (!this.errorListeners.length) return;
    const errors = await this.cmd('POST', '/execute/sync', {
      script: 'const e = window.__ktPageErrors || []; window.__ktPageErrors = []; return e;',
      args: [],
    });
    for (const e of errors) for (const l of this.errorListeners) l(new Error(e));
  }
  on(event, listener) {
    if (event === 'pageerror') this.errorListeners.push(listener);
  }
  async goto(url) {
    await this.cmd('POST', '/url', { url });
    // Errors thrown from here on are the page's own; the driver has no hook earlier than this.
    await this.cmd('POST', '/execute/sync', {
      script: `window.__ktPageErrors = [];
        addEventListener('error', (e) => window.__ktPageErrors.push(String(e.error || e.message)));
        addEventListener('unhandledrejection', (e) => window.__ktPageErrors.push(String(e.reason)));`,
      args: [],
    });
  }
  async setViewportSize({ width, height }) {
    // The window holds the browser's own bar: grow it by what is not the page.
    let rect = await this.cmd('POST', '/window/rect', { width, height, x: 0, y: 0 });
    for (let i = 0; i < 3; i++) {
      const inner = await this.cmd('POST', '/execute/sync', {
        script: 'return [innerWidth, innerHeight];',
        args: [],
      });
      if (inner[0] === width && inner[1] === height) return;
      rect = await this.cmd('POST', '/window/rect', {
        width: rect.width + width - inner[0],
        height: rect.height + height - inner[1],
        x: 0,
        y: 0,
      });
    }
  }
  viewportSize() {
    return this.cmd('POST', '/execute/sync', {
      script: 'return { width: innerWidth, height: innerHeight };',
      args: [],
    });
  }
  async emulateMedia() {
    throw new Error('WebKitWebDriver cannot emulate media features');
  }
  async keys(actions) {
    await this.actions([{ type: 'key', id: 'keyboard', actions }]);
  }
  async actions(list) {
    await this.cmd('POST', '/actions', { actions: list });
    await this.cmd('DELETE', '/actions');
  }
  async enabled(id) {
    if (!(await this.cmd('GET', `/element/${id}/enabled`)))
      throw new Error('the element is disabled');
  }
  locator(sel) {
    return new Locator(this, [{ css: sel }]);
  }
  getByRole(role, { name } = {}) {
    return new Locator(this, [{ role, name }]);
  }
  getByTestId(id) {
    return new Locator(this, [{ testId: id }]);
  }
  async waitForSelector(sel, { state = 'visible', timeout = 30000 } = {}) {
    await this.locator(sel).waitFor({ state, timeout });
  }
  click(sel, opts) {
    return this.locator(sel).click(opts);
  }
  fill(sel, text) {
    return this.locator(sel).fill(text);
  }
  press(sel, key) {
    return this.locator(sel).press(key);
  }
  focus(sel) {
    return this.locator(sel).focus();
  }
  inputValue(sel) {
    return this.locator(sel).inputValue();
  }
  textContent(sel) {
    return this.locator(sel).textContent();
  }
  getAttribute(sel, name) {
    return this.locator(sel).getAttribute(name);
  }
  async $$(sel) {
    return Array.from({ length: await this.locator(sel).count() }, (_, i) =>
      this.locator(sel).nth(i),
    );
  }
  async $(sel) {
    return (await this.locator(sel).count()) ? this.locator(sel).first() : null;
  }
  async $eval(sel, fn, arg) {
    return this.locator(sel).first().evaluate(fn, arg);
  }
  async $$eval(sel, fn, arg) {
    return this.script(`${QUERY}; return (${fn})(css(document, arguments[0]), arguments[1]);`, [
      sel,
      arg ?? null,
    ]);
  }
  evaluate(fn, arg) {
    if (typeof fn === 'string') return this.script(`return (${fn});`);
    return this.script(`return (${fn})(arguments[0]);`, [arg ?? null]);
  }
  async waitForFunction(fn, arg, { timeout = 30000 } = {}) {
    return until(
      async () => ((await this.evaluate(fn, arg)) ? true : undefined),
      timeout,
      `${String(fn).slice(0, 120)}`,
    );
  }
  waitForTimeout(ms) {
    return sleep(ms);
  }
  /**
   * The page as the web view draws it. The driver's screenshot waits for the page's next
   * drawing, which a settled page may never make: a mark of one nearly transparent pixel,
   * animated while the screenshot is taken, makes one. (A grab of the X screen cut to the
   * page's box depends on where the window manager puts the window and its frame, which
   * the page cannot tell exactly.)
   */
  async screenshot({ path, clip } = {}) {
    await this.cmd('POST', '/execute/sync', {
      script: `const m = document.createElement('div');
        m.id = '__kt-draw-mark';
        m.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;z-index:2147483647';
        m.animate([{ opacity: 0 }, { opacity: 0.01 }], { duration: 100, iterations: Infinity });
        document.documentElement.append(m);`,
      args: [],
    });
    try {
      const png = Buffer.from(await this.cmd('GET', '/screenshot'), 'base64');
      writeFileSync(path, png);
    } finally {
      await this.cmd('POST', '/execute/sync', {
        script: `document.getElementById('__kt-draw-mark')?.remove();`,
        args: [],
      });
    }
    if (clip) await this.browser.crop(path, clip);
  }
  async close() {
    try {
      await fetch(`${this.base}/session/${this.session}`, { method: 'DELETE' });
    } finally {
      this.driver.stop();
    }
  }
}

// Every process group started here, stopped when the run ends however it ends: a failed flow
// never reaches its page's close().
const groups = new Set();
process.on('exit', () => {
  for (const pid of groups) {
    try {
      process.kill(-pid, 'SIGTERM');
    } catch {
      // Already gone.
    }
  }
});
function stopGroup(pid) {
  groups.delete(pid);
  try {
    process.kill(-pid, 'SIGTERM');
  } catch {
    // Already gone.
  }
}

function start(argv, env) {
  const child = spawn(argv[0], argv.slice(1), {
    env,
    stdio: ['ignore', 'ignore', 'pipe'],
    detached: true,
  });
  groups.add(child.pid);
  let err = '';
  child.stderr.on('data', (d) => (err = (err + d).slice(-4000)));
  return {
    child,
    log: () => err,
    stop: () => stopGroup(child.pid),
  };
}

/** A private X display, and pages each in a browser of their own on it. */
export async function launchWebKit({ width = 1280, height = 800 } = {}) {
  const home = mkdtempSync(join(tmpdir(), 'kt-webkit-'));
  // -displayfd: Xvfb picks a free display and writes its number to the given descriptor.
  const xvfb = spawn(
    'Xvfb',
    ['-displayfd', '3', '-screen', '0', '1600x3600x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'], detached: true },
  );
  groups.add(xvfb.pid);
  const display = await new Promise((res, rej) => {
    let out = '';
    xvfb.stdio[3].on('data', (d) => {
      out += d;
      if (out.includes('\n')) res(':' + out.trim());
    });
    xvfb.once('exit', (code) => rej(new Error(`Xvfb exited with ${code}`)));
  });
  const env = {
    ...process.env,
    DISPLAY: display,
    HOME: home,
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'),
    XDG_DATA_HOME: join(home, 'data'),
    XDG_RUNTIME_DIR: home,
    NO_AT_BRIDGE: '1',
    GDK_BACKEND: 'x11',
  };
  delete env.WAYLAND_DISPLAY;
  // The program draws its pages without compositing where OpenGL is a software rasteriser, and
  // without a display device that is all Mesa has: the pages here are drawn as it would draw them.
  // (MiniBrowser has no option for it; WebKit's switch has the same effect.)
  if (!existsSync('/dev/dri') && env.WEBKIT_FORCE_COMPOSITING_MODE === undefined)
    env.WEBKIT_DISABLE_COMPOSITING_MODE ??= '1';
  // A window manager, not a compositor: without one no window ever has the input focus, and a
  // page in an unfocused window matches neither :focus nor :focus-visible.
  start(['openbox', '--sm-disable'], env);
  const openSession = async (driver, base) => {
    await until(
      async () => ((await fetch(base + '/status')).ok ? true : undefined),
      20000,
      'WebKitWebDriver to answer' + driver.log(),
    );
    const res = await fetch(base + '/session', {
      method: 'POST',
      signal: AbortSignal.timeout(90000),
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({
        capabilities: {
          alwaysMatch: {
            'webkitgtk:browserOptions': {
              binary: '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser',
              // Without it MiniBrowser opens as a plain browser and the driver never connects.
              args: ['--automation'],
            },
          },
        },
      }),
    });
    const json = await res.json();
    if (!res.ok)
      throw new Error(`no WebKit session: ${JSON.stringify(json.value)} ${driver.log()}`);
    const page = new Page(browser, driver, base, json.value.sessionId);
    await page.cmd('POST', '/timeouts', { script: 60000 });
    await page.setViewportSize({ width, height });
    return page;
  };
  const browser = {
    display,
    async newPage() {
      const port = await freePort();
      const driver = start(['WebKitWebDriver', `--port=${port}`], env);
      const base = `http://127.0.0.1:${port}`;
      try {
        return await openSession(driver, base);
      } catch (e) {
        driver.stop();
        throw e;
      }
    },
    /** Cuts a PNG file to a rectangle of it, in place. */
    async crop(path, { x, y, width, height }) {
      const whole = path + '.whole.png';
      renameSync(path, whole);
      try {
        await run([
          'ffmpeg',
          '-loglevel',
          'error',
          '-y',
          '-i',
          whole,
          '-vf',
          `crop=${width}:${height}:${x}:${y}`,
          '-frames:v',
          '1',
          path,
        ]);
      } finally {
        rmSync(whole, { force: true });
      }
    },
    /** A rectangle of the screen as a PNG file: xwd from the X server, ffmpeg to crop and encode. */
    async grab(path, { x, y, w, h }) {
      const xwd = join(home, `grab-${process.hrtime.bigint()}.xwd`);
      await run(['xwd', '-root', '-silent', '-display', display, '-out', xwd]);
      await run([
        'ffmpeg',
        '-loglevel',
        'error',
        '-y',
        '-i',
        xwd,
        '-vf',
        `crop=${w}:${h}:${x}:${y}`,
        '-frames:v',
        '1',
        path,
      ]);
      rmSync(xwd, { force: true });
    },
    async close() {
      for (const pid of groups) stopGroup(pid);
      rmSync(home, { recursive: true, force: true });
    },
  };
  return browser;
}

function run(argv) {
  return new Promise((res, rej) => {
    const child = spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'ignore', 'pipe'] });
    let err = '';
    child.stderr.on('data', (d) => (err += d));
    child.once('exit', (code) =>
      code === 0 ? res() : rej(new Error(`${argv[0]} exited with ${code}: ${err}`)),
    );
  });
}
