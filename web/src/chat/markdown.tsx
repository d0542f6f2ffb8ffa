import { Fragment, memo, useRef, type ComponentProps, type MouseEvent, type ReactNode } from 'react';
import { jsx, jsxs } from 'react/jsx-runtime';
import type { Root as HastRoot } from 'hast';
import { toJsxRuntime } from 'hast-util-to-jsx-runtime';
import { urlAttributes } from 'html-url-attributes';
import { toHast } from 'mdast-util-to-hast';
import { defaultUrlTransform, type Components } from 'react-markdown';
import rehypeHighlight from 'rehype-highlight';
import { visit } from 'unist-util-visit';
import { VFile } from 'vfile';
import { Copy } from 'lucide-react';
import { openUrl } from '../host/bridge';
import { StreamingMarkdown, type MarkdownBlock } from './markdownBlocks';
import type { SectionKind } from './sections';

export function copyToClipboard(text: string): void {
  try {
    navigator.clipboard.writeText(text).catch((err) => console.error('copy to the clipboard failed:', err));
  } catch {
    // No clipboard here; copying is a convenience and fails quietly.
  }
}

interface HastLike {
  type: string;
  value?: string;
  properties?: { className?: unknown };
  children?: HastLike[];
}

function hastText(node: HastLike | undefined): string {
  if (!node) return '';
  if (node.type === 'text') return node.value ?? '';
  return (node.children ?? []).map(hastText).join('');
}

export function CopyButton({ text, always }: { text: string; always: boolean }) {
  return (
    <button
      type="button"
      aria-label="Copy code"
      title="Copy code"
      className={`code-copy window-no-drag ${always ? 'code-copy--always' : ''}`}
      onClick={() => copyToClipboard(text)}
    >
      <Copy size={14} aria-hidden />
    </button>
  );
}

// Links must never navigate the chat window: web addresses and mail open in the system browser,
// footnote references move within the answer, anything else is inert.
function AnswerLink({ href, children, node: _node, ...rest }: ComponentProps<'a'> & { node?: unknown }) {
  const onClick = (event: MouseEvent<HTMLAnchorElement>) => {
    if (href && href.startsWith('#')) return;
    event.preventDefault();
    if (href && /^(https?:|mailto:)/i.test(href)) openUrl(href).catch((err) => console.error(`opening ${href} failed:`, err));
  };
  return (
    <a {...rest} href={href || undefined} onClick={onClick} className="answer-md__link window-no-drag">
      {children}
    </a>
  );
}

// Images in answers are never fetched: a remote picture would tell a third party that the user is
// reading this answer. The alternative text stands in for it.
function AnswerImage({ alt }: { alt?: string }) {
  return alt ? <span className="answer-md__image-alt">[{alt}]</span> : null;
}

function classList(className: unknown): string {
  return Array.isArray(className) ? className.join(' ') : typeof className === 'string' ? className : '';
}

function answerMarkdownComponents(kind: SectionKind): Components {
  const inCode = kind === 'code';
  return {
    h2: ({ children }) => <h2 className="answer-md__inline-h2">{children}</h2>,
    h3: ({ children }) => <h3 className="answer-md__h3">{children}</h3>,
    p: ({ children }) => <p className={kind === 'complexity' ? 'answer-md__p--meta' : 'answer-md__p'}>{children}</p>,
    ul: ({ children }) => <ul className={kind === 'thoughts' ? 'answer-md__ul--thoughts' : 'answer-md__ul'}>{children}</ul>,
    ol: ({ children }) => <ol className="answer-md__ol">{children}</ol>,
    li: ({ children, node: _node, ...rest }) => <li {...rest} className={`answer-md__li ${rest.className ?? ''}`}>{children}</li>,
    strong: ({ children }) => <strong className="answer-md__strong">{children}</strong>,
    a: AnswerLink,
    img: AnswerImage,
    pre: ({ children, node }) => {
      // A fenced block with a language tag renders its own frame in `code`; one without a tag is
      // shown as inline code, kept in a plain `pre` so its line breaks survive.
      const code = (node as HastLike | undefined)?.children?.find((c) => c.type === 'element');
      return classList(code?.properties?.className) ? <>{children}</> : <pre className="answer-md__plain-pre">{children}</pre>;
    },
    code: ({ className, children, node }) => {
      if (!className) return <code className="answer-md__inline-code">{children}</code>;
      const text = hastText(node as HastLike).replace(/\n$/, '');
      return (
        <div className={inCode ? 'answer-md__code-wrap answer-md__code-wrap--code' : 'answer-md__code-wrap'}>
          <CopyButton text={text} always={inCode} />
          <pre className={inCode ? 'answer-md__pre answer-md__code-block' : 'answer-md__pre'}>
            <code className={className}>{children as ReactNode}</code>
          </pre>
        </div>
      );
    },
  };
}

// Made once per kind: fresh components on each render would be new element types to React, and
// every streamed piece would rebuild the whole answer.
const COMPONENTS: Record<SectionKind, Components> = {
  thoughts: answerMarkdownComponents('thoughts'),
  code: answerMarkdownComponents('code'),
  complexity: answerMarkdownComponents('complexity'),
  default: answerMarkdownComponents('default'),
};

// Made once: the highlighter registers its languages when it is made.
const highlight = rehypeHighlight({ detect: false }) as (tree: HastRoot, file: VFile) => void;

// What a Markdown body shows: GitHub-flavoured Markdown, fenced code highlighted when its language is
// tagged, raw HTML kept as literal text, and link addresses with an unsafe scheme emptied.
function blockToHast(block: MarkdownBlock): HastRoot {
  const file = new VFile();
  const tree = toHast(block.tree, { allowDangerousHtml: true, file }) as HastRoot;
  highlight(tree, file);
  visit(tree, (node, index, parent) => {
    if (node.type === 'raw' && parent && typeof index === 'number') {
      parent.children[index] = { type: 'text', value: node.value };
      return index;
    }
    if (node.type === 'element') {
      for (const [name, tags] of Object.entries(urlAttributes)) {
        if (Object.hasOwn(node.properties, name) && (tags === null || tags.includes(node.tagName))) {
          node.properties[name] = defaultUrlTransform(String(node.properties[name] || ''));
        }
      }
    }
    return undefined;
  });
  return tree;
}

function renderBlock(block: MarkdownBlock, kind: SectionKind): ReactNode {
  return toJsxRuntime(blockToHast(block), {
    Fragment,
    components: COMPONENTS[kind],
    ignoreInvalidStyle: true,
    jsx,
    jsxs,
    passKeys: true,
    passNode: true,
  });
}

function streamingMarkdown(kind: SectionKind): StreamingMarkdown<ReactNode> {
  return new StreamingMarkdown((block) => renderBlock(block, kind));
}

/**
 * A Markdown body as it streams in: each complete top-level block is parsed, highlighted and rendered
 * once and then kept; only the last blocks, which more text can still change, are parsed again.
 */
export const AnswerMarkdown = memo(function AnswerMarkdown({ body, kind }: { body: string; kind: SectionKind }) {
  const state = useRef<{ kind: SectionKind; blocks: StreamingMarkdown<ReactNode> } | null>(null);
  if (state.current === null || state.current.kind !== kind) state.current = { kind, blocks: streamingMarkdown(kind) };
  // Blocks are separated by a line break, as in a whole text rendered at once.
  return state.current.blocks
    .update(body)
    .map(({ start, value }, i) => <Fragment key={start}>{i > 0 && '\n'}{value}</Fragment>);
});
