// The palette scores every command afresh on each keystroke: eighteen commands at most, with
// labels and keywords of the lengths the catalogue gives them.
import { bench, describe } from 'vitest';
import { rankCommands } from '../../src/palette/search';

const commands = [
  ['Host a session', '', 'session'],
  ['Join a session', 'code invitation invite', 'session'],
  ['Copy the code', 'KX7-42P', 'session'],
  ['Copy the invitation link', 'invitation invite', 'session'],
  ['End the session', 'stop quit end', 'session'],
  ['Open the inbox', 'received folder', 'files'],
  ['Send files', 'samples upload', 'files'],
  ['Send a folder', 'upload', 'files'],
  ['Browse samples', 'browse library', 'files'],
  ['Mute', 'mute volume sound', 'listen'],
  ['Full screen', 'video daw fullscreen', 'listen'],
  ['Play / stop', 'play stop transport', 'listen'],
  ['Picture: Automatic', '', 'quality'],
  ['Picture: Studio', '', 'quality'],
  ['Picture: Eco', '', 'quality'],
  ['Settings: General', 'notifications language', 'settings'],
  ['Settings: Shortcuts', 'keyboard keys', 'settings'],
  ['Settings: Advanced', 'integrations plugin kestrune link asio bitwig ableton fl', 'settings'],
].map(([label, keywords, group]) => ({ label: label!, keywords, group: group! }));

describe('palette filtering over all commands', () => {
  const typed = 'settings adv';
  let i = 0;
  bench('one keystroke of a query being typed', () => {
    rankCommands(commands, typed.slice(0, (i++ % typed.length) + 1));
  });
  bench('a query that matches nothing', () => {
    rankCommands(commands, 'zzzz qqq');
  });
});
