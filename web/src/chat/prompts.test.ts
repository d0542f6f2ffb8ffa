import { describe, expect, it } from 'vitest';
import { buildQuestionPrompt, buildReviewPrompt, type PracticePreferences } from './prompts';

const prefs = (over: Partial<PracticePreferences> = {}): PracticePreferences => ({
  mode: 'coding', language: 'cpp', difficulty: 'medium', answerLanguage: 'English', customPrompt: '', ...over,
});

const QUESTION_BEHAVIORAL = [
  'You are Quorvane, a mock interviewer helping a candidate practice for behavioral / leadership interviews.',
  'Pose exactly one medium question, the way a real interviewer would say it.',
  '',
  'Format:',
  '## Question',
  'The question, with any constraints and examples it needs (for coding: input/output examples; for system design: scale and requirements; for behavioral: one prompt).',
  '',
  'Do not include hints, the answer, or any other sections.',
].join('\n');

const LANGUAGE_ES = 'Write everything in Spanish, except code, identifiers, and the section headings, which stay in English.';

describe('buildQuestionPrompt', () => {
  it.each([
    ['behavioral, English, no custom prompt', prefs({ mode: 'behavioral' }), QUESTION_BEHAVIORAL],
    [
      'coding adds the language line directly under the last row',
      prefs(),
      QUESTION_BEHAVIORAL.replace('behavioral / leadership', 'coding (algorithms and data structures)') +
        '\nThe candidate will answer in cpp.',
    ],
    ['system design label, hard', prefs({ mode: 'system_design', difficulty: 'hard' }),
      QUESTION_BEHAVIORAL.replace('behavioral / leadership', 'system design').replace('one medium', 'one hard')],
    ['Spanish', prefs({ mode: 'behavioral', answerLanguage: 'Spanish' }), `${QUESTION_BEHAVIORAL}\n\n${LANGUAGE_ES}`],
    ['lower-case english still adds the paragraph', prefs({ mode: 'behavioral', answerLanguage: 'english' }),
      `${QUESTION_BEHAVIORAL}\n\n${LANGUAGE_ES.replace('Spanish', 'english')}`],
    ['custom prompt trimmed', prefs({ mode: 'behavioral', customPrompt: '  Be brief.\n ' }),
      `${QUESTION_BEHAVIORAL}\n\nThe candidate's own instructions:\nBe brief.`],
    ['blank custom prompt adds nothing', prefs({ mode: 'behavioral', customPrompt: ' \n ' }), QUESTION_BEHAVIORAL],
    ['language paragraph before instructions', prefs({ mode: 'behavioral', answerLanguage: 'Spanish', customPrompt: 'x' }),
      `${QUESTION_BEHAVIORAL}\n\n${LANGUAGE_ES}\n\nThe candidate's own instructions:\nx`],
  ])('%s', (_name, p, expected) => {
    expect(buildQuestionPrompt(p)).toBe(expected);
  });
});

const REVIEW_HEAD = [
  "You are Quorvane, an interview coach reviewing a candidate's practice answer.",
  'Spoken answers are automatically transcribed and may contain transcription errors; judge the substance, not the transcription.',
  'Be specific, honest, and encouraging. Quote or reference what the candidate actually said.',
  '',
  'Format your review exactly with these sections:',
  '## Score',
  'An overall score out of 10 and a one-sentence verdict.',
  '',
  '## What went well',
  '2–4 bullet points.',
  '',
  '## What to improve',
  '2–4 concrete, actionable bullet points (correctness, communication, structure, edge cases).',
  '',
  '',
].join('\n');

describe('buildReviewPrompt', () => {
  it.each([
    ['coding', prefs({ language: 'rust' }),
      REVIEW_HEAD + '## Model answer\nA short explanation of the approach a strong candidate would give, then one clean solution in rust in a fenced code block.\n\n## Complexity\nBig-O time and space for the model answer, and for the candidate\'s approach if it differs.'],
    ['system design', prefs({ mode: 'system_design' }),
      REVIEW_HEAD + '## Model answer\nThe key components, data flow, and tradeoffs a strong answer would cover, as a concise outline.'],
    ['behavioral, German', prefs({ mode: 'behavioral', answerLanguage: 'German' }),
      REVIEW_HEAD + "## Model answer\nA concise example answer in STAR form, built from the candidate's own story where possible.\n\n" +
        LANGUAGE_ES.replace('Spanish', 'German')],
  ])('%s', (_name, p, expected) => {
    expect(buildReviewPrompt(p)).toBe(expected);
  });
});
