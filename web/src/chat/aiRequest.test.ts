import { describe, expect, it } from 'vitest';
import { authStore } from '../lib/stores';
import { liveAssistHeaders, maxTokens, messageContent, requestHeaders } from './aiRequest';

const prefs = { mode: 'coding', language: 'cpp', answerLanguage: 'English', customPrompt: '' };

describe('request headers', () => {
  it.each([
    ['explain while signed in', 'tok', { kind: 'explain', mode: 'behavioral', liveAssist: prefs },
      [['x-quorvane-session', 'tok'], ['x-quorvane-kind', 'explain'], ['x-quorvane-mode', 'coding'],
        ['x-quorvane-language', 'cpp'], ['x-quorvane-answer-language', 'English']]],
    ['follow-up with a custom prompt', null, { kind: 'follow_up', mode: 'coding', liveAssist: { ...prefs, customPrompt: '  Be brief.  ' } },
      [['x-quorvane-kind', 'follow_up'], ['x-quorvane-mode', 'coding'], ['x-quorvane-language', 'cpp'],
        ['x-quorvane-answer-language', 'English'], ['x-quorvane-custom-prompt', 'Be brief.']]],
    ['question carries only kind and mode', 'tok', { kind: 'question', mode: 'system_design' },
      [['x-quorvane-session', 'tok'], ['x-quorvane-kind', 'question'], ['x-quorvane-mode', 'system_design']]],
    ['review without a mode', null, { kind: 'review', mode: '' }, [['x-quorvane-kind', 'review']]],
  ] as const)('%s', (_name, token, req, expected) => {
    authStore.setState({ token });
    expect(Object.entries(requestHeaders(req as Parameters<typeof requestHeaders>[0]))).toEqual(expected);
  });
});

describe('custom prompt header', () => {
  it.each([
    ['blank', '  \n ', undefined, undefined],
    ['plain ASCII', ' Use Go. ', 'Use Go.', undefined],
    ['cut to 1,500 characters', 'a'.repeat(2000), 'a'.repeat(1500), undefined],
    ['line break', 'one\ntwo', 'one%0Atwo', 'percent'],
    ['non-Latin-1', 'Отвечай кратко', encodeURIComponent('Отвечай кратко'), 'percent'],
    ['Latin-1 accents', 'Réponds', 'R%C3%A9ponds', 'percent'],
    ['cut through a surrogate pair', 'a'.repeat(1499) + '😀', 'a'.repeat(1499), undefined],
    // 1,500 CJK characters encode to 13,500 bytes, all of which are sent.
    ['long non-Latin prompt sent whole', '字'.repeat(1600), encodeURIComponent('字').repeat(1500), 'percent'],
  ])('%s', (_name, customPrompt, value, encoding) => {
    const h = liveAssistHeaders({ ...prefs, customPrompt });
    expect(h['x-quorvane-custom-prompt']).toBe(value);
    expect(h['x-quorvane-custom-prompt-encoding']).toBe(encoding);
  });
});

describe('request body', () => {
  it('puts images first, in order, with accepted media types only', () => {
    const content = messageContent({
      userMessage: 'Solve it',
      images: [
        { dataBase64: 'A', mime: 'image/jpeg' },
        { dataBase64: 'B', mime: 'image/bmp' },
        { dataBase64: 'C', mime: '' },
        { dataBase64: 'D', mime: 'image/webp' },
        { dataBase64: 'E' },
      ],
    });
    expect(content.map((b) => (b.type === 'image' ? `${b.source.media_type}:${b.source.data}` : b.text))).toEqual([
      'image/jpeg:A', 'image/png:B', 'image/png:C', 'image/webp:D', 'image/png:E', 'Solve it',
    ]);
    expect(messageContent({ userMessage: 'x' })).toEqual([{ type: 'text', text: 'x' }]);
  });

  it.each([
    ['explain', 8192], ['follow_up', 8192], ['question', 16000], ['review', 16000],
  ] as const)('max_tokens for %s is %i', (kind, n) => {
    expect(maxTokens(kind)).toBe(n);
  });
});
