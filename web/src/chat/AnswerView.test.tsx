// @vitest-environment jsdom
import { cleanup, fireEvent, render } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeHost } from '../host/fakeHost';
import { AnswerView } from './AnswerView';
import { QuestionView } from './QuestionView';

afterEach(cleanup);

function view(content: string) {
  return render(<AnswerView content={content} />).container;
}

describe('AnswerView while streaming', () => {
  it('keeps the rendered elements as the answer grows', () => {
    const { container, rerender } = render(<AnswerView content={'## Thoughts\nFirst **point**'} />);
    const strong = container.querySelector('strong')!;
    rerender(<AnswerView content={'## Thoughts\nFirst **point** and more'} />);
    expect(container.querySelector('strong')).toBe(strong);
  });
});

describe('AnswerView safety', () => {
  it('shows raw HTML as literal text and creates no element from it', () => {
    const c = view('Hello <img src=x onerror="alert(1)"> <script>alert(2)</script> <b>bold</b>');
    expect(c.querySelector('img, script, b')).toBeNull();
    expect(c.textContent).toContain('<script>alert(2)</script>');
    expect(c.textContent).toContain('<b>bold</b>');
  });

  it('never renders an image element, so remote images are not fetched', () => {
    const c = view('![tracker](https://example.com/pixel.png) and ![](http://example.com/a.png)');
    expect(c.querySelector('img')).toBeNull();
    expect(c.textContent).toContain('[tracker]');
  });

  it.each([
    ['javascript: link', '[x](javascript:alert(1))', null],
    ['data: link', '[x](data:text/html,hi)', null],
    ['relative link', '[x](/chat.html)', null],
    ['web link', '[x](https://example.com/a?b=1)', 'https://example.com/a?b=1'],
    ['mail link', '[x](mailto:a@example.com)', 'mailto:a@example.com'],
  ])('%s never navigates the window', (_name, md, opened) => {
    const host = installFakeHost('chat').on('plugin:opener|open_url');
    const a = view(md).querySelector('a')!;
    expect(a.getAttribute('href') ?? '').not.toMatch(/^(javascript|data):/i);
    const click = new MouseEvent('click', { bubbles: true, cancelable: true });
    a.dispatchEvent(click);
    expect(click.defaultPrevented).toBe(true);
    expect(host.invoked('plugin:opener|open_url').map((c) => c.args.url)).toEqual(opened ? [opened] : []);
  });
});

describe('AnswerView sections and code', () => {
  it('renders one untrimmed body without sections when no "## " heading exists', () => {
    const c = view('Just text\n\n### small');
    expect(c.querySelector('section')).toBeNull();
    expect(c.querySelector('.answer-md')).not.toBeNull();
  });

  it('renders titled sections with their kinds', () => {
    const c = view('Intro\n## Thoughts\nSay it\n## Code\n```python\nx = 1\n```\n## Complexity\nO(1)\n## Empty');
    const sections = [...c.querySelectorAll('section')];
    expect(sections.map((s) => s.dataset.section)).toEqual(['default', 'thoughts', 'code', 'complexity', 'default']);
    expect(sections[1].querySelector('h2')!.textContent).toBe('Thoughts (Say to interviewer)');
    expect(sections[4].textContent).toBe('Empty');
    expect(sections[2].querySelector('code.hljs')).not.toBeNull();
    expect(sections[2].querySelector('.code-copy--always')).not.toBeNull();
  });

  it('copies highlighted code as plain text without the final line break', async () => {
    const writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    const c = view('## Code\n```python\ndef f(x):\n    return "a" + x\n```');
    fireEvent.click(c.querySelector('button[aria-label="Copy code"]')!);
    expect(writeText).toHaveBeenCalledWith('def f(x):\n    return "a" + x');
  });

  it.each([
    ['untagged fence renders as inline code', '```\nconst a = 1\n```', { hljs: false, copy: false }],
    ['unregistered language keeps the copy button', '```klingon\nconst a = "q"\n```', { hljs: false, copy: true }],
    ['open fence while streaming is code', 'Look:\n```js\nconst a = 1;', { hljs: true, copy: true }],
  ])('%s', (_name, md, want) => {
    const c = view(md);
    expect(c.querySelector('[class*="hljs-"]') !== null).toBe(want.hljs);
    expect(c.querySelector('button[aria-label="Copy code"]') !== null).toBe(want.copy);
  });
});

describe('QuestionView', () => {
  it('shows titles, text and unhighlighted code with a copy button', () => {
    const { container } = render(<QuestionView raw={'## Question\nReverse it.\n```python\nf(1)\n```'} />);
    expect(container.querySelector('h3')!.textContent).toBe('Question');
    expect(container.querySelector('pre')!.textContent).toBe('f(1)');
    expect(container.querySelector('.hljs')).toBeNull();
    expect(container.querySelector('button[aria-label="Copy code"]')).not.toBeNull();
  });
});
