// Attachment chips: an icon by kind, the name and the size. Image chips open the preview;
// draft chips can be removed.
import { FileText, Image as ImageIcon, X } from 'lucide-react';
import type { Translate } from '../i18n/texts';
import type { Attachment } from '../lib/types';
import { formatSize } from './rules';

interface ChipsProps {
  attachments: readonly Attachment[];
  locale: string;
  t: Translate;
  onPreview: (attachment: Attachment) => void;
  // Only for the draft's chips.
  onRemove?: (attachment: Attachment) => void;
  disabled?: boolean;
}

export function AttachmentChips({ attachments, locale, t, onPreview, onRemove, disabled }: ChipsProps) {
  if (attachments.length === 0) return null;
  return (
    <ul className="chips">
      {attachments.map((file) => {
        const image = file.kind === 'image';
        const body = (
          <>
            {image ? <ImageIcon size={14} aria-hidden="true" /> : <FileText size={14} aria-hidden="true" />}
            <span className="name">{file.name}</span>
            <span className="size">{formatSize(file.bytes, locale)}</span>
          </>
        );
        return (
          <li key={file.id} className="chip" data-kind={image ? 'image' : 'file'}>
            {image ? (
              <button className="open" title={t('preview')} onClick={() => onPreview(file)}>
                {body}
              </button>
            ) : (
              <span className="open">{body}</span>
            )}
            {onRemove && (
              <button
                className="remove"
                aria-label={`${t('removeAttachment')}: ${file.name}`}
                disabled={disabled}
                onClick={() => onRemove(file)}
              >
                <X size={14} aria-hidden="true" />
              </button>
            )}
          </li>
        );
      })}
    </ul>
  );
}
