// An answer arrives with whatever line ends its model wrote. The Markdown parser ends a line at "\n",
// "\r\n" or a lone "\r"; everything that cuts the text into lines for showing it must end them at the
// same places, or a heading or block boundary the parser sees is missed.
const LINE_END = /\r\n?|\n/;
const CR_LINE_END = /\r\n?/g;

/** The lines of `text`, ended where the Markdown parser ends them. */
export function splitLines(text: string): string[] {
  return text.includes('\r') ? text.split(LINE_END) : text.split('\n');
}

/** `text` with "\r\n" and a lone "\r" turned into "\n". */
export function withLF(text: string): string {
  return text.includes('\r') ? text.replace(CR_LINE_END, '\n') : text;
}

/**
 * `withLF` for a text that grows while it streams: only what was added is converted, so a piece
 * costs the same however long the answer already is. The result of every text is a prefix of the
 * result of any longer text, also when the "\r" of a "\r\n" ends the text for now.
 */
export class GrowingLF {
  private raw = '';
  private text = '';
  // No "\r" so far: the text is its own result and is handed back as it is.
  private plain = true;

  update(raw: string): string {
    if (raw.startsWith(this.raw)) {
      let added = raw.slice(this.raw.length);
      // This "\n" ends the line that the "\r" before it ended already.
      if (added.startsWith('\n') && this.raw.endsWith('\r')) added = added.slice(1);
      this.plain = this.plain && !added.includes('\r');
      this.text = this.plain ? raw : this.text + withLF(added);
    } else {
      this.plain = !raw.includes('\r');
      this.text = withLF(raw);
    }
    this.raw = raw;
    return this.text;
  }
}
