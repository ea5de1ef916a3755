import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import ReactMarkdown from 'react-markdown';
import remarkGfm from 'remark-gfm';
import { describe, expect, test } from 'vitest';
import { markdownBlocks } from '../src/lib/markdown_blocks';

// The parts of a reply as the renderer shows them; white space between block elements is
// not shown, everything else must match. (The server renderer puts image preload hints first.)
const render = (text: string) =>
  renderToStaticMarkup(createElement(ReactMarkdown, { remarkPlugins: [remarkGfm], skipHtml: true }, text))
    .replace(/<link rel="preload"[^>]*>/g, '')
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
    ['an indented fence holding a column-0 line', 'Top\n\n  ```\ncode\n\nstill code\n  ```\n\nAfter', 1],
    ['a fence in a list item, ended with the item', '- item\n  ```\n  code\nout of the list\n  ```\n\ncode again', 1],
    ['a reference definition elsewhere', 'See [the guide][g].\n\nMore.\n\n[g]: https://example.com', 1],
    ['a definition in a quote and in a list item', '[a] and [b]\n\nText\n\n> [a]: https://example.com/a\n\n- [b]: https://example.com/b', 1],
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

// Pieces a model writes, put together at random (the same every run) at line and paragraph
// breaks: whatever the mix, the blocks render as the whole.
test('random mixes of pieces render in blocks as the whole', () => {
  const pieces = [
    'A paragraph with *emphasis* and `code`.',
    '# Heading',
    '```js\nlet a = 1;\n\nlet b = 2;\n```',
    '- one\n- two',
    '1. first\n\n2. second',
    '   continued under an item',
    '> quoted\n> more',
    '| a | b |\n|---|---|\n| 1 | 2 |',
    '    indented code',
    '<div>html</div>',
    '---',
    'Setext\n===',
    '* [ ] task',
    'Text with a [link](https://example.com) and ![img](https://example.com/i.png).',
    '\t tabbed line',
  ];
  // Pieces after which the rest stays whole: rare, so that most texts get cut.
  const rare = ['~~~\nno end yet', '```', '  ```\n  indented\n\n  fence\n  ```', '<!-- note', '-->'];
  let seed = 7;
  let cuts = 0;
  const next = (n: number) => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return Math.floor((seed / 2147483648) * n);
  };
  for (let round = 0; round < 300; round++) {
    let text = '';
    const count = 2 + next(8);
    for (let i = 0; i < count; i++) {
      const piece = next(12) === 0 ? rare[next(rare.length)] : pieces[next(pieces.length)];
      text += piece + (next(3) === 0 ? '\n' : '\n\n');
    }
    const blocks = markdownBlocks(text);
    cuts += blocks.length - 1;
    expect(blocks.join('')).toBe(text);
    expect(blocks.map(render).join(''), JSON.stringify(text)).toBe(render(text));
  }
  // The mixes did get cut, more than once a text on average.
  expect(cuts).toBeGreaterThan(300);
});
