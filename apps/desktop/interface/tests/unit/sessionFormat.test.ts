import { describe, expect, it } from 'vitest';
import {
  barBeat,
  encoderLabel,
  formatElapsed,
  joiningStep,
  linkLevel,
  linkScore,
  litSegments,
  meterPosition,
  midiRecent,
  peakReadout,
  recentGuestNames,
  rightsBadge,
  tempoToSend,
  trackColour,
} from '../../src/screens/sessionFormat';

describe('session figures', () => {
  it.each([
    [0, '00:00:00'],
    [999, '00:00:00'],
    [61_000, '00:01:01'],
    [3_600_000 * 2 + 59_000, '02:00:59'],
    [3_600_000 * 123, '123:00:00'],
    [-5, '00:00:00'],
    [Number.NaN, '00:00:00'],
  ])('elapsed %d ms reads %s', (ms, text) => {
    expect(formatElapsed(ms)).toBe(text);
  });

  it.each([
    // rtt, loss, score, lit of five
    [100, 2.5, 0.5, 3],
    [400, 10, 0.2, 1],
    [0, 0, 1, 5],
    [null, null, 1, 5],
    [200, 0, 0.3, 2],
  ])('link score of %s ms and %s %% is %s, %s segments lit', (rtt, loss, score, lit) => {
    const s = linkScore(rtt, loss);
    expect(s).toBeCloseTo(score, 10);
    expect(litSegments(s)).toBe(lit);
  });

  it.each([
    [null, 0, 0],
    [{ rttMs: 15, lossPct: 0 }, 1, 24],
    [{ rttMs: 70, lossPct: 0 }, 0.75, 18],
    [{ rttMs: 2000, lossPct: 40 }, 0.08, 2],
  ])('guest link meter of %j fills %s (%s of 24)', (stats, fill, lit) => {
    expect(linkLevel(stats)).toBeCloseTo(fill, 10);
    expect(Math.round(linkLevel(stats) * 24)).toBe(lit);
  });

  it.each([
    [1498, true],
    [1499, true],
    [1500, false],
    [null, false],
  ])('a note %s ms old shows the MIDI badge: %s', (age, shown) => {
    const now = 1_765_000_000_000;
    expect(midiRecent(age === null ? null : now - age, now)).toBe(shown);
  });

  it.each([
    [{ control: true, files: true, midi: true, download: true }, null],
    [{ control: false, files: true, midi: false, download: true }, 'limited'],
    [{ control: false, files: false, midi: false, download: false }, 'viewer'],
    // A view from an older program without rights withholds nothing it can prove it grants.
    [undefined, 'viewer'],
    [{ control: true, files: true, midi: true }, 'limited'],
  ])('rights %j give the badge %s', (p, badge) => {
    expect(rightsBadge(p)).toBe(badge);
  });

  it('recent guests leave out present names by trimmed, case-blind match, and keep four', () => {
    const h = [
      { name: '  SACHA ', at: 9 },
      { name: 'Nour', at: 8 },
      { name: 'nour', at: 7 },
      { name: 'Léa', at: 6 },
      { name: 'Ilyes', at: 5 },
      { name: 'Maud', at: 4 },
      { name: 'Zoé', at: 3 },
      { name: '', at: 2 },
    ];
    expect(recentGuestNames(h, ['sacha']).map((g) => g.name)).toEqual([
      'Nour',
      'Léa',
      'Ilyes',
      'Maud',
    ]);
    expect(recentGuestNames(h, ['Nour', 'Léa', 'Ilyes', 'Maud', 'Zoé', 'Sacha'])).toEqual([]);
  });

  it.each([
    ['hevc_nvenc', 'NVENC'],
    ['libopenh264', 'LIBOPENH264'],
    ['h264_hevc_x', 'H264_HEVC_X'],
  ])('encoder %s reads %s', (enc, label) => {
    expect(encoderLabel(enc)).toBe(label);
  });

  it.each([
    [0, 4, '1.1'],
    [9.5, 4, '3.2'],
    [3.99, 4, '1.4'],
    [4, 4, '2.1'],
    [7, 0, '8.1'],
    [6, 3, '3.1'],
    [Number.NaN, 4, '1.1'],
  ])('%s beats in %s/x read bar.beat %s', (beats, num, text) => {
    const { bar, beat } = barBeat(beats, num);
    expect(`${bar}.${beat}`).toBe(text);
  });

  it.each([
    [0xff5a5a, '#ff5a5a'],
    [0x00000a, '#00000a'],
    [0x7fff5a5a, '#ff5a5a'],
  ])('track colour %d is %s', (c, css) => {
    expect(trackColour(c)).toBe(css);
  });

  it.each([
    // typed, current tempo, sent
    ['128', 120, 128],
    ['128.46', 120, 128.5],
    ['128,25', 120, 128.3],
    ['5', 120, 20],
    ['-90', 120, 20],
    ['4000', 120, 999],
    ['1e9', 120, 999],
    ['120.04', 120, null],
    ['120', 120, null],
    ['0', 120, null],
    ['', 120, null],
    ['  ', 120, null],
    ['abc', 120, null],
    ['999', 999, null],
  ])('typing %j over %s BPM sends %s', (typed, current, sent) => {
    expect(tempoToSend(typed, current)).toBe(sent);
  });

  it.each([
    [1, 1, '0.0\u00a0dB'],
    [0.5, 0.9, '\u22126.0\u00a0dB'],
    [0, 0, null],
    [2, 1, '6.0\u00a0dB'],
    [0.001, 0, '\u221260.0\u00a0dB'],
    [0.0009, 0, null],
  ])('a peak of %s fills %s and reads %s', (amp, pos, text) => {
    expect(meterPosition(amp)).toBeCloseTo(pos, 2);
    const db = amp > 0 ? 20 * Math.log10(amp) : -Infinity;
    expect(peakReadout(db, (v) => v.toFixed(1))).toBe(text);
  });

  it.each([
    ['connecting', 0],
    ['waiting', 1],
    ['joining', 2],
    ['something-new', 2],
  ])('status %s is joining step %d', (status, step) => {
    expect(joiningStep(status)).toBe(step);
  });
});
