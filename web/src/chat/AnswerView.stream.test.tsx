// @vitest-environment jsdom
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { cleanup, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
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

  it('shows for every cut of a long answer what rendering that text from nothing shows', () => {
    // Cuts every few dozen characters, and at each place where a block or section starts or ends.
    const answer = `${LONG}\n\n## Thoughts\nA follow-up, joined as the chat joins one.\n\n\`\`\`python\nprint(1)\n\`\`\``;
    const cuts = new Set<number>();
    for (let n = 1; n < answer.length; n += 89) cuts.add(n);
    for (const m of answer.matchAll(/```|\n## |\n\n/g)) [m.index, m.index + 1, m.index + m[0].length].forEach((n) => cuts.add(n));
    cuts.add(answer.length);
    const streamed = render(<AnswerView content="" />);
    for (const n of [...cuts].sort((a, b) => a - b)) {
      const prefix = answer.slice(0, n);
      streamed.rerender(<AnswerView content={prefix} />);
      const fresh = render(<AnswerView content={prefix} />, { container: document.createElement('div') });
      expect(streamed.container.innerHTML, `cut at ${n}: ${JSON.stringify(prefix.slice(-40))}`).toBe(
        fresh.container.innerHTML,
      );
      fresh.unmount();
    }
    expect(streamed.container.querySelectorAll('code.hljs')).toHaveLength(6);
  }, 60_000);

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
