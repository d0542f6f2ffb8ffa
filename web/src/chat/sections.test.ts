import { describe, expect, it } from 'vitest';
import { splitAnswerSections, splitCodeBlocks, splitQuestionSections } from './sections';

describe('splitAnswerSections', () => {
  it.each([
    ['empty text', '  \n ', []],
    [
      'text, thoughts and code',
      'Intro line\n## Thoughts\nSay this\n## Code\n```python\nx = 1\n```',
      [
        { kind: 'default', title: null, displayTitle: null, body: 'Intro line' },
        { kind: 'thoughts', title: 'Thoughts', displayTitle: 'Thoughts (Say to interviewer)', body: 'Say this' },
        { kind: 'code', title: 'Code', displayTitle: 'Code', body: '```python\nx = 1\n```' },
      ],
    ],
    [
      'kinds from heading words',
      '## THOUGHTS first\na\n## Code Review\nb\n## Time and Space Complexity\nc\n## Empty',
      [
        { kind: 'thoughts', title: 'THOUGHTS first', displayTitle: 'Thoughts (Say to interviewer)', body: 'a' },
        { kind: 'default', title: 'Code Review', displayTitle: 'Code Review', body: 'b' },
        { kind: 'complexity', title: 'Time and Space Complexity', displayTitle: 'Time and Space Complexity', body: 'c' },
        { kind: 'default', title: 'Empty', displayTitle: 'Empty', body: '' },
      ],
    ],
    [
      '"###" and "##" without a blank do not cut',
      'a\n### Sub\n##x',
      [{ kind: 'default', title: null, displayTitle: null, body: 'a\n### Sub\n##x' }],
    ],
    [
      'a "## " line inside a fence stays in its section',
      '## Code\n```python\n## not a heading\nx = 1\n```\n## Complexity\nO(n)',
      [
        { kind: 'code', title: 'Code', displayTitle: 'Code', body: '```python\n## not a heading\nx = 1\n```' },
        { kind: 'complexity', title: 'Complexity', displayTitle: 'Complexity', body: 'O(n)' },
      ],
    ],
    [
      'an open fence (still streaming) swallows later "## " lines',
      '## Code\n```md\n## Title\ntext',
      [{ kind: 'code', title: 'Code', displayTitle: 'Code', body: '```md\n## Title\ntext' }],
    ],
    [
      'a longer fence is not closed by a shorter one',
      '## Code\n````\n```\n## inside\n````\n## Thoughts\nt',
      [
        { kind: 'code', title: 'Code', displayTitle: 'Code', body: '````\n```\n## inside\n````' },
        { kind: 'thoughts', title: 'Thoughts', displayTitle: 'Thoughts (Say to interviewer)', body: 't' },
      ],
    ],
  ])('%s', (_name, text, expected) => {
    expect(splitAnswerSections(text)).toEqual(expected);
  });
});

describe('splitCodeBlocks', () => {
  it.each([
    ['text only', ' hello ', [{ type: 'text', content: 'hello' }]],
    [
      'text, code, text',
      'Example:\n```python\nprint(1)\n```\nDone',
      [
        { type: 'text', content: 'Example:' },
        { type: 'code', lang: 'python', content: 'print(1)' },
        { type: 'text', content: 'Done' },
      ],
    ],
    ['untagged, unterminated fence', '```\nabc\ndef', [{ type: 'code', lang: '', content: 'abc\ndef' }]],
    ['tag with symbols', '```c++\nint x;\n```', [{ type: 'code', lang: 'c++', content: 'int x;' }]],
  ])('%s', (_name, text, expected) => {
    expect(splitCodeBlocks(text)).toEqual(expected);
  });
});

describe('splitQuestionSections', () => {
  it.each([
    [
      'question heading with paragraph and example',
      '## Question\nReverse a list.\n```python\nf([1,2])\n```',
      [{ title: 'Question', blocks: [{ type: 'text', content: 'Reverse a list.' }, { type: 'code', lang: 'python', content: 'f([1,2])' }] }],
    ],
    [
      'text before the first heading is an untitled section',
      'Hi there\n# Part A\nx',
      [
        { title: '', blocks: [{ type: 'text', content: 'Hi there' }] },
        { title: 'Part A', blocks: [{ type: 'text', content: 'x' }] },
      ],
    ],
    ['level four stays in the text', '## Q\n#### small\nbody', [{ title: 'Q', blocks: [{ type: 'text', content: '#### small\nbody' }] }]],
    [
      'a "# " comment inside a fenced example is code',
      '## Q\n```python\n# comment\nx = 1\n```',
      [{ title: 'Q', blocks: [{ type: 'code', lang: 'python', content: '# comment\nx = 1' }] }],
    ],
    ['heading without body', '## Q', [{ title: 'Q', blocks: [] }]],
  ])('%s', (_name, text, expected) => {
    expect(splitQuestionSections(text)).toEqual(expected);
  });
});

describe('line ends', () => {
  // A closing fence line must be seen as one, or every later heading would count as code.
  const answer = 'Intro\n## Code\n````\n```\n## inside\n````\n\n## Thoughts\nt\n##\nu';
  const question = 'Hi\n## Question\nReverse it.\n```python\n# comment\nx = 1\n```\n### Notes\nn';
  it.each([
    ['"\\r\\n"', '\r\n'],
    ['a lone "\\r"', '\r'],
    ['mixed', '\r\n', '\r'],
  ])('cuts at %s as at "\\n"', (_name, ...eols) => {
    // Each "\n" in turn becomes the next of `eols`.
    let i = 0;
    const withEnds = (text: string) => text.replace(/\n/g, () => eols[i++ % eols.length]);
    expect(splitAnswerSections(withEnds(answer))).toEqual(splitAnswerSections(answer));
    expect(splitAnswerSections(answer).map((s) => s.title)).toEqual([null, 'Code', 'Thoughts', null]);
    expect(splitQuestionSections(withEnds(question))).toEqual(splitQuestionSections(question));
    expect(splitQuestionSections(question).map((s) => s.title)).toEqual(['', 'Question', 'Notes']);
  });
});
