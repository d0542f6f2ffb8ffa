// @vitest-environment jsdom
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { cleanup, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { lineEndsToLF } from './aiRequest';
import { AnswerView } from './AnswerView';
import { QuestionView } from './QuestionView';

// Every text the Markdown parser is given.
const parsed = vi.hoisted(() => [] as string[]);
vi.mock('mdast-util-from-markdown', async (importOriginal) => {
  const real = await importOriginal<typeof import('mdast-util-from-markdown')>();
  return {
    ...real,
    fromMarkdown: ((value: string, ...rest: never[]) => {
      parsed.push(String(value));
      return (real.fromMarkdown as (...args: unknown[]) => unknown)(value, ...rest);
    }) as typeof real.fromMarkdown,
  };
});

afterEach(cleanup);
beforeEach(() => {
  parsed.length = 0;
});

const LONG = readFileSync(resolve(__dirname, '../../../tests/fixtures/long_answer.md'), 'utf8');

// An answer with many complete blocks: a list, then paragraphs and closed code blocks.
const DONE =
  '## Thoughts\n- one\n- two\n\n## Code\nFirst paragraph.\n\n```python\nx = 1\n```\n\n' +
  'Second paragraph with **bold**.\n\n```python\ny = 2\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n';

describe('AnswerView while an answer streams', () => {
  it.each([
    { name: 'plain text', before: `${DONE}Some prose`, pieces: [' and more'], parses: ['Some prose and more'] },
    {
      name: 'inside an open fence',
      before: `${DONE}\`\`\`python\ndef f():\n`,
      pieces: ['    return 1'],
      parses: ['```python\ndef f():\n    return 1'],
    },
    {
      name: 'the piece that closes a fence',
      before: `${DONE}\`\`\`python\nz = 3\n\`\``,
      pieces: ['`'],
      parses: ['```python\nz = 3\n```'],
    },
    {
      name: 'a new "## " heading',
      before: `${DONE}Last words.`,
      pieces: ['\n\n## Complexity\nO(n)'],
      parses: ['O(n)'],
    },
    {
      name: 'a heading split across two pieces',
      before: `${DONE}Last words.\n\n#`,
      pieces: ['# Complexity\n', 'O(n)'],
      parses: ['Last words.', 'O(n)'],
    },
    {
      name: 'a follow-up joined with "\\n\\n"',
      before: `${DONE}Last words.`,
      pieces: ['\n\n', '## Thoughts\nThe follow-up'],
      parses: ['The follow-up'],
    },
  ])('parses only the open block: $name', ({ before, pieces, parses }) => {
    let text = before;
    const { rerender } = render(<AnswerView content={text} />);
    parsed.length = 0;
    for (const piece of pieces) {
      text += piece;
      rerender(<AnswerView content={text} />);
    }
    expect(parsed).toEqual(parses);
  });

  it.each([
    ['"\\n"', '\n'],
    ['"\\r\\n"', '\r\n'],
    ['"\\r"', '\r'],
  ])('shows for every cut of a long answer with %s line ends what rendering that text from nothing shows', (_name, eol) => {
    const withLF = `${LONG}\n\n## Thoughts\nA follow-up, joined as the chat joins one.\n\n\`\`\`python\nprint(1)\n\`\`\``;
    const answer = withLF.replace(/\n/g, eol);
    // Cuts every few dozen characters, and at each place where a block or section starts or ends,
    // there also between the two characters of a "\r\n".
    const cuts = new Set<number>();
    for (let n = 1; n < answer.length; n += 89) cuts.add(n);
    for (const m of answer.matchAll(new RegExp(`\`\`\`|${eol}## |${eol}${eol}`, 'g'))) {
      [m.index, m.index + 1, m.index + m[0].length].forEach((n) => cuts.add(n));
    }
    cuts.add(answer.length);
    // The pieces reach the view as the chat hands them on: through the request's line-end rule.
    const toLF = lineEndsToLF();
    let shown = '';
    let last = 0;
    const streamed = render(<AnswerView content="" />);
    for (const n of [...cuts].sort((a, b) => a - b)) {
      shown += toLF(answer.slice(last, n));
      last = n;
      streamed.rerender(<AnswerView content={shown} />);
      const fresh = render(<AnswerView content={shown} />, { container: document.createElement('div') });
      expect(streamed.container.innerHTML, `cut at ${n}: ${JSON.stringify(answer.slice(n - 40, n))}`).toBe(
        fresh.container.innerHTML,
      );
      fresh.unmount();
    }
    expect(shown).toBe(withLF);
    expect(streamed.container.querySelectorAll('code.hljs')).toHaveLength(6);
  }, 60_000);

  it('shows a heading and paragraphs split by lone "\\r" once, fed a character at a time', () => {
    const duplicateKeys = vi.spyOn(console, 'error').mockImplementation(() => {});
    const answer = '# A\r\rB\r\rC\r\rD';
    const toLF = lineEndsToLF();
    let shown = '';
    const { container, rerender } = render(<AnswerView content="" />);
    for (const ch of answer) {
      shown += toLF(ch);
      rerender(<AnswerView content={shown} />);
    }
    expect([...container.querySelectorAll('h1')].map((h) => h.textContent)).toEqual(['A']);
    expect([...container.querySelectorAll('p')].map((p) => p.textContent)).toEqual(['B', 'C', 'D']);
    expect(duplicateKeys).not.toHaveBeenCalled();
    duplicateKeys.mockRestore();
  });

  it('renders a text with a link definition whole, so references before it resolve', () => {
    const text = 'See [the docs][d].\n\nMore text.\n\n[d]: https://example.com/docs';
    const { container, rerender } = render(<AnswerView content={text.slice(0, 30)} />);
    rerender(<AnswerView content={text} />);
    expect(container.querySelector('a')!.getAttribute('href')).toBe('https://example.com/docs');
  });
});

describe('QuestionView while a question streams', () => {
  it('shows for every prefix what rendering that text from nothing shows', () => {
    const question = '## Question\nReverse a list.\n\n## Example\n```python\nf([1, 2])\n# not a heading\n```\n\n### Constraints\nn <= 10^5';
    const streamed = render(<QuestionView raw="" />);
    for (let n = 1; n <= question.length; n++) {
      streamed.rerender(<QuestionView raw={question.slice(0, n)} />);
      const fresh = render(<QuestionView raw={question.slice(0, n)} />, { container: document.createElement('div') });
      expect(streamed.container.innerHTML).toBe(fresh.container.innerHTML);
      fresh.unmount();
    }
  });
});
