import { afterEach, expect, it, vi } from 'vitest';
import { logFailure } from './log-failure';

afterEach(() => {
  vi.restoreAllMocks();
});

it.each([
  ['a host error text', 'window not found', 'island_expand failed: window not found'],
  ['an Error', new Error('denied'), 'island_expand failed: denied'],
  ['an empty rejection', '', 'island_expand failed: no reason given'],
  ['nothing at all', undefined, 'island_expand failed: no reason given'],
])('logs %s once with what failed', async (_name, reason, line) => {
  const error = vi.spyOn(console, 'error').mockImplementation(() => {});
  await Promise.reject(reason).catch(logFailure('island_expand'));
  expect(error.mock.calls).toEqual([[line]]);
});
