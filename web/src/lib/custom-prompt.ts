// The user's additional prompt is kept, and sent, up to this many UTF-16 code units.
export const CUSTOM_PROMPT_LIMIT = 1500;

/**
 * The first 1500 code units of a prompt. A cut that would end inside a surrogate pair drops the
 * whole character rather than leaving half of it, which would not encode.
 */
export function cutPrompt(text: string): string {
  const cut = text.slice(0, CUSTOM_PROMPT_LIMIT);
  return /[\ud800-\udbff]$/.test(cut) ? cut.slice(0, -1) : cut;
}
