// Replies as Markdown (CommonMark with the GitHub extensions), loaded on first use. Nothing
// in a reply becomes live HTML: raw HTML is dropped, images are never fetched, and links only
// ask the window to open them after the user confirmed.
import { ExternalLink, ImageOff } from 'lucide-react';
import { memo, useMemo } from 'react';
import ReactMarkdown, { type Components } from 'react-markdown';
import remarkGfm from 'remark-gfm';
import type { Translate } from './i18n/texts';
import { markdownBlocks } from './lib/markdown_blocks';

const plugins = [remarkGfm];

interface HastNode {
  type: string;
  value?: string;
  tagName?: string;
  properties?: Record<string, unknown>;
  children?: HastNode[];
}

function textOf(node: HastNode | undefined): string {
  if (!node) return '';
  if (node.type === 'text') return node.value ?? '';
  return (node.children ?? []).map(textOf).join('');
}

export interface MarkdownProps {
  text: string;
  t: Translate;
  onLink: (url: string) => void;
  onCopy: (text: string) => void;
}

// One block, parsed again only when its own text changed.
const Block = memo(function Block({ text, components }: { text: string; components: Components }) {
  return (
    <ReactMarkdown remarkPlugins={plugins} skipHtml components={components}>
      {text}
    </ReactMarkdown>
  );
});

export default function Markdown({ text, t, onLink, onCopy }: MarkdownProps) {
  // Kept from render to render: new component functions would rebuild every code block and
  // link (losing focus and selection) on each event of a streaming reply.
  const components = useMemo<Components>(
    () => ({
      img: ({ alt }) => (
        <span className="image-blocked">
          <ImageOff size={14} aria-hidden="true" />
          {t('imageBlocked')}
          {alt ? `: ${alt}` : ''}
        </span>
      ),
      a: ({ href, children }) => (
        <button type="button" className="link" onClick={() => href && onLink(href)}>
          {children}
          <ExternalLink size={12} aria-hidden="true" />
        </button>
      ),
      pre: ({ node, children }) => {
        const code = (node as HastNode | undefined)?.children?.find((c) => c.tagName === 'code');
        const classes = code?.properties?.className;
        const language = Array.isArray(classes)
          ? classes.map(String).find((c) => c.startsWith('language-'))?.slice('language-'.length)
          : undefined;
        return (
          <div className="code-block">
            <div className="code-header">
              <span>{language || t('attachmentCode')}</span>
              <button type="button" onClick={() => onCopy(textOf(code).replace(/\n$/, ''))}>
                {t('copyCode')}
              </button>
            </div>
            <pre>{children}</pre>
          </div>
        );
      },
    }),
    [t, onLink, onCopy],
  );
  const blocks = useMemo(() => markdownBlocks(text), [text]);
  return (
    <div className="markdown">
      {blocks.map((block, i) => (
        <Block key={i} text={block} components={components} />
      ))}
    </div>
  );
}
