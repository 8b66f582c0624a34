// Browser flows of the settings dialog against the simulated back end, in English and French:
// a failed save keeps the draft, a retry saves whole numbers, and a shortcut in use is refused.
import { join } from 'node:path';

const TEXT = {
  en: {
    settings: 'Settings',
    inUse: 'Already used by',
    network: 'sett netw',
    join: 'join',
    host: 'Host a session',
    language: 'English',
    defaultFolder: 'Default folder',
  },
  fr: {
    host: 'Héberger une session',
    language: 'Français',
    defaultFolder: 'Dossier par défaut',
    settings: 'Réglages',
    inUse: 'Déjà utilisé',
    network: 'reglages reseau',
    join: 'rejoindre',
  },
};

export function settingsFlows({ test, check, context, devUrl, artefacts }) {
  for (const lang of ['en', 'fr']) {
    const t = TEXT[lang];
    const other = lang === 'en' ? 'fr' : 'en';
    test(`[${lang}] the language chosen in the settings applies at once, by mouse and by keys`, async () => {
      const page = await context.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      await page.goto(devUrl + `?delay=0&lang=${lang}&mock=1`);
      await page.waitForSelector('[data-screen="home"]', { timeout: 20000 });
      await page.click(`[data-screen="home"] button[aria-label="${t.settings}"]`);
      await page.click('[data-tab="general"]');
      await page.click(`[role="radiogroup"] [role="radio"]:has-text("${TEXT[other].language}")`);
      await page.waitForFunction((l) => document.documentElement.lang === l, other, {
        timeout: 15000,
      });
      await page.screenshot({ path: join(artefacts, `settings-language-${other}.png`) });
      check(
        (await page.evaluate(() => window.__ktMock.settings.language)) === other,
        'the language was saved',
      );
      // Back by the keyboard: the arrows move the choice within the group.
      await page.focus('[role="radiogroup"] [role="radio"][aria-checked="true"]');
      const back = lang === 'en' ? 'ArrowRight' : 'ArrowLeft';
      await page.keyboard.press(back);
      await page.waitForFunction((l) => document.documentElement.lang === l, lang, {
        timeout: 15000,
      });
      await page.keyboard.press('Escape');
      await page.waitForSelector(`[data-screen="home"]:has-text("${t.host}")`, { timeout: 15000 });
      check(errors.length === 0, 'page errors: ' + errors.join('; '));
      await page.close();
    });

    test(`[${lang}] the update banner offers the new version on the home screen and installs it`, async () => {
      const page = await context.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      await page.goto(devUrl + `?delay=0&lang=${lang}&mock=1&update=2.0.0`);
      await page.waitForSelector('[data-screen="home"]', { timeout: 20000 });
      await page.waitForSelector('[role="status"][data-update="2.0.0"]', { timeout: 10000 });
      await page.screenshot({ path: join(artefacts, `update-banner-${lang}.png`) });
      // A dialog opened while the banner shows lies above it: the palette's search field is
      // what a click at its middle meets.
      await page.keyboard.press('Control+k');
      const search = page.locator('[data-palette] [role="combobox"]');
      await search.waitFor({ timeout: 15000 });
      const box = await search.boundingBox();
      const hit = await page.evaluate(
        ({ x, y }) => document.elementFromPoint(x, y)?.closest('[data-update]') === null,
        { x: box.x + box.width / 2, y: box.y + box.height / 2 },
      );
      check(hit, 'the update banner covers the palette');
      await page.screenshot({ path: join(artefacts, `update-banner-palette-${lang}.png`) });
      await page.keyboard.press('Escape');
      await page.waitForSelector('[data-palette]', { state: 'detached', timeout: 15000 });
      await page.click('[data-update] [data-action="update"]');
      await page.waitForFunction(() => window.__ktMock.updating === true, null, { timeout: 5000 });
      check(errors.length === 0, 'page errors: ' + errors.join('; '));
      await page.close();
    });

    test(`[${lang}] the palette reaches a settings tab and a join by typing`, async () => {
      const page = await context.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      await page.goto(devUrl + `?delay=0&lang=${lang}&mock=1`);
      await page.waitForSelector('[data-screen="home"]', { timeout: 20000 });
      await page.keyboard.press('Control+k');
      const search = page.locator('[data-palette] [role="combobox"]');
      await search.waitFor({ timeout: 15000 });
      await page.waitForFunction(
        () => document.activeElement?.getAttribute('role') === 'combobox',
        null,
        { timeout: 15000 },
      );
      // Typed, not filled: the search answers each keystroke, accents left out on purpose.
      await page.keyboard.type(t.network);
      await page.waitForSelector('[role="option"][data-index="0"][data-command="set-network"]', {
        timeout: 15000,
      });
      await page.screenshot({ path: join(artefacts, `palette-search-${lang}.png`) });
      await page.keyboard.press('Enter');
      await page.waitForSelector('[data-tab="network"][aria-selected="true"]', { timeout: 15000 });
      await page.waitForSelector('[data-palette]', { state: 'detached', timeout: 15000 });
      await page.keyboard.press('Escape');
      await page.waitForSelector('[data-settings-footer]', { state: 'detached', timeout: 15000 });

      await page.keyboard.press('Control+k');
      await search.waitFor({ timeout: 15000 });
      await page.waitForFunction(
        () => document.activeElement?.getAttribute('role') === 'combobox',
        null,
        { timeout: 15000 },
      );
      await page.keyboard.type(t.join);
      await page.waitForSelector('[role="option"][data-index="0"][data-command="join"]', {
        timeout: 15000,
      });
      await page.keyboard.press('Enter');
      await page.waitForSelector('[data-palette][data-step="join"]', { timeout: 15000 });
      // The code input takes the focus on the next frame; keys typed before it would be lost.
      await page.waitForFunction(
        () => document.activeElement?.getAttribute('name') === 'palette-code',
        null,
        { timeout: 15000 },
      );
      await page.keyboard.type('abc123');
      const code = await page.inputValue('input[name="palette-code"]');
      check(code === 'ABC-123', 'the code is formatted as typed: ' + code);
      await page.screenshot({ path: join(artefacts, `palette-join-${lang}.png`) });
      await page.keyboard.press('Enter');
      await page.waitForSelector('[data-screen="guest"]', { timeout: 10000 });
      check(errors.length === 0, 'page errors: ' + errors.join('; '));
      await page.close();
    });

    test(`[${lang}] the integrations tab lists the DAWs and installs the plug-ins`, async () => {
      const page = await context.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      await page.goto(devUrl + `?delay=0&lang=${lang}&mock=1`);
      await page.waitForSelector('[data-screen="home"]', { timeout: 20000 });
      await page.click(`[data-screen="home"] button[aria-label="${t.settings}"]`);
      await page.click('[data-tab="integrations"]');
      await page.waitForSelector('[data-testid="integrations"] [data-integration="plugin"]', {
        timeout: 15000,
      });
      await page.screenshot({ path: join(artefacts, `integrations-${lang}.png`) });
      await page.click('[data-integration="plugin"] button');
      await page.waitForSelector('[data-integration="plugin"][data-status="installed"]', {
        timeout: 15000,
      });
      await page.waitForSelector('[data-integration="plugin"] [data-system-line]', {
        timeout: 15000,
      });
      check(errors.length === 0, 'page errors: ' + errors.join('; '));
      await page.close();
    });

    test(`[${lang}] settings: a failed save keeps the edits, a retry saves; a shortcut in use is refused`, async () => {
      const page = await context.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      await page.goto(devUrl + `?delay=0&lang=${lang}&mock=1`);
      await page.waitForSelector('[data-screen="home"]', { timeout: 20000 });
      await page.click(`[data-screen="home"] button[aria-label="${t.settings}"]`);
      await page.click('[data-tab="hosting"]');
      await page.fill('input[name="maxGuests"]', '2.6');
      await page.press('input[name="maxGuests"]', 'Tab');
      // The next save fails as a full disk would make it.
      await page.evaluate(() => {
        const mock = window.__ktMock;
        const invoke = mock.invoke.bind(mock);
        mock.invoke = (command, args) => {
          if (command === 'save_settings' && !window.__ktSaveFailed) {
            window.__ktSaveFailed = true;
            return Promise.reject({ code: 'io', message: 'No space left on device' });
          }
          return invoke(command, args);
        };
      });
      await page.click('[data-action="save-settings"]');
      await page.waitForSelector('[data-settings-footer] [role="alert"]', { timeout: 15000 });
      // Left as 2.6, the field shows what a save keeps.
      check(
        (await page.inputValue('input[name="maxGuests"]')) === '3',
        'the edit is still in the dialog after a failed save',
      );
      await page.screenshot({ path: join(artefacts, `settings-save-failed-${lang}.png`) });
      await page.click('[data-action="save-settings"]');
      await page.waitForSelector('[data-settings-footer]', { state: 'detached', timeout: 15000 });
      const saved = await page.evaluate(() => window.__ktMock.settings.maxGuests);
      check(saved === 3, 'the retry saved a whole number: ' + saved);

      await page.click(`[data-screen="home"] button[aria-label="${t.settings}"]`);
      await page.click('[data-tab="shortcuts"]');
      const samples = page.locator('[data-shortcut="samples"] button[aria-pressed]');
      await samples.click();
      await page.keyboard.press('Control+k');
      await page.waitForSelector(
        `[data-shortcut="samples"] [role="alert"]:has-text("${t.inUse}")`,
        {
          timeout: 15000,
        },
      );
      await page.screenshot({ path: join(artefacts, `settings-shortcut-conflict-${lang}.png`) });
      await page.keyboard.press('Control+Shift+j');
      await page.waitForSelector('[data-shortcut="samples"] [aria-pressed="false"]', {
        timeout: 15000,
      });
      await page.click('[data-action="save-settings"]');
      await page.waitForSelector('[data-settings-footer]', { state: 'detached', timeout: 15000 });
      const combo = await page.evaluate(() => window.__ktMock.settings.shortcuts.samples);
      check(combo === 'Ctrl+Shift+J', 'the recorded shortcut was saved: ' + combo);
      check(errors.length === 0, 'page errors: ' + errors.join('; '));
      await page.close();
    });

    test(`[${lang}] the settings dialog draws at once while the lists are held, then fills them in`, async () => {
      const page = await context.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      await page.setViewportSize({ width: 920, height: 620 });
      // The device, port, encoder and folder lists answer only when the test releases them.
      await page.goto(devUrl + `?delay=0&lang=${lang}&mock=1&lists=held&displays=2`);
      await page.waitForSelector('[data-screen="home"]', { timeout: 20000 });
      // Marks for the report: from the click to the first frame drawn with the dialog in it.
      await page.evaluate(() => {
        const marks = (window.__settingsMarks = {});
        const framed = () =>
          document.querySelector('[role="dialog"] [data-settings-footer]')
            ? requestAnimationFrame(() => (marks.drawn = performance.now()))
            : requestAnimationFrame(framed);
        document.addEventListener(
          'click',
          () => {
            if (marks.clicked !== undefined) return;
            marks.clicked = performance.now();
            requestAnimationFrame(framed);
          },
          true,
        );
      });
      await page.click(`[data-screen="home"] button[aria-label="${t.settings}"]`);
      await page.waitForSelector('[role="dialog"] [data-settings-footer]', { timeout: 15000 });
      await page.click('[data-tab="midi"]');
      await page.waitForSelector('[data-panel="midi"] [data-searching]', { timeout: 15000 });
      await page.waitForFunction(() => window.__settingsMarks.drawn !== undefined, null, {
        timeout: 15000,
      });
      const marks = await page.evaluate(() => window.__settingsMarks);
      console.log(
        `     settings opened, first frame after ${(marks.drawn - marks.clicked).toFixed(1)} ms`,
      );
      await page.screenshot({ path: join(artefacts, `settings-lists-held-${lang}.png`) });
      // Until the displays are known the display row may not belong: the section says so.
      const displayRow = '[role="combobox"][name="displayIndex"]';
      await page.click('[data-tab="video"]');
      await page.waitForSelector('[data-panel="video"] section [data-searching]', {
        timeout: 15000,
      });
      check((await page.$(displayRow)) === null, 'no display row before the displays are known');
      await page.screenshot({ path: join(artefacts, `settings-video-held-${lang}.png`) });
      const inbox = '[data-panel="files"] [data-folder-field] input';
      await page.click('[data-tab="files"]');
      await page.waitForSelector('[data-panel="files"] [data-folder-field] [data-searching]', {
        timeout: 15000,
      });
      check(
        (await page.getAttribute(inbox, 'placeholder')) === t.defaultFolder,
        'the empty inbox names the default folder while its path is unknown',
      );
      await page.screenshot({ path: join(artefacts, `settings-files-held-${lang}.png`) });
      const released = await page.evaluate(() => window.__ktMock.releaseLists());
      check(released >= 4, 'the four lists were asked for and held: ' + released);
      await page.waitForSelector('[data-searching]', { state: 'detached', timeout: 15000 });
      const placeholder = await page.getAttribute(inbox, 'placeholder');
      check(
        placeholder.endsWith('/Kestrune/Inbox'),
        'the empty inbox shows the default path: ' + placeholder,
      );
      await page.screenshot({ path: join(artefacts, `settings-files-filled-${lang}.png`) });
      await page.click('[data-tab="video"]');
      await page.waitForSelector(displayRow, { timeout: 15000 });
      await page.screenshot({ path: join(artefacts, `settings-video-filled-${lang}.png`) });
      await page.click('[data-tab="midi"]');
      await page.click('[role="combobox"][name="midiInput"]');
      await page.waitForSelector('[data-select-list] [data-value="Arturia KeyStep 37 MIDI 1"]', {
        timeout: 15000,
      });
      await page.screenshot({ path: join(artefacts, `settings-lists-filled-${lang}.png`) });
      check(errors.length === 0, 'page errors: ' + errors.join('; '));
      await page.close();
    });

    test(`[${lang}] the drop-downs open above the dialog at 920×620 and choose by keys and by mouse`, async () => {
      const page = await context.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      await page.setViewportSize({ width: 920, height: 620 });
      await page.goto(devUrl + `?delay=0&lang=${lang}&mock=1`);
      await page.waitForSelector('[data-screen="home"]', { timeout: 20000 });
      await page.click(`[data-screen="home"] button[aria-label="${t.settings}"]`);
      await page.click('[data-tab="video"]');
      // The encoders are those the native side lists; one without its driver cannot be chosen.
      const encoder = '[role="combobox"][name="encoder"]';
      await page.waitForSelector(encoder, { timeout: 15000 });
      await page.click(encoder);
      await page.waitForSelector('[data-select-list] [data-value="libopenh264"]', {
        timeout: 15000,
      });
      const offered = await page.evaluate(() =>
        [...document.querySelectorAll('[data-select-list] [role="option"]')].map(
          (o) => o.dataset.value + (o.getAttribute('aria-disabled') ? ':off' : ''),
        ),
      );
      check(
        offered.join() === 'auto,hevc_nvenc:off,hevc_qsv:off,hevc_vaapi,libopenh264',
        'the encoder choices: ' + offered.join(),
      );
      await page.screenshot({ path: join(artefacts, `settings-encoder-list-${lang}.png`) });
      // What a click at an option's middle meets is the option: the list lies above the dialog.
      // French hints wrap onto more lines, so there the option is first scrolled into the
      // list's view, as a user would.
      const onTop = await page
        .waitForFunction(
          () => {
            const option = document.querySelector('[data-select-list] [data-value="libopenh264"]');
            option?.scrollIntoView({ block: 'nearest' });
            const r = option?.getBoundingClientRect();
            if (!r) return false;
            const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
            return hit?.closest('[data-value]')?.dataset.value === 'libopenh264';
          },
          null,
          { timeout: 15000 },
        )
        .then(
          () => 'libopenh264',
          () => 'something else',
        );
      check(onTop === 'libopenh264', 'the list is covered: ' + onTop);
      await page.click('[data-select-list] [data-value="libopenh264"]');
      await page.waitForSelector('[data-select-list]', { state: 'detached', timeout: 15000 });
      check(
        (await page.getAttribute(encoder, 'data-value')) === 'libopenh264',
        'the software choice is shown',
      );
      // By keys: Escape closes the list and leaves the dialog open.
      await page.focus(encoder);
      await page.keyboard.press('ArrowDown');
      await page.waitForSelector('[data-select-list]', { timeout: 15000 });
      await page.keyboard.press('Escape');
      await page.waitForSelector('[data-select-list]', { state: 'detached', timeout: 15000 });
      await page.waitForSelector('[data-settings-footer]', { timeout: 15000 });
      await page.keyboard.press('Home');
      await page.keyboard.press('Enter');
      await page.waitForSelector(`${encoder}[data-value="auto"]`, { timeout: 15000 });
      await page.screenshot({ path: join(artefacts, `settings-video-${lang}.png`) });

      await page.click('[data-tab="audio"]');
      const output = '[role="combobox"][name="audioDevice"]';
      await page.click(output);
      await page.waitForSelector('[data-select-list]', { timeout: 15000 });
      await page.screenshot({ path: join(artefacts, `settings-audio-list-${lang}.png`) });
      await page.keyboard.press('Escape');
      await page.click('[data-tab="midi"]');
      await page.click('[role="combobox"][name="midiInput"]');
      await page.click('[data-select-list] [data-value="Arturia KeyStep 37 MIDI 1"]');
      await page.waitForSelector(
        '[role="combobox"][name="midiInput"][data-value="Arturia KeyStep 37 MIDI 1"]',
        {
          timeout: 15000,
        },
      );
      await page.screenshot({ path: join(artefacts, `settings-midi-${lang}.png`) });
      await page.click('[data-tab="shortcuts"]');
      await page.waitForSelector('[data-shortcut="display1"]', { timeout: 15000 });
      await page.screenshot({ path: join(artefacts, `settings-shortcuts-${lang}.png`) });
      await page.click('[data-action="save-settings"]');
      await page.waitForSelector('[data-settings-footer]', { state: 'detached', timeout: 15000 });
      const saved = await page.evaluate(() => window.__ktMock.settings);
      check(
        saved.midiInput === 'Arturia KeyStep 37 MIDI 1',
        'the keyboard was saved: ' + saved.midiInput,
      );
      check(saved.encoder === 'auto', 'the encoder was saved: ' + saved.encoder);

      await page.keyboard.press('Control+k');
      await page.waitForSelector('[data-palette] [role="combobox"]', { timeout: 15000 });
      await page.screenshot({ path: join(artefacts, `palette-920-${lang}.png`) });
      await page.keyboard.press('Escape');
      check(errors.length === 0, 'page errors: ' + errors.join('; '));
      await page.close();
    });
  }
}
