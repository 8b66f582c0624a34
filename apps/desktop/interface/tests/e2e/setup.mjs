// Browser flow of the first-run setup against the simulated back end, in English and French: from
// the first start through the three steps to the home screen, with the choices landing in the
// settings, and the network step when UDP is filtered.
import { join } from 'node:path';

const TEXT = {
  en: { next: 'Continue', finish: 'Finish', back: 'Back', host: 'Host', okCount: '2/3 OK' },
  fr: {
    next: 'Continuer',
    finish: 'Terminer',
    back: 'Retour',
    host: 'Héberger',
    okCount: '2/3 OK',
  },
};

export function setupFlows({ test, check, context, devUrl, artefacts }) {
  for (const lang of ['en', 'fr']) {
    const t = TEXT[lang];
    test(`[${lang}] setup from the first start to home: a host's inbox, then the network`, async () => {
      const page = await context.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      await page.goto(devUrl + `?delay=0&lang=${lang}&mock=1&firstrun=1&net=filtered`);
      await page.waitForSelector('[data-screen="setup"] [data-step="usage"]', { timeout: 20000 });
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: join(artefacts, `setup-usage-${lang}.png`) });
      // The keyboard reaches the role: from Both, one step down wraps to Host.
      await page.focus('[role="radio"][aria-checked="true"]');
      await page.keyboard.press('ArrowDown');
      await page.waitForSelector('[role="radio"][data-role="host"][aria-checked="true"]');
      await page.click(`[data-primary]:has-text("${t.next}")`);
      await page.waitForSelector('[data-step="studio"] [data-section="files"]', { timeout: 5000 });
      const monitoring = await page.$('[data-section="monitoring"]');
      check(monitoring === null, 'a host is not asked for monitoring');
      await page.fill('[data-folder-field] input', '/home/demo/Studio/Inbox');
      await page.waitForTimeout(300);
      await page.screenshot({ path: join(artefacts, `setup-studio-${lang}.png`) });
      await page.click(`[data-primary]:has-text("${t.next}")`);
      await page.waitForSelector('[data-step="network"] [data-check="turn"][data-status="ok"]', {
        timeout: 10000,
      });
      const current = await page.textContent('[aria-current="step"]');
      check(current === (await page.textContent('h1')), 'the stepper marks the shown step');
      const summary = await page.textContent('[data-summary]');
      check(summary === t.okCount, 'the filtered network reads ' + summary);
      await page.waitForTimeout(400);
      await page.screenshot({ path: join(artefacts, `setup-network-${lang}.png`) });
      // Back shows the earlier choice; the last step is reached again and finishes the flow.
      await page.click(`button:has-text("${t.back}")`);
      const kept = await page.locator('[data-folder-field] input').inputValue({ timeout: 5000 });
      check(kept === '/home/demo/Studio/Inbox', 'Back keeps the typed folder: ' + kept);
      await page.click(`[data-primary]:has-text("${t.next}")`);
      await page.waitForSelector('[data-step="network"]', { timeout: 5000 });
      await page.click(`[data-primary]:has-text("${t.finish}")`);
      await page.waitForSelector('[data-screen="home"]', { timeout: 10000 });
      const stored = await page.evaluate(() => window.__ktMock.settings);
      check(
        stored.onboardingDone === true &&
          stored.primaryRole === 'host' &&
          stored.inboxDir === '/home/demo/Studio/Inbox',
        'the settings hold the choices: ' +
          JSON.stringify([stored.onboardingDone, stored.primaryRole, stored.inboxDir]),
      );
      check(errors.length === 0, 'page errors: ' + errors.join('; '));
      await page.close();
    });

    test(`[${lang}] setup at 920×620: the listening drop-downs open with the machine's devices`, async () => {
      const page = await context.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      await page.setViewportSize({ width: 920, height: 620 });
      await page.goto(devUrl + `?delay=0&lang=${lang}&mock=1&firstrun=1`);
      await page.waitForSelector('[data-screen="setup"] [data-step="usage"]', { timeout: 20000 });
      // Both roles: the studio step asks for monitoring as well as the inbox.
      await page.click('[role="radio"][data-role="both"]');
      await page.click(`[data-primary]:has-text("${t.next}")`);
      await page.waitForSelector('[data-step="studio"] [data-section="monitoring"]', {
        timeout: 5000,
      });
      for (const [name, value] of [
        ['audioDevice', 'Focusrite USB Audio'],
        ['midiInput', 'Arturia KeyStep 37 MIDI 1'],
      ]) {
        await page.click(`[role="combobox"][name="${name}"]`);
        await page.waitForSelector(`[data-select-list] [data-value="${value}"]`, {
          timeout: 15000,
        });
        await page.evaluate(() => document.fonts.ready);
        await page.screenshot({ path: join(artefacts, `setup-${name}-list-${lang}.png`) });
        await page.click(`[data-select-list] [data-value="${value}"]`);
        await page.waitForSelector(`[role="combobox"][name="${name}"][data-value="${value}"]`, {
          timeout: 15000,
        });
      }
      check(errors.length === 0, 'page errors: ' + errors.join('; '));
      await page.close();
    });
  }
}
