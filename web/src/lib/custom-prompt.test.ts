import { describe, expect, it } from 'vitest';
import { cutPrompt } from './custom-prompt';

describe('cutPrompt', () => {
  const a1500 = 'a'.repeat(1500);
  it.each([
    ['short text stays', 'hello', 'hello'],
    ['exactly the limit stays', a1500, a1500],
    ['one past the limit is cut', a1500 + 'b', a1500],
    ['a pasted long text keeps its first 1500 units', 'x'.repeat(5000), 'x'.repeat(1500)],
    ['an emoji across the limit is dropped whole', 'a'.repeat(1499) + '😀', 'a'.repeat(1499)],
    ['an emoji ending at the limit is kept', 'a'.repeat(1498) + '😀b', 'a'.repeat(1498) + '😀'],
  ])('%s', (_name, input, output) => {
    expect(cutPrompt(input)).toBe(output);
    expect(cutPrompt(input).length).toBeLessThanOrEqual(1500);
  });
});
