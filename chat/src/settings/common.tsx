// Pieces every settings screen shares: the error note, the modal frame and the question box.
import { useEffect, useRef, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { chatCommand } from '../bridge';
import type { Translate } from '../i18n/texts';
import { errorTextKey } from '../lib/rules';
import { failureDetails, type Failure } from './rules';

export function ErrorNote({ failure, t, children }: { failure: Failure | null; t: Translate; children?: ReactNode }) {
  if (!failure) return null;
  return (
    <div className="error-note" role="alert">
      <span>{t(errorTextKey(failure.code))}</span>
      <details>
        <summary>{t('details')}</summary>
        <code>{failureDetails(failure)}</code>
      </details>
      {children}
    </div>
  );
}

// A modal dialog; Escape asks `onClose` (which may ask before it closes).
export function Modal({ label, onClose, wide, children }: { label: string; onClose: () => void; wide?: boolean; children: ReactNode }) {
  const box = useRef<HTMLDivElement>(null);
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      // Only the topmost dialog answers.
      const dialogs = document.querySelectorAll('[role="dialog"]');
      if (event.key !== 'Escape' || dialogs[dialogs.length - 1] !== box.current) return;
      event.preventDefault();
      event.stopPropagation();
      close.current();
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, []);
  // On the body, so a sub-dialog is never inside the dialog that opened it.
  return createPortal(
    <div className="backdrop">
      <div ref={box} role="dialog" aria-modal="true" aria-label={label} className={wide ? 'dialog settings-dialog' : 'dialog settings-sub'}>
        {children}
      </div>
    </div>,
    document.body,
  );
}

export function Question(props: { title: string; text?: string; yes: string; no: string; danger?: boolean; onYes: () => void; onNo: () => void }) {
  return (
    <Modal label={props.title} onClose={props.onNo}>
      <h2>{props.title}</h2>
      {props.text && <p>{props.text}</p>}
      <button onClick={props.onNo}>{props.no}</button>
      <button className={props.danger ? 'danger' : undefined} onClick={props.onYes}>
        {props.yes}
      </button>
    </Modal>
  );
}

// Lets a tested connection's ticket go; nothing waits for the answer.
export function dropTest(ticket: string | undefined | null) {
  if (ticket) chatCommand({ op: 'drop_test', ticket }).catch(() => undefined);
}

// False once the component has gone, so late answers change nothing.
export function useAlive() {
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return alive;
}
