import { splitLines } from './lineEnds';

export type SectionKind = 'thoughts' | 'code' | 'complexity' | 'default';

export interface AnswerSection {
  kind: SectionKind;
  title: string | null;
  displayTitle: string | null;
  body: string;
}

export type Block = { type: 'text'; content: string } | { type: 'code'; lang: string; content: string };

export interface QuestionSection {
  title: string;
  blocks: Block[];
}

// An unterminated fence runs to the end of the text, so a block that is still streaming shows as code.
export const FENCED_CODE_PATTERN = /```([A-Za-z0-9_+#-]*)\n?([\s\S]*?)(?:```|$)/g;

const FENCE_LINE = /^ {0,3}(`{3,}|~{3,})/;
const CLOSING_FENCE = /^ {0,3}(`{3,}|~{3,})[ \t]*$/;

// Cuts the lines into pieces before every line that `isHeading` accepts, except inside fenced code:
// a "## " or "# " line in a code example is code, not a heading.
function cutOutsideFences(lines: string[], isHeading: (line: string, index: number) => boolean): string[][] {
  const pieces: string[][] = [[]];
  let fence: string | null = null;
  lines.forEach((line, index) => {
    const marker = FENCE_LINE.exec(line)?.[1];
    if (fence === null) {
      if (isHeading(line, index) && pieces[pieces.length - 1].length > 0) pieces.push([]);
      if (marker) fence = marker;
    } else if (marker && marker[0] === fence[0] && marker.length >= fence.length && CLOSING_FENCE.test(line)) {
      fence = null;
    }
    pieces[pieces.length - 1].push(line);
  });
  return pieces;
}

export function sectionKind(title: string): SectionKind {
  const t = title.trim().toLowerCase();
  if (t.startsWith('thoughts')) return 'thoughts';
  if (t === 'code') return 'code';
  if (t.includes('complexity')) return 'complexity';
  return 'default';
}

export function sectionDisplayTitle(title: string, kind: SectionKind): string {
  if (kind === 'thoughts') return 'Thoughts (Say to interviewer)';
  if (kind === 'code') return 'Code';
  return title.trim();
}

const ANSWER_HEADING = /^##[ \t]+(\S[^\n]*)/;

export function splitAnswerSections(text: string): AnswerSection[] {
  const trimmed = text.trim();
  if (!trimmed) return [];
  const lines = splitLines(trimmed);
  // A heading line is "##" and white space; "##" alone counts when a line follows, as the break does.
  const isHeading = (line: string, index: number) =>
    index > 0 && line.startsWith('##') && (/^\s/.test(line.slice(2)) || (line.length === 2 && index < lines.length - 1));
  return cutOutsideFences(lines, isHeading).map((pieceLines) => {
    const piece = pieceLines.join('\n');
    const heading = ANSWER_HEADING.exec(piece);
    if (!heading) return { kind: 'default', title: null, displayTitle: null, body: piece.trim() };
    const title = heading[1].trim();
    const kind = sectionKind(title);
    const newline = piece.indexOf('\n');
    return {
      kind,
      title,
      displayTitle: sectionDisplayTitle(title, kind),
      body: newline < 0 ? '' : piece.slice(newline + 1).trim(),
    };
  });
}

export function splitCodeBlocks(text: string): Block[] {
  const blocks: Block[] = [];
  let last = 0;
  const pushText = (s: string) => {
    const content = s.trim();
    if (content) blocks.push({ type: 'text', content });
  };
  for (const match of text.matchAll(FENCED_CODE_PATTERN)) {
    if (match[0] === '') break;
    pushText(text.slice(last, match.index));
    blocks.push({ type: 'code', lang: match[1], content: match[2].replace(/\n$/, '') });
    last = match.index + match[0].length;
  }
  pushText(text.slice(last));
  return blocks;
}

const QUESTION_HEADING = /^#{1,3}[ \t]+(\S.*)$/;

/** The question text cut at its headings (outside code), each piece with its heading line. */
export function questionSectionTexts(text: string): string[] {
  return cutOutsideFences(splitLines(text), (line) => QUESTION_HEADING.test(line)).map((lines) => lines.join('\n'));
}

/** One piece of `questionSectionTexts` as a section, or null when it holds nothing to show. */
export function questionSection(piece: string): QuestionSection | null {
  const newline = piece.indexOf('\n');
  const heading = QUESTION_HEADING.exec(newline < 0 ? piece : piece.slice(0, newline));
  if (heading) return { title: heading[1].trim(), blocks: splitCodeBlocks(newline < 0 ? '' : piece.slice(newline + 1)) };
  return piece.trim() ? { title: '', blocks: splitCodeBlocks(piece) } : null;
}

export function splitQuestionSections(text: string): QuestionSection[] {
  return questionSectionTexts(text)
    .map(questionSection)
    .filter((section): section is QuestionSection => section !== null);
}
