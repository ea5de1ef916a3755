// A reply grows at its end while it streams: cut into top-level blocks that render alone the
// same as within the whole text, only the last block has to be parsed again on each event.
//
// A cut goes before a line that starts in the first column after a blank line, outside a
// fenced code block, and not with a list marker (a list keeps its items and their looseness
// together). Nothing else can continue across such a line. A fence that opens in the first
// column is followed to its end; after an indented one (it may sit in a list item, whose end
// also ends it) the rest stays one block. A text with link reference or footnote definitions
// (they reach across blocks), or with raw HTML blocks that may hold blank lines, stays whole.
const definition = /^[ \t>]*(?:(?:[-*+]|\d{1,9}[.)])[ \t]+[ \t>]*)*\[[^\]\n]+\]:/m;
const spanningHtml = /^ {0,3}<(?:script|pre|style|textarea|!|\?)/im;
const fenceOpen = /^ {0,3}(`{3,}|~{3,})/;
const fenceClose = /^ {0,3}(`{3,}|~{3,})[ \t]*$/;
const listMarker = /^(?:[-*+]|\d{1,9}[.)])(?:[ \t]|$)/;

export function markdownBlocks(text: string): string[] {
  if (definition.test(text) || spanningHtml.test(text)) return [text];
  const blocks: string[] = [];
  let start = 0;
  let fence: { char: string; size: number } | null = null;
  let afterBlank = false;
  for (let at = 0; at < text.length; ) {
    const newline = text.indexOf('\n', at);
    const end = newline < 0 ? text.length : newline;
    const line = text.slice(at, text[end - 1] === '\r' ? end - 1 : end);
    if (fence) {
      const close = fenceClose.exec(line);
      if (close && close[1][0] === fence.char && close[1].length >= fence.size) fence = null;
    } else if (line.trim() === '') {
      afterBlank = true;
    } else {
      if (afterBlank && at > start && !/^[ \t]/.test(line) && !listMarker.test(line)) {
        blocks.push(text.slice(start, at));
        start = at;
      }
      afterBlank = false;
      const open = fenceOpen.exec(line);
      // A backtick fence's info text holds no backtick; otherwise the line is inline code.
      if (open && !(open[1][0] === '`' && line.slice(open[0].length).includes('`'))) {
        if (open[0].length > open[1].length) break;
        fence = { char: open[1][0], size: open[1].length };
      }
    }
    at = end + 1;
  }
  blocks.push(text.slice(start));
  return blocks;
}
