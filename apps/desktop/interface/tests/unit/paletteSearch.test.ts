import { describe, expect, it } from 'vitest';
import { commandScore, foldText, rankCommands, termScore } from '../../src/palette/search';

describe('palette search', () => {
  it.each([
    ['Réglages', 'reglages'],
    ['ÉCRAN  Ü', 'ecran  u'],
  ])('%s folds to %s', (text, folded) => {
    expect(foldText(text)).toBe(folded);
  });

  it.each([
    // Whole word at the start, after a boundary, inside a word.
    ['mute', 'mute', 200],
    ['vol', 'mute volume sound', 185],
    ['lume', 'mute volume sound', 133],
    // Letters in order: m at the start (13), then u and t each one place later (3 and 3).
    ['mut', 'mxuxt', 19],
    ['xyz', 'mute', -1],
  ])('termScore(%j, %j) is %s', (word, text, score) => {
    expect(termScore(word, text)).toBe(score);
  });

  it.each([
    ['mute', 'Mute', 'mute volume sound', 400],
    ['vol', 'Mute', 'mute volume sound', 145],
    ['sound', 'Mute', 'mute volume sound', 158],
    ['sound', 'Sound: Studio', undefined, 410],
    ['audio', 'Settings: Audio', undefined, 300],
    // Accents are ignored on both sides.
    ['reglages', 'Réglages : Audio', undefined, 440],
    ['reglages audio', 'Réglages : Audio', undefined, 240 + 199],
    ['nothing', 'Mute', 'mute volume sound', -1],
    ['   ', 'Mute', undefined, 0],
  ])('commandScore(%j, %j, %j) is %s', (query, label, keywords, score) => {
    expect(commandScore(query, label, keywords)).toBe(score);
  });

  const commands = [
    { id: 'mute', label: 'Mute', keywords: 'mute volume sound', group: 'listen' },
    { id: 'studio', label: 'Sound: Studio', group: 'quality' },
    { id: 'standard', label: 'Sound: Standard', group: 'quality' },
    { id: 'host', label: 'Host a session', group: 'session' },
    { id: 'audio', label: 'Settings: Audio', group: 'settings' },
  ];

  it.each([
    ['', ['host', 'mute', 'studio', 'standard', 'audio']],
    ['sound', ['studio', 'standard', 'mute']],
    ['audio', ['audio']],
    ['zzz', []],
  ])('the query %j lists %o', (query, ids) => {
    expect(rankCommands(commands, query).map((c) => c.id)).toEqual(ids);
  });
});
