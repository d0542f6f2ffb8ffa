import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative, resolve } from 'node:path';
import { expect, it } from 'vitest';

const SRC = resolve(__dirname, '../src');
const BRIDGE = 'host/bridge.ts';
// The bridge's own test stands in for the shell's global.
const BRIDGE_TEST = 'host/bridge.test.ts';
const HOST_GLOBAL = /__QUORVANE_BRIDGE__|window\s*(\.|\[\s*['"`])\s*__QUORVANE/;

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.(ts|tsx|js|jsx|mjs)$/.test(name) ? [path] : [];
  });
}

// Host access stays in one module, so the page side of the bridge has one place to review.
it('no module but the bridge reaches the host global', () => {
  const offenders = sources(SRC)
    .map((path) => relative(SRC, path).split('\\').join('/'))
    .filter((rel) => rel !== BRIDGE && rel !== BRIDGE_TEST && HOST_GLOBAL.test(readFileSync(join(SRC, rel), 'utf8')));
  expect(offenders).toEqual([]);
  expect(HOST_GLOBAL.test(readFileSync(join(SRC, BRIDGE), 'utf8'))).toBe(true);
});
