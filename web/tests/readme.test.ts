import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { expect, it } from 'vitest';
import { HOTKEY_ACTIONS } from '../src/lib/hotkeys';

const README = resolve(__dirname, '../../README.md');

// The README's shortcut table is written by hand; this keeps it equal to the table the program
// registers (tests/fixtures/hotkeys.json ties the page table to the host's), row for row.
it('lists every global shortcut with its default keys and the name the island shows', () => {
  const text = readFileSync(README, 'utf8');
  const start = text.indexOf('<!-- shortcuts:');
  const end = text.indexOf('<!-- end of shortcuts -->');
  expect(start).toBeGreaterThan(-1);
  expect(end).toBeGreaterThan(start);
  const rows = text
    .slice(start, end)
    .split('\n')
    .filter((line) => line.startsWith('|'))
    .slice(2)
    .map((line) => line.split('|').slice(1, -1).map((cell) => cell.trim()));
  expect(rows.map(([keys, name]) => [keys, name])).toEqual(
    // CommandOrControl is the Control key on Linux.
    HOTKEY_ACTIONS.map((a) => [a.default.replace('CommandOrControl', 'Ctrl'), a.label]),
  );
  for (const [, name, what] of rows) expect(what, name).not.toBe('');
});
