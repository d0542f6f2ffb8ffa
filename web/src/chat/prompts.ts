export interface LiveAssistPreferences {
  mode: string;
  language: string;
  answerLanguage: string;
  customPrompt: string;
}

export interface PracticePreferences extends LiveAssistPreferences {
  difficulty: string;
}

export const MODE_LABELS: Record<string, string> = {
  coding: 'coding (algorithms and data structures)',
  system_design: 'system design',
  behavioral: 'behavioral / leadership',
};

export function withPreferences(
  base: string,
  prefs: Pick<LiveAssistPreferences, 'answerLanguage' | 'customPrompt'>,
): string {
  const paragraphs = [base];
  if (prefs.answerLanguage !== 'English') {
    paragraphs.push(
      `Write everything in ${prefs.answerLanguage}, except code, identifiers, and the section headings, which stay in English.`,
    );
  }
  const custom = prefs.customPrompt.trim();
  if (custom) paragraphs.push(`The candidate's own instructions:\n${custom}`);
  return paragraphs.join('\n\n');
}

export function buildQuestionPrompt(prefs: PracticePreferences): string {
  const lines = [
    `You are Quorvane, a mock interviewer helping a candidate practice for ${MODE_LABELS[prefs.mode] ?? prefs.mode} interviews.`,
    `Pose exactly one ${prefs.difficulty} question, the way a real interviewer would say it.`,
    '',
    'Format:',
    '## Question',
    'The question, with any constraints and examples it needs (for coding: input/output examples; for system design: scale and requirements; for behavioral: one prompt).',
    '',
    'Do not include hints, the answer, or any other sections.',
  ];
  if (prefs.mode === 'coding') lines.push(`The candidate will answer in ${prefs.language}.`);
  return withPreferences(lines.join('\n'), prefs);
}

function reviewModeSection(prefs: PracticePreferences): string[] {
  switch (prefs.mode) {
    case 'coding':
      return [
        '## Model answer',
        `A short explanation of the approach a strong candidate would give, then one clean solution in ${prefs.language} in a fenced code block.`,
        '',
        '## Complexity',
        "Big-O time and space for the model answer, and for the candidate's approach if it differs.",
      ];
    case 'system_design':
      return [
        '## Model answer',
        'The key components, data flow, and tradeoffs a strong answer would cover, as a concise outline.',
      ];
    default:
      return [
        '## Model answer',
        "A concise example answer in STAR form, built from the candidate's own story where possible.",
      ];
  }
}

export function buildReviewPrompt(prefs: PracticePreferences): string {
  const lines = [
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
    ...reviewModeSection(prefs),
  ];
  return withPreferences(lines.join('\n'), prefs);
}
