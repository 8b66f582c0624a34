// Browser flows of the account and session screens against the simulated back end, in English
// and French. Each flow leaves screenshots to look at; none is compared with a stored image.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

// A healthy link's numbers, shared with the unit tests' busy host.
const linkStats = JSON.parse(
  readFileSync(new URL('../support/linkStats.json', import.meta.url), 'utf8'),
);

const DEMO_PASSWORD = 'kestrune-demo';

// The few texts the flows read, in each language.
const TEXT = {
  en: {
    badLogin: 'Incorrect email or password.',
    mismatch: 'The two passwords do not match.',
    required: 'Fill in this field.',
    admit: 'Admit',
    exclude: 'Exclude',
    left: 'You left',
    changeEmail: 'Change email',
    wrongPassword: 'Wrong password.',
    emailChanged: 'Email changed',
    deleteAccount: 'Delete account',
    deleteWord: 'delete',
    deleted: 'Account deleted',
  },
  fr: {
    badLogin: 'E-mail ou mot de passe incorrect.',
    mismatch: 'Les deux mots de passe ne correspondent pas.',
    required: 'Remplissez ce champ.',
    admit: 'Admettre',
    exclude: 'Exclure',
    left: 'Vous avez quitté',
    changeEmail: "Changer d'e-mail",
    wrongPassword: 'Mot de passe incorrect.',
    emailChanged: 'E-mail modifié',
    deleteAccount: 'Supprimer le compte',
    deleteWord: 'supprimer',
    deleted: 'Compte supprimé',
  },
};

/** Every element's box stays inside the window, or is cut by a scrolling or clipping parent. */
async function overflowOffScreen(page) {
  return page.evaluate(() => {
    const w = window.innerWidth;
    const out = [];
    for (const el of document.querySelectorAll('[data-screen] *')) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.right <= w + 1) continue;
      let clipped = false;
      for (let p = el.parentElement; p; p = p.parentElement) {
        const s = getComputedStyle(p);
        if (s.overflowX !== 'visible' && p.getBoundingClientRect().right <= w + 1) {
          clipped = true;
          break;
        }
      }
      if (!clipped) out.push(`${el.tagName}.${String(el.className).slice(0, 40)} right=${r.right}`);
    }
    if (document.scrollingElement.scrollWidth > w) out.push('page scrolls sideways');
    return out;
  });
}

/** Tab through the page: every visible button ends up focused once, with a visible outline. */
async function keyboardReach(page, selector) {
  const wanted = await page.$$eval(selector, (els) => {
    // A radio group is one tab stop: its other options are reached with the arrows.
    const stop = (e) => e.getAttribute('role') !== 'radio' || e.tabIndex >= 0;
    const shown = els.filter((e) => !e.disabled && e.getClientRects().length > 0 && stop(e));
    shown.forEach((e, i) => e.setAttribute('data-kt-tab', String(i)));
    return shown.length;
  });
  const seen = new Set();
  let unlabelled = 0;
  let noOutline = 0;
  for (let i = 0; i < 80 && seen.size < wanted; i++) {
    await page.keyboard.press('Tab');
    const info = await page.evaluate((sel) => {
      const a = document.activeElement;
      if (!a || !a.matches(sel)) return null;
      const s = getComputedStyle(a);
      const name = (a.getAttribute('aria-label') || a.textContent || '').trim();
      return {
        id: a.getAttribute('data-kt-tab') ?? a.outerHTML.slice(0, 120),
        named: name !== '',
        outlined: s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) > 0,
        ring: s.boxShadow !== 'none',
      };
    }, selector);
    if (!info) continue;
    if (!seen.has(info.id)) {
      seen.add(info.id);
      if (!info.named) unlabelled++;
      if (!info.outlined && !info.ring) noOutline++;
    }
  }
  return { wanted, reached: seen.size, unlabelled, noOutline, seen: [...seen] };
}

export function sessionFlows({ test, check, context, devUrl, artefacts }) {
  const open = async (query, lang, screen) => {
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    // The guest's joining steps need the simulation's real pace to be seen; the rest runs at once.
    const pace = query.includes('delay=') ? '' : 'delay=0&';
    await page.goto(devUrl + `?${pace}lang=${lang}&${query}`);
    if (screen) await page.waitForSelector(`[data-screen="${screen}"]`, { timeout: 20000 });
    page.errors = errors;
    return page;
  };
  const shot = async (page, name) => {
    await page.evaluate(() => document.fonts.ready);
    await page.waitForTimeout(250);
    await page.screenshot({ path: join(artefacts, name + '.png') });
  };
  const noErrors = (page) =>
    check(page.errors.length === 0, 'page errors: ' + page.errors.join('; '));

  for (const lang of ['en', 'fr']) {
    const t = TEXT[lang];

    test(`[${lang}] account: a refused then accepted e-mail change, then deletion back to sign-in`, async () => {
      const page = await open('mock=1', lang, 'home');
      await page.click('[data-action="account"]');
      await page.waitForSelector('[data-account]', { timeout: 5000 });
      await shot(page, `account-${lang}`);
      await page.click(`button[aria-label="${t.changeEmail}"]`);
      await page.waitForSelector('input[name="newEmail"]', { timeout: 5000 });
      // The field takes the focus on the frame after the dialog opens.
      await page.waitForFunction(
        () => document.activeElement?.getAttribute('name') === 'newEmail',
        null,
        { timeout: 3000 },
      );
      await page.fill('input[name="newEmail"]', '  moved@studio.fr ');
      await page.fill('input[name="password"]', 'wrong-password');
      await page.click('button[form="account-email"]');
      await page.waitForSelector(`[role="alert"]:has-text("${t.wrongPassword}")`, {
        timeout: 5000,
      });
      await shot(page, `account-email-refused-${lang}`);
      await page.fill('input[name="password"]', DEMO_PASSWORD);
      await page.click('button[form="account-email"]');
      await page.waitForSelector(`text=${t.emailChanged}`, { timeout: 5000 });
      await page.waitForSelector('[data-profile-email]:has-text("moved@studio.fr")', {
        timeout: 5000,
      });
      await page.click(`[data-account] button:has-text("${t.deleteAccount}")`);
      await page.waitForSelector('input[name="typedWord"]', { timeout: 5000 });
      // As above: a fill racing the first field's focus would type the word into the password.
      await page.waitForFunction(
        () =>
          document.activeElement?.getAttribute('name') === 'password' &&
          document.activeElement
            .closest('[role="dialog"]')
            ?.querySelector('input[name="typedWord"]'),
        null,
        { timeout: 3000 },
      );
      check(
        await page.$eval('button[form="account-delete"]', (b) => b.disabled),
        'deletion waits for the word and the password',
      );
      await page.fill('input[name="typedWord"]', ` ${t.deleteWord} `);
      await page.fill(
        '[role="dialog"]:has(input[name="typedWord"]) input[name="password"]',
        DEMO_PASSWORD,
      );
      await shot(page, `account-delete-${lang}`);
      await page.click('button[form="account-delete"]');
      await page.waitForSelector('[data-screen="auth"]', { timeout: 15000 });
      await page.waitForSelector(`text=${t.deleted}`, { timeout: 5000 });
      noErrors(page);
      await page.close();
    });

    test(`[${lang}] sign in: empty fields in the program's words, failure inline, retry clears it`, async () => {
      const page = await open('', lang, 'auth');
      check(
        await page.evaluate(() => document.activeElement?.getAttribute('name') === 'email'),
        'the e-mail field has the focus',
      );
      await page.click('button[type="submit"]');
      await page.waitForSelector(`text=${t.required}`, { timeout: 5000 });
      await shot(page, `auth-required-${lang}`);
      await page.fill('input[name="email"]', 'camille@studio.fr');
      await page.fill('input[name="password"]', 'wrong-password');
      await page.click('button[type="submit"]');
      await page.waitForSelector(`[role="alert"]:has-text("${t.badLogin}")`, { timeout: 15000 });
      await shot(page, `auth-failed-${lang}`);
      await page.fill('input[name="password"]', DEMO_PASSWORD);
      await page.click('button[type="submit"]');
      await page.waitForSelector('[data-screen="home"]', { timeout: 15000 });
      check((await page.$$('[role="alert"]')).length === 0, 'no stale failure after the retry');
      noErrors(page);
      await page.close();
    });

    test(`[${lang}] sign up with a name and reach the next screen`, async () => {
      const page = await open('', lang, 'auth');
      await page.click('[data-screen="auth"] button[aria-pressed="false"]');
      await page.waitForSelector('[data-mode="register"] input[name="displayName"]');
      await page.fill('input[name="displayName"]', '  مرحبا Zoë 🎹 ');
      await page.fill('input[name="email"]', 'zoe@studio.fr');
      await page.fill('input[name="password"]', 'short');
      await page.click('button[type="submit"]');
      await page.waitForSelector('[role="alert"]', { timeout: 5000 });
      await shot(page, `auth-register-${lang}`);
      await page.fill('input[name="password"]', 'long-enough-1');
      await page.click('button[type="submit"]');
      await page.waitForSelector('[data-screen="home"], [data-screen="setup"]', { timeout: 15000 });
      const name = await page.evaluate(
        () => window.__ktMock.user && window.__ktMock.user.displayName,
      );
      check(name === 'مرحبا Zoë 🎹', 'registered with the trimmed name: ' + name);
      noErrors(page);
      await page.close();
    });

    test(`[${lang}] reset by link: the token never shows, a mismatch is caught, sign-in follows`, async () => {
      const page = await open('reset=demo-reset-token', lang, 'auth');
      await page.waitForSelector('[data-mode="reset"]');
      check(
        !(await page.textContent('body')).includes('demo-reset-token'),
        'the token is not shown',
      );
      await page.fill('input[name="password"]', 'new-password-1');
      await page.fill('input[name="confirm"]', 'new-password-2');
      await page.click('button[type="submit"]');
      await page.waitForSelector(`[role="alert"]:has-text("${t.mismatch}")`);
      await shot(page, `auth-reset-${lang}`);
      await page.fill('input[name="confirm"]', 'new-password-1');
      await page.click('button[type="submit"]');
      await page.waitForSelector('[data-mode="login"] [role="status"]', { timeout: 15000 });
      noErrors(page);
      await page.close();
    });

    test(`[${lang}] host: start, admit from the waiting room, set rights, exclude, end`, async () => {
      const page = await open('mock=1&accept=0', lang, 'home');
      await page.click('[data-screen="home"] [data-action="host"]');
      await page.waitForSelector('[data-check-summary="ok"]', { timeout: 15000 });
      await shot(page, `precheck-${lang}`);
      await page.click('[data-action="start-session"]');
      await page.waitForSelector('[data-screen="host"] [data-code]:has-text("DN2-24S")', {
        timeout: 15000,
      });
      await page.waitForSelector('[data-request]', { timeout: 15000 });
      await shot(page, `host-waiting-${lang}`);
      await page.click(`[data-request] button:has-text("${t.admit}")`);
      await page.waitForSelector('[data-guest]', { timeout: 15000 });
      check((await page.$$('[data-request]')).length === 0, 'the request left the waiting room');
      // The guest sends a file a moment after arriving: the list plays it on a click.
      await page.waitForSelector('[data-card="received"] [role="option"]', { timeout: 15000 });
      await page.click('[data-card="received"] [role="option"]');
      await page.waitForSelector('[data-card="received"] [aria-selected="true"] svg[role="img"]', {
        timeout: 5000,
      });
      await page.click('[data-guest] button[aria-expanded="false"]');
      const sw = page.locator('[data-guest] [role="switch"]').first();
      const before = await sw.getAttribute('aria-checked');
      await sw.click();
      await page.waitForFunction(
        (b) =>
          document.querySelector('[data-guest] [role="switch"]')?.getAttribute('aria-checked') !==
          b,
        before,
        { timeout: 15000 },
      );
      const keys = await keyboardReach(page, '[data-screen="host"] button');
      check(
        keys.reached >= keys.wanted,
        `keyboard reached ${keys.reached} of ${keys.wanted}: ${keys.seen.join('\n')}`,
      );
      check(keys.unlabelled === 0, `${keys.unlabelled} buttons without a name`);
      check(keys.noOutline === 0, `${keys.noOutline} buttons without a visible focus`);
      await shot(page, `host-guest-${lang}`);
      await page.click('[data-guest] [data-action="ban"]');
      await page.click(`[data-ban-confirm] button:has-text("${t.exclude}")`);
      await page.waitForSelector('[data-guest]', { state: 'detached', timeout: 15000 });
      await page.waitForSelector('[data-log]');
      await shot(page, `host-log-${lang}`);
      await page.click('[data-screen="host"] [data-action="end"]');
      await page.waitForSelector('[data-screen="home"]', { timeout: 15000 });
      noErrors(page);
      await page.close();
    });

    test(`[${lang}] guest: join, waiting, drop and reconnect, leave, ended, home`, async () => {
      // Held states: the waiting room and the drop each last until the test releases them, so
      // a driver that looks late (WebKitWebDriver on a loaded machine) still sees them.
      const page = await open('mock=1&waiting=1&drop=back&hold=1&delay=800', lang, 'home');
      await page.fill('input[name="code"]', 'kx742p');
      check((await page.inputValue('input[name="code"]')) === 'KX7-42P', 'the code is formatted');
      await page.press('input[name="code"]', 'Enter');
      await page.waitForSelector('[data-screen="guest"][data-status="waiting"]', {
        timeout: 15000,
      });
      await shot(page, `guest-waiting-${lang}`);
      check(await page.evaluate(() => window.__ktMock.release()), 'the waiting room was held');
      await page.waitForSelector('[data-screen="guest"][data-status="connected"]', {
        timeout: 15000,
      });
      await shot(page, `guest-live-${lang}`);
      const strip = '[data-screen="guest"] [role="status"] .animate-spin';
      await page.waitForSelector(strip, { timeout: 20000 });
      await page.screenshot({ path: join(artefacts, `guest-reconnecting-${lang}.png`) });
      check(await page.evaluate(() => window.__ktMock.release()), 'the drop was held');
      await page.waitForSelector(strip, { state: 'detached', timeout: 30000 });
      await page.click('[data-screen="guest"] [data-action="leave"]');
      await page.waitForSelector(
        `[data-screen="guest"][data-status="ended"]:has-text("${t.left}")`,
        {
          timeout: 15000,
        },
      );
      await shot(page, `guest-ended-${lang}`);
      await page.click('[data-screen="guest"] [data-action="home"]');
      await page.waitForSelector('[data-screen="home"]', { timeout: 15000 });
      noErrors(page);
      await page.close();
    });

    test(`[${lang}] guest: files by dialog and folder, link details and two host displays`, async () => {
      const page = await open('mock=1&displays=2', lang, 'home');
      await page.fill('input[name="code"]', 'kx742p');
      await page.press('input[name="code"]', 'Enter');
      await page.waitForSelector('[data-screen="guest"][data-status="connected"]', {
        timeout: 15000,
      });
      await page.click('[data-card="guest-files"] [data-action="pick-files"]');
      await page.click('[data-card="guest-files"] [data-action="pick-folder"]');
      await page.waitForSelector('[data-card="guest-files"] [data-batch]', { timeout: 15000 });
      await page.waitForSelector('[data-card="guest-files"] [data-transfer="done"]', {
        timeout: 15000,
      });
      await page.click('[data-screen="guest"] [data-action="more"]');
      await page.waitForSelector('[data-card="details"] [data-picture]', { timeout: 5000 });
      await page.waitForSelector('[data-display-options]', { timeout: 5000 });
      check(
        (await overflowOffScreen(page)).length === 0,
        'nothing leaves the window: ' + (await overflowOffScreen(page)).join('; '),
      );
      await shot(page, `guest-files-${lang}`);
      await page.locator('[data-card="details"]').scrollIntoViewIfNeeded();
      await shot(page, `guest-details-${lang}`);
      noErrors(page);
      await page.close();
    });

    test(`[${lang}] guest: a tempo typed with a decimal comma reaches the DAW as a number`, async () => {
      const page = await open('mock=1', lang, 'home');
      await page.fill('input[name="code"]', 'kx742p');
      await page.press('input[name="code"]', 'Enter');
      await page.waitForSelector('[data-screen="guest"][data-status="connected"]', {
        timeout: 15000,
      });
      // The level readout reads with its meters: right after them, not across the card.
      const gap = await page.evaluate(() => {
        const meters = [...document.querySelectorAll('[data-level] [role="meter"]')];
        const readout = document.querySelector('[data-level-readout]');
        const right = Math.max(...meters.map((m) => m.getBoundingClientRect().right));
        return readout.getBoundingClientRect().left - right;
      });
      check(gap >= 0 && gap <= 16, `the level readout sits ${gap} px from its meters`);
      await page.click('[data-screen="guest"] [data-action="more"]');
      const tempo = '[data-card="daw"] input[aria-label="Tempo"]';
      await page.waitForFunction((sel) => document.querySelector(sel)?.disabled === false, tempo, {
        timeout: 15000,
      });
      await page.fill(tempo, '120,5');
      await page.press(tempo, 'Enter');
      await page.waitForFunction(() => window.__ktMock.session.live?.tempo === 120.5, null, {
        timeout: 15000,
      });
      check((await page.inputValue(tempo)) === '120.5', 'the field shows the tempo sent');
      await shot(page, `guest-tempo-${lang}`);
      noErrors(page);
      await page.close();
    });

    test(`[${lang}] guest at 920×620: the MIDI keyboard list opens with the machine's ports`, async () => {
      const page = await open('mock=1', lang, 'home');
      await page.setViewportSize({ width: 920, height: 620 });
      await page.fill('input[name="code"]', 'kx742p');
      await page.press('input[name="code"]', 'Enter');
      await page.waitForSelector('[data-screen="guest"][data-status="connected"]', {
        timeout: 15000,
      });
      await page.click('[data-midi-row] button[aria-expanded="false"]');
      const field = '[data-midi-row] [role="combobox"]';
      await page.click(field);
      const port = 'Arturia KeyStep 37 MIDI 1';
      await page.waitForSelector(`[data-select-list] [data-value="${port}"]`, { timeout: 15000 });
      check(
        (await overflowOffScreen(page)).length === 0,
        'nothing leaves the window: ' + (await overflowOffScreen(page)).join('; '),
      );
      await shot(page, `guest-midi-list-${lang}`);
      await page.click(`[data-select-list] [data-value="${port}"]`);
      await page.waitForFunction((p) => window.__ktMock.session.midiInput === p, port, {
        timeout: 15000,
      });
      noErrors(page);
      await page.close();
    });

    test(`[${lang}] recent sessions: the list shows, a row joins its code`, async () => {
      const page = await open('mock=1', lang, 'home');
      await page.waitForSelector('[data-recent-sessions] li button', { timeout: 15000 });
      await shot(page, `home-recents-${lang}`);
      const label = await page.getAttribute('[data-recent-sessions] li button', 'aria-label');
      const code = /\(([A-Z0-9]{3}-[A-Z0-9]{3})\)$/.exec(label ?? '')?.[1];
      check(code, 'the row is labelled with its code: ' + label);
      await page.click('[data-recent-sessions] li button');
      await page.waitForSelector(`[data-screen="guest"]:has-text("${code}")`, { timeout: 15000 });
      noErrors(page);
      await page.close();
    });

    test(`[${lang}] toolbar route draws the strip for a connected guest`, async () => {
      const page = await context.newPage();
      page.errors = [];
      page.on('pageerror', (e) => page.errors.push(String(e)));
      await page.setViewportSize({ width: 760, height: 56 });
      await page.goto(devUrl + `?delay=0&lang=${lang}&mock=1#/toolbar`);
      await page.waitForSelector('[data-screen="toolbar"]', { timeout: 20000 });
      await page.evaluate(() => window.__ktMock.invoke('guest_join', { code: 'KX7-42P' }));
      await page.waitForSelector('[role="toolbar"]', { timeout: 15000 });
      await shot(page, `toolbar-${lang}`);
      noErrors(page);
      await page.close();
    });

    test(`[${lang}] eight guests with long, right-to-left and emoji names fit 920×620`, async () => {
      const page = await open('mock=1', lang, 'home');
      await page.setViewportSize({ width: 920, height: 620 });
      await page.evaluate((base) => {
        const names = [
          'Wolfgang Amadeus Theophilus Mozart-Salieri de la Grande Maison',
          'مرحبا بالعالم من الاستوديو الكبير',
          '🎹🎛️👩🏽‍🎤🎚️🎧 Zoë',
          'x'.repeat(120),
          'Ωμέγα Ψυχή Χάος Λόγος',
          '山田太郎のスタジオ',
          'Nour',
          'A B C D E F G H I J K L M N O P Q R S T U V W X Y Z',
        ];
        const stats = (i) => ({
          ...base,
          rttMs: 20 + i * 30,
          lossPct: i / 3,
          audioUnderruns: i,
          midi: { ...base.midi, latePct: 2 },
          input: { ...base.input, repaired: 1, skipped: i },
          picture: null,
        });
        window.__ktMock.setSession({
          kind: 'host',
          code: 'DN2-24S',
          status: 'live',
          error: null,
          guests: names.map((name, i) => ({
            pid: i + 1,
            name,
            connected: true,
            reconnecting: i === 7,
            relayed: i % 2 === 0,
            stats: stats(i),
            midiAt: Date.now(),
            permissions: { control: i % 2 === 0, files: true, midi: true, download: false },
            audio: { wanted: 'studio', sent: 'standard', limit: 'link' },
            videoReduced: true,
          })),
          joinRequests: [{ guest: 9, name: names[0] }],
          controlRequests: [],
          holder: 2,
          hostOverride: false,
          quality: 'auto',
          notices: [names[3], names[1]],
          inbox: 'C:\\Inbox',
          files: [],
          displays: [],
        });
      }, linkStats);
      await page.waitForSelector('[data-guest="8"]', { timeout: 15000 });
      await page.click('[data-guest="2"] button[aria-expanded="false"]');
      await shot(page, `host-eight-guests-${lang}`);
      const off = await overflowOffScreen(page);
      check(off.length === 0, 'off screen: ' + off.slice(0, 5).join(' | '));
      const untitled = await page.$$eval('[data-guest] .truncate', (els) =>
        els.filter((e) => e.scrollWidth > e.clientWidth && !e.title).map((e) => e.textContent),
      );
      check(untitled.length === 0, 'cut text without a title: ' + untitled.join(' | '));
      noErrors(page);
      await page.close();
    });
  }
}
