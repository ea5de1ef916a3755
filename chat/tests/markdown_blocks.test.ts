import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import ReactMarkdown from 'react-markdown';
import remarkGfm from 'remark-gfm';
import { describe, expect, test } from 'vitest';
import { markdownBlocks } from '../src/lib/markdown_blocks';

// The parts of a reply as the renderer shows them; white space between block elements is
// not shown, everything else must match.
const render = (text: string) =>
  renderToStaticMarkup(createElement(ReactMarkdown, { remarkPlugins: [remarkGfm], skipHtml: true }, text))
    .replace(/>\s+</g, '><')
    .trim();

describe('a reply cut into blocks renders as the whole reply', () => {
  // [name, text, blocks expected]
  test.each([
    ['paragraphs and headings', '# Title\n\nFirst *para*.\n\nSecond\nline.\n\n## Next\n\nEnd', 5],
    ['a fence holding blank lines and a column-0 line', 'Before\n\n```js\nconst a = 1;\n\nnot a block\n```\n\nAfter', 3],
    ['a tilde fence closed only by a long enough run', '~~~~\n\nx\n~~~\n\ny\n~~~~~\n\nz', 2],
    ['an inline code line is no fence', '``` inline ` code ```\n\nnext', 2],
    ['a fence still open while streaming', 'Text\n\n```py\nprint(1)\n\nprint(2)', 2],
    ['a loose list with items in column 0', '1. one\n\n2. two\n\n   more of two\n\n- a\n\n- b\n\nAfter the list', 2],
    ['indented code and list continuation', 'Para\n\n    code\n\n    more code\n\nNext', 2],
    ['a quote, a table and a task list', '> quoted\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n- [x] done\n- [ ] open', 2],
    ['a reference definition elsewhere', 'See [the guide][g].\n\nMore.\n\n[g]: https://example.com', 1],
    ['footnotes', 'Claim[^1].\n\nMore.\n\n[^1]: The source.', 1],
    ['an HTML comment across a blank line', 'Text\n\n<!-- hidden\n\nstill hidden -->\n\nShown', 1],
    ['Windows line ends', 'One\r\n\r\n```\r\ncode\r\n\r\nx\r\n```\r\n\r\nTwo', 3],
    ['links, images and a code block', 'A [link](https://example.com) and ![alt](https://example.com/i.png)\n\n```sh\nls\n```', 2],
    ['nothing', '', 1],
  ])('%s', (_name, text, count) => {
    const blocks = markdownBlocks(text);
    expect(blocks.join('')).toBe(text);
    expect(blocks).toHaveLength(count);
    expect(blocks.map(render).join('')).toBe(render(text));
  });
});
