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
    {
      // Without "## " headings the view's Markdown gets the answer as it came.
      name: '"\\r\\n" line ends, a "\\r\\n" split across two pieces',
      before: `${DONE.replace(/## \w+\n/g, '')}Some prose`.replace(/\n/g, '\r\n'),
      pieces: ['\r', '\n and more'],
      parses: ['Some prose\n', 'Some prose\n and more'],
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

  // Without "## " headings the answer is one Markdown body, which gets the answer as it came.
  it.each([
    ['"\\n"', '"## "', '\n', '## '],
    ['"\\r\\n"', '"## "', '\r\n', '## '],
    ['"\\r"', '"## "', '\r', '## '],
    ['"\\r\\n"', '"### "', '\r\n', '### '],
    ['"\\r"', '"### "', '\r', '### '],
  ])('shows for every cut of a long answer with %s line ends and %s headings what rendering that text from nothing shows', (_eolName, _headingName, eol, heading) => {
    const withLF = `${LONG}\n\n## Thoughts\nA follow-up, joined as the chat joins one.\n\n\`\`\`python\nprint(1)\n\`\`\``;
    const answer = withLF.replace(/^## /gm, heading).replace(/\n/g, eol);
    // Cuts every few dozen characters, and at each place where a block or section starts or ends,
    // there also between the two characters of a "\r\n".
    const cuts = new Set<number>();
    for (let n = 1; n < answer.length; n += 89) cuts.add(n);
    for (const m of answer.matchAll(new RegExp(`\`\`\`|${eol}${heading}|${eol}${eol}`, 'g'))) {
      [m.index, m.index + 1, m.index + m[0].length].forEach((n) => cuts.add(n));
    }
    cuts.add(answer.length);
    const fresh = (text: string) => {
      const view = render(<AnswerView content={text} />, { container: document.createElement('div') });
      const html = view.container.innerHTML;
      view.unmount();
      return html;
    };
    const streamed = render(<AnswerView content="" />);
    for (const n of [...cuts].sort((a, b) => a - b)) {
      const prefix = answer.slice(0, n);
      streamed.rerender(<AnswerView content={prefix} />);
      const where = `cut at ${n}: ${JSON.stringify(answer.slice(n - 40, n))}`;
      expect(streamed.container.innerHTML, where).toBe(fresh(prefix));
      // And what the same answer with "\n" line ends shows, cut at the same place.
      if (eol !== '\n') expect(streamed.container.innerHTML, where).toBe(fresh(prefix.replace(/\r\n?/g, '\n')));
    }
    expect(streamed.container.querySelectorAll('code.hljs')).toHaveLength(6);
  }, 60_000);

  it('shows a heading and paragraphs split by lone "\\r" once, fed a character at a time', () => {
    const duplicateKeys = vi.spyOn(console, 'error').mockImplementation(() => {});
    const answer = '# A\r\rB\r\rC\r\rD';
    const { container, rerender } = render(<AnswerView content="" />);
    for (let n = 1; n <= answer.length; n++) rerender(<AnswerView content={answer.slice(0, n)} />);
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
  it.each([
    ['"\\n"', '\n'],
    ['"\\r\\n"', '\r\n'],
    ['"\\r"', '\r'],
  ])('shows for every prefix with %s line ends what rendering the text with "\\n" shows', (_name, eol) => {
    const withLF = '## Question\nReverse a list.\n\n## Example\n```python\nf([1, 2])\n# not a heading\n```\n\n### Constraints\nn <= 10^5';
    const question = withLF.replace(/\n/g, eol);
    const streamed = render(<QuestionView raw="" />);
    for (let n = 1; n <= question.length; n++) {
      const prefix = question.slice(0, n);
      streamed.rerender(<QuestionView raw={prefix} />);
      for (const text of new Set([prefix, prefix.replace(/\r\n?/g, '\n')])) {
        const fresh = render(<QuestionView raw={text} />, { container: document.createElement('div') });
        expect(streamed.container.innerHTML, `${n}: ${JSON.stringify(text)}`).toBe(fresh.container.innerHTML);
        fresh.unmount();
      }
    }
    expect(streamed.container.innerHTML).not.toContain('\r');
  });
});
