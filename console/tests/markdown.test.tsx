import { renderToStaticMarkup } from 'react-dom/server';
import { expect, test } from 'vitest';
import { Markdown } from '../src/components/Markdown';

test.each([
  ['raw HTML is dropped', 'a <script>alert(1)</script><img src=x onerror=alert(1)> b', ['<script', '<img', 'onerror']],
  ['a javascript link keeps its text only', '[click](javascript:alert(1))', ['javascript:', 'href="j']],
  ['a data link keeps its text only', '[x](data:text/html,hi)', ['data:']],
  ['images are not loaded', '![p](https://tracker.test/p.png)', ['<img']],
])('%s', (_name, text, absent) => {
  const html = renderToStaticMarkup(<Markdown text={text} />);
  for (const piece of absent) expect(html).not.toContain(piece);
});

test('http and https links stay, opened apart; GFM tables render', () => {
  const html = renderToStaticMarkup(<Markdown text={'[a](https://example.test/x) [b](http://example.test/)\n\n|h|\n|-|\n|c|'} />);
  expect(html).toContain('href="https://example.test/x"');
  expect(html).toContain('href="http://example.test/"');
  expect(html).toContain('rel="noopener noreferrer nofollow"');
  expect(html).toContain('<table>');
});
