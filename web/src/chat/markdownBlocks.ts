import type { Root as MdastRoot, RootContent } from 'mdast';
import { fromMarkdown } from 'mdast-util-from-markdown';
import { gfmFromMarkdown } from 'mdast-util-gfm';
import { gfm } from 'micromark-extension-gfm';
import { GrowingLF } from './lineEnds';

/** One top-level block of a Markdown text: its own tree, and where its lines start in the text. */
export interface MarkdownBlock {
  start: number;
  tree: MdastRoot;
  final: boolean;
}

interface Settled<T> {
  start: number;
  // Where the next block's lines begin: the text is parsed again from here.
  end: number;
  // The text up to here decided that the block is complete; an edit before it undoes that.
  decidedAt: number;
  value: T;
}

const parseOptions = { extensions: [gfm()], mdastExtensions: [gfmFromMarkdown()] };

export function parseMarkdown(text: string): MdastRoot {
  return fromMarkdown(text, parseOptions);
}

// A link or footnote definition makes blocks depend on each other (a reference earlier in the text
// resolves only once the definition has arrived), so a text with one is parsed whole every time.
const DEFINITION = /^[ \t>*+\-\d.)]*\[[^\]\n]+\]:/m;

// On text whose line ends are all "\n" (`StreamingMarkdown` converts the others first).
function lineStart(text: string, offset: number): number {
  return text.lastIndexOf('\n', offset - 1) + 1;
}

const FENCED = /^ {0,3}(`{3,}|~{3,})/;

/**
 * The offset up to which `tail` must stay as it is for `node`, followed by `next`, to be a complete
 * block, or null while more text could still change it. Decided on complete lines only: a line still
 * being written can turn from a new block ("***") into a paragraph's continuation ("***bold***").
 */
function decidedAt(tail: string, node: RootContent, next: RootContent): number | null {
  const end = node.position!.end.offset!;
  // These end at the end of a line, and a block after them means that line is complete.
  const source = tail.slice(lineStart(tail, node.position!.start.offset!), end);
  if (node.type === 'heading' || node.type === 'thematicBreak' || (node.type === 'code' && FENCED.test(source))) {
    return end + 1;
  }
  // A blank line ends a paragraph, a table or a quote for good.
  if (node.type === 'paragraph' || node.type === 'table' || node.type === 'blockquote') {
    const blank = /^\n[ \t]*\n/.exec(tail.slice(end));
    if (blank) return end + blank[0].length;
  }
  // Anything else is complete once the line that starts the next block is.
  const nextLineEnd = tail.indexOf('\n', lineStart(tail, next.position!.start.offset!));
  return nextLineEnd >= 0 ? nextLineEnd + 1 : null;
}

/**
 * A Markdown text that grows: every complete top-level block is parsed once and its rendering kept;
 * only the blocks from the first one that more text could still change onwards are parsed again. The
 * blocks it returns are those `parseMarkdown` gives for the whole text with its line ends made "\n",
 * in order, each with where it starts in that text.
 */
export class StreamingMarkdown<T> {
  private text = '';
  private settled: Settled<T>[] = [];
  private readonly lineEnds = new GrowingLF();

  constructor(
    private readonly render: (block: MarkdownBlock) => T,
    private readonly parse: (text: string) => MdastRoot = parseMarkdown,
  ) {}

  update(answer: string): { start: number; value: T }[] {
    // Blocks are cut at "\n" line ends, and the parser is given the text they are cut from, so a
    // "\r\n" or "\r" answer shows exactly as the same answer with "\n".
    const text = this.lineEnds.update(answer);
    if (DEFINITION.test(text)) {
      this.text = text;
      this.settled = [];
      return [{ start: 0, value: this.render({ start: 0, tree: this.parse(text), final: false }) }];
    }
    const same = commonPrefix(this.text, text);
    let keep = 0;
    while (keep < this.settled.length && this.settled[keep].decidedAt <= same) keep++;
    this.settled.length = keep;
    this.text = text;
    const from = keep > 0 ? this.settled[keep - 1].end : 0;
    const tail = text.slice(from);
    const children = this.parse(tail).children;
    const open: { start: number; value: T }[] = [];
    let settling = true;
    children.forEach((node, i) => {
      const start = from + lineStart(tail, node.position!.start.offset!);
      const tree: MdastRoot = { type: 'root', children: [node] };
      const next = children[i + 1];
      const decided = settling && next ? decidedAt(tail, node, next) : null;
      if (decided === null) {
        settling = false;
        open.push({ start, value: this.render({ start, tree, final: false }) });
        return;
      }
      const end = from + lineStart(tail, next.position!.start.offset!);
      this.settled.push({ start, end, decidedAt: from + decided, value: this.render({ start, tree, final: true }) });
    });
    return [...this.settled.map(({ start, value }) => ({ start, value })), ...open];
  }
}

function commonPrefix(a: string, b: string): number {
  if (b.startsWith(a)) return a.length;
  const n = Math.min(a.length, b.length);
  let i = 0;
  while (i < n && a.charCodeAt(i) === b.charCodeAt(i)) i++;
  return i;
}
