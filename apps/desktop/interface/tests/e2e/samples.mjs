// Browser flows of the sample browser against the simulated back end: a 10,000-file folder
// keeps only the rows in view, a loop plays on the deck with a moving clock, and a MIDI file
// shows its piano roll. Screenshots of each are kept for a person to look at.
import { join } from 'node:path';

const TEXT = {
  en: { browse: 'Browse samples', list: 'Files', stop: 'Stop', roll: 'MIDI preview' },
  fr: {
    browse: 'Parcourir les samples',
    list: 'Fichiers',
    stop: 'Arrêter',
    roll: 'Aperçu MIDI',
  },
};

export function samplesFlows({ test, check, context, devUrl, artefacts }) {
  for (const lang of ['en', 'fr']) {
    const t = TEXT[lang];
    test(`[${lang}] the sample browser lists 10,000 files, plays a loop and shows a piano roll`, async () => {
      const page = await context.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      await page.setViewportSize({ width: 1280, height: 860 });
      await page.goto(devUrl + `?delay=0&lang=${lang}&mock=1`);
      await page.waitForSelector('[data-screen="home"]', { timeout: 20000 });
      await page.getByRole('button', { name: t.browse }).first().click();
      const list = page.getByRole('listbox', { name: t.list });
      await list.waitFor({ timeout: 10000 });
      await page.getByRole('option').first().waitFor({ timeout: 10000 });

      // The big folder: a 10,000-row block, but only the rows in view exist.
      await page.getByRole('option').filter({ hasText: 'Big Library' }).dblclick();
      await page.waitForFunction(
        () => document.querySelector('[role="option"]')?.textContent?.includes('Sample 00001'),
        null,
        { timeout: 10000 },
      );
      const block = await list.evaluate(
        (el) => el.firstElementChild.getBoundingClientRect().height,
      );
      check(block === 10_000 * 30, `the list block is ${block} px high`);
      const before = await page.getByRole('option').count();
      check(before > 0 && before < 60, `${before} rows exist for 10,000 entries`);
      await list.evaluate((el) => {
        el.scrollTop = 150_000;
        el.dispatchEvent(new Event('scroll'));
      });
      await page.waitForFunction(
        () => document.querySelector('[role="option"]')?.textContent?.includes('Sample 04'),
        null,
        { timeout: 5000 },
      );
      const after = await page.getByRole('option').count();
      check(after < 60, `${after} rows exist after scrolling`);
      await page.waitForTimeout(400);
      await page.screenshot({ path: join(artefacts, `samples-big-${lang}.png`) });

      // A loop: back up, into Loops, play the first one and let the clock run.
      await page.keyboard.press('Backspace');
      await page.getByRole('option').filter({ hasText: 'Loops' }).first().waitFor();
      await page.getByRole('option').filter({ hasText: 'Loops' }).first().dblclick();
      await page.getByRole('option').filter({ hasText: 'Groove 01' }).click();
      await page.getByRole('button', { name: t.stop }).waitFor({ timeout: 5000 });
      // The readout moves on animation frames, between the player's state polls.
      const first = await page.getByTestId('deck-time').textContent();
      const moved = await page
        .waitForFunction(
          (was) => document.querySelector('[data-testid="deck-time"]')?.textContent !== was,
          first,
          { timeout: 8000 },
        )
        .then(
          () => true,
          () => false,
        );
      check(moved, `the deck clock stands still at ${first}`);
      await page.mouse.move(0, 0);
      await page.screenshot({ path: join(artefacts, `samples-deck-${lang}.png`) });

      // A MIDI file: its notes as a piano roll.
      await page.keyboard.press('Backspace');
      await page.getByRole('option').filter({ hasText: 'MIDI' }).first().waitFor();
      await page
        .getByRole('option')
        .filter({ hasText: /^MIDI$/ })
        .dblclick();
      await page.getByRole('option').filter({ hasText: 'Chords 01' }).click();
      await page.getByRole('img', { name: t.roll }).waitFor({ timeout: 5000 });
      await page.waitForTimeout(300);
      await page.screenshot({ path: join(artefacts, `samples-midi-${lang}.png`) });
      check(errors.length === 0, 'page errors: ' + errors.join('; '));
      await page.close();
    });
  }
}
