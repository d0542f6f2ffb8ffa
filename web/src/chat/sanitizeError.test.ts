import { describe, expect, it } from 'vitest';
import { DEFAULT_ERROR_FALLBACK as FALLBACK, sanitizeError } from './sanitizeError';

const TRANSCRIBE_FALLBACK = "We couldn't transcribe that audio. Please try again.";

describe('sanitizeError', () => {
  it.each([
    ['blanks only', '   \n ', FALLBACK],
    ['trims a plain message', '  Connection error.  ', 'Connection error.'],
    ['"the ai " prefix wins over length and pattern', 'The AI service is upstream ' + 'x'.repeat(300), null],
    ['product name prefix wins over the pattern', 'QUORVANE upstream hiccup', null],
    ['upstream without a known beginning', 'Error from upstream server', FALLBACK],
    ['free-tier model path', 'model meta-llama/llama-3-8b:free is busy', FALLBACK],
    ['provider model path', 'anthropic/claude-x overloaded', FALLBACK],
    ['provider returned', 'Provider returned error', FALLBACK],
    ['routing service name', 'OpenRouter says no', FALLBACK],
    ['cohere', 'cohere: bad request', FALLBACK],
    ['short rate-limit message passes', 'Rate limit reached, slow down.', 'Rate limit reached, slow down.'],
    ['"the ai" without the blank is no prefix', 'The AI, upstream, failed', FALLBACK],
    ['exactly 220 characters', 'a'.repeat(220), 'a'.repeat(220)],
    ['221 characters', 'a'.repeat(221), FALLBACK],
    ['sign-in message', 'Please sign in again to continue.', null],
  ])('%s', (_name, input, expected) => {
    expect(sanitizeError(input)).toBe(expected ?? input.trim());
  });

  it('uses the given fallback and is idempotent', () => {
    expect(sanitizeError('', TRANSCRIBE_FALLBACK)).toBe(TRANSCRIBE_FALLBACK);
    expect(sanitizeError(TRANSCRIBE_FALLBACK)).toBe(TRANSCRIBE_FALLBACK);
    expect(sanitizeError(sanitizeError('upstream'))).toBe(FALLBACK);
  });
});
