import Anthropic from '@anthropic-ai/sdk';
import { errorText, serviceUrl, sessionHeaders } from '../lib/account';
import { cutPrompt } from '../lib/custom-prompt';
import type { LiveAssistPreferences } from './prompts';
import { sanitizeError } from './sanitizeError';

export type AssistantKind = 'explain' | 'follow_up' | 'question' | 'review';

export interface ImageItem {
  dataBase64: string;
  mime?: string;
}

export interface AssistantRequest {
  kind: AssistantKind;
  mode: string;
  system?: string;
  liveAssist?: LiveAssistPreferences;
  userMessage: string;
  images?: ImageItem[];
  onDelta: (text: string) => void;
}

export const MODEL = 'claude-haiku-4-5';
// The service relays with its own credentials and knows the user by the session header alone.
export const PLACEHOLDER_API_KEY = 'placeholder-token-for-relays';
export const REFUSAL_TEXT = 'The model declined to answer this request.';
export const STALLED_TEXT = 'The answer stopped arriving. Please try again.';
/**
 * Longest wait, once the reply has started, for the next piece of text, the first one included.
 * The client's own limit is ten minutes for the reply to start and none at all once it streams, so
 * a stream that keeps the connection alive with pings but sends no text would hold the one answer
 * turn for that long. Before the reply starts (the upload, a busy provider, a retry after the wait
 * the service asked for) the client's limit stands.
 */
export const STALL_LIMIT_MS = 60_000;
const ACCEPTED_MEDIA = ['image/png', 'image/jpeg', 'image/gif', 'image/webp'] as const;
type MediaType = (typeof ACCEPTED_MEDIA)[number];

/** The error a failed request ends with: a message ready to show, and the HTTP status when there was one. */
export class AssistantError extends Error {
  readonly status: number | undefined;
  constructor(message: string, status: number | undefined) {
    super(message);
    this.name = 'AssistantError';
    this.status = status;
  }
}

// Header values travel as Latin-1 bytes without line breaks; anything else would make the request
// fail in the page before it is sent, so such a prompt goes percent-encoded and says so.
const HEADER_SAFE = /^[\x20-\x7e\t]*$/;

export function liveAssistHeaders(prefs: LiveAssistPreferences): Record<string, string> {
  const headers: Record<string, string> = {
    'x-quorvane-mode': prefs.mode,
    'x-quorvane-language': prefs.language,
    'x-quorvane-answer-language': prefs.answerLanguage,
  };
  const custom = cutPrompt(prefs.customPrompt.trim());
  if (custom) {
    if (HEADER_SAFE.test(custom)) {
      headers['x-quorvane-custom-prompt'] = custom;
    } else {
      headers['x-quorvane-custom-prompt'] = encodeURIComponent(custom);
      headers['x-quorvane-custom-prompt-encoding'] = 'percent';
    }
  }
  return headers;
}

export function requestHeaders(req: Pick<AssistantRequest, 'kind' | 'mode' | 'liveAssist'>): Record<string, string> {
  const headers: Record<string, string> = { ...sessionHeaders(), 'x-quorvane-kind': req.kind };
  if (req.kind === 'explain' || req.kind === 'follow_up') {
    if (req.liveAssist) Object.assign(headers, liveAssistHeaders(req.liveAssist));
  } else if (req.mode) {
    headers['x-quorvane-mode'] = req.mode;
  }
  return headers;
}

function mediaType(mime: string | undefined): MediaType {
  return (ACCEPTED_MEDIA as readonly string[]).includes(mime ?? '') ? (mime as MediaType) : 'image/png';
}

export function messageContent(req: Pick<AssistantRequest, 'userMessage' | 'images'>) {
  return [
    ...(req.images ?? []).map((image) => ({
      type: 'image' as const,
      source: { type: 'base64' as const, media_type: mediaType(image.mime), data: image.dataBase64 },
    })),
    { type: 'text' as const, text: req.userMessage },
  ];
}

export function maxTokens(kind: AssistantKind): number {
  return kind === 'explain' || kind === 'follow_up' ? 8192 : 16000;
}

export async function streamAnswer(req: AssistantRequest): Promise<string> {
  // A client per call: the session and preferences are read afresh and nothing outlives the request.
  const client = new Anthropic({
    apiKey: PLACEHOLDER_API_KEY,
    baseURL: serviceUrl(),
    dangerouslyAllowBrowser: true,
    maxRetries: 1,
    defaultHeaders: requestHeaders(req),
  });
  let stalled = false;
  let stallTimer: ReturnType<typeof setTimeout> | undefined;
  try {
    const stream = client.beta.messages.stream(
      {
        model: MODEL,
        max_tokens: maxTokens(req.kind),
        ...(req.system ? { system: req.system } : {}),
        messages: [{ role: 'user', content: messageContent(req) }],
      },
      // This version of the client no longer marks its beta calls in the address; the service expects it.
      { query: { beta: 'true' } },
    );
    const armStallTimer = () => {
      clearTimeout(stallTimer);
      stallTimer = setTimeout(() => {
        stalled = true;
        stream.abort();
      }, STALL_LIMIT_MS);
    };
    stream.on('connect', armStallTimer);
    stream.on('text', (delta) => {
      armStallTimer();
      req.onDelta(delta);
    });
    const final = await stream.finalMessage();
    if (final.stop_reason === 'refusal') throw new Error(REFUSAL_TEXT);
    return final.content.map((block) => (block.type === 'text' ? block.text : '')).join('');
  } catch (err) {
    if (stalled) throw new AssistantError(STALLED_TEXT, undefined);
    if (err instanceof Anthropic.APIError) {
      const message = sanitizeError(errorText(err.error, err.message));
      throw new AssistantError(message, err.status ?? undefined);
    }
    throw err;
  } finally {
    clearTimeout(stallTimer);
  }
}
