// The window's dialogs: the confirmations (one kind at a time), renaming a chat, the image
// preview and the update question. Each is modal and takes the focus when it opens.
import { useEffect, useId, useRef, useState, type ReactNode } from 'react';
import type { Translate } from '../i18n/texts';
import type { MessageKey } from '../i18n/texts';

interface DialogProps {
  title: string;
  children: ReactNode;
  // Escape, when the dialog may simply be left.
  onEscape?: () => void;
  className?: string;
}

export function Dialog({ title, children, onEscape, className }: DialogProps) {
  const id = useId();
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const element = box.current;
    if (element && !element.contains(document.activeElement)) {
      element.querySelector<HTMLElement>('[data-autofocus], input, button')?.focus();
    }
  }, []);
  return (
    <div className="backdrop">
      <div
        ref={box}
        role="dialog"
        aria-modal="true"
        aria-labelledby={id}
        className={`dialog ${className ?? ''}`}
        onKeyDown={(event) => {
          if (event.key === 'Escape' && onEscape) {
            event.stopPropagation();
            onEscape();
          }
        }}
      >
        <h2 id={id}>{title}</h2>
        {children}
      </div>
    </div>
  );
}

export type Confirmation =
  | { kind: 'quit' }
  | { kind: 'delete'; chatId: string; title: string }
  | { kind: 'clear' }
  | { kind: 'copy' }
  | { kind: 'external'; url: string };

const wording: Record<Confirmation['kind'], { question: MessageKey; hint?: MessageKey; cancel: MessageKey; confirm: MessageKey; danger?: boolean }> = {
  quit: { question: 'quitQuestion', hint: 'quitHint', cancel: 'stay', confirm: 'quitConfirm', danger: true },
  delete: { question: 'deleteQuestion', hint: 'deleteHint', cancel: 'cancel', confirm: 'delete', danger: true },
  clear: { question: 'clearQuestion', hint: 'clearHint', cancel: 'cancel', confirm: 'clearHistory', danger: true },
  copy: { question: 'connectionMismatch', hint: 'bindingWarning', cancel: 'cancel', confirm: 'bindingCopy' },
  external: { question: 'confirmExternal', cancel: 'cancel', confirm: 'openLink' },
};

interface ConfirmProps {
  confirmation: Confirmation;
  t: Translate;
  onCancel: () => void;
  onConfirm: (confirmation: Confirmation) => void;
}

export function ConfirmDialog({ confirmation, t, onCancel, onConfirm }: ConfirmProps) {
  const words = wording[confirmation.kind];
  return (
    <Dialog title={t(words.question)} onEscape={onCancel}>
      {words.hint && <p>{t(words.hint)}</p>}
      {confirmation.kind === 'delete' && <p className="subject">{confirmation.title || t('newChat')}</p>}
      {confirmation.kind === 'external' && <p className="url">{confirmation.url}</p>}
      <div className="dialog-buttons">
        <button onClick={onCancel} data-autofocus>
          {t(words.cancel)}
        </button>
        <button className={words.danger ? 'danger' : 'primary'} onClick={() => onConfirm(confirmation)}>
          {t(words.confirm)}
        </button>
      </div>
    </Dialog>
  );
}

const maxTitle = 100;

interface RenameProps {
  title: string;
  t: Translate;
  onCancel: () => void;
  onSave: (title: string) => void;
}

// Saved only when the new title is not blank.
export function RenameDialog({ title, t, onCancel, onSave }: RenameProps) {
  const [value, setValue] = useState(title.slice(0, maxTitle));
  const blank = value.trim() === '';
  return (
    <Dialog title={t('rename')} onEscape={onCancel}>
      <form
        onSubmit={(event) => {
          event.preventDefault();
          if (!blank) onSave(value);
        }}
      >
        <input
          className="field"
          aria-label={t('rename')}
          value={value}
          maxLength={maxTitle}
          onChange={(e) => setValue(e.target.value)}
          onFocus={(e) => e.target.select()}
        />
        <div className="dialog-buttons">
          <button type="button" onClick={onCancel}>
            {t('cancel')}
          </button>
          <button type="submit" className="primary" disabled={blank}>
            {t('save')}
          </button>
        </div>
      </form>
    </Dialog>
  );
}

interface PreviewProps {
  image: { name: string; url: string };
  t: Translate;
  onClose: () => void;
}

export function PreviewDialog({ image, t, onClose }: PreviewProps) {
  return (
    <Dialog title={image.name} onEscape={onClose} className="preview">
      <img src={image.url} alt={image.name} />
      <div className="dialog-buttons">
        <button onClick={onClose}>{t('close')}</button>
      </div>
    </Dialog>
  );
}

interface UpdateProps {
  t: Translate;
  onStay: () => void;
  onQuit: () => void;
}

export function UpdateDialog({ t, onStay, onQuit }: UpdateProps) {
  return (
    <Dialog title={t('updateQuestion')}>
      <p>{t('updateHint')}</p>
      <div className="dialog-buttons">
        <button onClick={onStay} data-autofocus>
          {t('stay')}
        </button>
        <button className="primary" onClick={onQuit}>
          {t('quitConfirm')}
        </button>
      </div>
    </Dialog>
  );
}
