export const DEFAULT_ERROR_FALLBACK = "We couldn't generate an answer. Please try again.";

const MAX_SHOWN_LENGTH = 220;

// Beginnings of the service's and the program's own messages; these are always shown as they are.
export const USER_FACING_PREFIXES = [
  'quorvane',
  'please sign in',
  'the ai ',
  "we couldn't",
  'that was too much',
  'listening is',
  'transcription ',
];

// Texts that give away the upstream AI provider or the routing in front of it.
export const PROVIDER_LEAK_PATTERN =
  /openrouter|provider returned|upstream|agentic harness|\/[a-z0-9-]+:free|google ai studio|cohere:|anthropic\/|rate-limited upstream/i;

export function sanitizeError(message: string, fallback: string = DEFAULT_ERROR_FALLBACK): string {
  const text = message.trim();
  if (!text) return fallback;
  const lower = text.toLowerCase();
  if (USER_FACING_PREFIXES.some((prefix) => lower.startsWith(prefix))) return text;
  if (PROVIDER_LEAK_PATTERN.test(text) || text.length > MAX_SHOWN_LENGTH) return fallback;
  return text;
}
