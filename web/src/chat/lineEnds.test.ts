import { describe, expect, it } from 'vitest';
import { GrowingLF, splitLines, withLF } from './lineEnds';

describe('line ends', () => {
  it('ends lines at "\\n", "\\r\\n" and a lone "\\r", and at nothing else', () => {
    expect(splitLines('a\r\nb\rc\nd\r\r\ne\n\rf')).toEqual(['a', 'b', 'c', 'd', '', 'e', '', 'f']);
    expect(withLF('a\r\nb\rc\nd\r\r\ne\n\rf')).toEqual('a\nb\nc\nd\n\ne\n\nf');
    expect(withLF('no line end\u2028here')).toBe('no line end\u2028here');
  });

  it('converts a growing text as it converts the whole text, whatever its pieces', () => {
    const text = '# A\r\n\r\nB\r\rC\n\r\nD\r\n\n\r```\r\ncode\r\n```\r';
    // One character at a time, so a piece starts with the "\n" of every "\r\n"; then in pairs.
    for (const step of [1, 2, 3]) {
      const lf = new GrowingLF();
      for (let n = 0; n <= text.length; n += step) expect(lf.update(text.slice(0, n)), `${step}, ${n}`).toBe(withLF(text.slice(0, n)));
      expect(lf.update(text)).toBe(withLF(text));
    }
  });

  it('starts over on a text that does not extend the last one', () => {
    const lf = new GrowingLF();
    lf.update('one\r');
    expect(lf.update('\ntwo')).toBe('\ntwo');
    expect(lf.update('\ntwo\r\nthree')).toBe('\ntwo\nthree');
    expect(lf.update('')).toBe('');
    expect(lf.update('x\ry')).toBe('x\ny');
  });
});
