// The composer's files and model menus and a chat's actions menu. Up and down move between
// the enabled entries, wrapping around; the menu takes the focus when it opens.
import { Check, FileText, Image as ImageIcon, Pin, PinOff, Pencil, Settings, Trash2 } from 'lucide-react';
import { useEffect, useRef, type KeyboardEvent, type ReactNode } from 'react';
import type { Translate } from '../i18n/texts';
import { modelDisplayName } from '../lib/rules';
import type { ModelRecord } from '../lib/types';
import { modelSubtitle, nextEnabled, type FileEntry } from './rules';

interface MenuProps {
  label: string;
  className: string;
  children: ReactNode;
}

function Menu({ label, className, children }: MenuProps) {
  const box = useRef<HTMLDivElement>(null);
  const entries = () => [...(box.current?.querySelectorAll<HTMLButtonElement>('[role^="menuitem"]') ?? [])];
  useEffect(() => {
    const all = entries();
    (all.find((e) => !e.disabled && e.getAttribute('aria-checked') === 'true') ?? all.find((e) => !e.disabled))?.focus();
  }, []);
  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return;
    event.preventDefault();
    const all = entries();
    const step = event.key === 'ArrowDown' ? 1 : -1;
    const current = all.indexOf(document.activeElement as HTMLButtonElement);
    const from = current >= 0 ? current : step === 1 ? -1 : all.length;
    const at = nextEnabled(
      all.map((e) => !e.disabled),
      from,
      step,
    );
    if (at >= 0) all[at].focus();
  };
  return (
    <div ref={box} role="menu" aria-label={label} className={`menu ${className}`} onKeyDown={onKeyDown}>
      {children}
    </div>
  );
}

interface FilesMenuProps {
  entries: FileEntry[];
  t: Translate;
  onPick: (entry: FileEntry) => void;
}

export function FilesMenu({ entries, t, onPick }: FilesMenuProps) {
  return (
    <Menu label={t('selectFiles')} className="files-menu">
      {entries.map((entry) => (
        <button key={entry.category} role="menuitem" disabled={!entry.enabled} onClick={() => onPick(entry)}>
          {entry.category === 'image' ? <ImageIcon size={16} aria-hidden="true" /> : <FileText size={16} aria-hidden="true" />}
          <span className="entry">
            <span className="name">{entry.label}</span>{' '}
            <span className="second">{entry.hint}</span>
          </span>
        </button>
      ))}
      {entries.length === 1 && <p className="menu-note">{t('fileOnly')}</p>}
    </Menu>
  );
}

interface ModelMenuProps {
  models: ModelRecord[];
  chosen: string;
  t: Translate;
  onChoose: (id: string) => void;
  onSettings: () => void;
}

export function ModelMenu({ models, chosen, t, onChoose, onSettings }: ModelMenuProps) {
  return (
    <Menu label={t('model')} className="model-menu">
      {models.map((model) => (
        <button
          key={model.id}
          role="menuitemradio"
          aria-checked={model.id === chosen}
          disabled={model.can_submit === false}
          onClick={() => onChoose(model.id)}
        >
          <span className="check">{model.id === chosen && <Check size={14} aria-hidden="true" />}</span>
          <span className="entry">
            <span className="name">{modelDisplayName(model.id)}</span>{' '}
            <span className="second">{modelSubtitle(model)}</span>
          </span>
        </button>
      ))}
      {models.length === 0 && <p className="menu-note">{t('noModel')}</p>}
      <button role="menuitem" className="last" onClick={onSettings}>
        <Settings size={16} aria-hidden="true" />
        <span className="name">{t('settings')}</span>
      </button>
    </Menu>
  );
}

interface ActionsMenuProps {
  pinned: boolean;
  busy: boolean;
  t: Translate;
  onRename: () => void;
  onPin: (pinned: boolean) => void;
  onDelete: () => void;
  onClear: () => void;
}

export function ChatActionsMenu({ pinned, busy, t, onRename, onPin, onDelete, onClear }: ActionsMenuProps) {
  return (
    <Menu label={t('chatActions')} className="actions-menu">
      <button role="menuitem" onClick={onRename}>
        <Pencil size={16} aria-hidden="true" />
        <span className="name">{t('rename')}</span>
      </button>
      <button role="menuitem" onClick={() => onPin(!pinned)}>
        {pinned ? <PinOff size={16} aria-hidden="true" /> : <Pin size={16} aria-hidden="true" />}
        <span className="name">{t(pinned ? 'unpin' : 'pin')}</span>
      </button>
      <button role="menuitem" className="danger" disabled={busy} onClick={onDelete}>
        <Trash2 size={16} aria-hidden="true" />
        <span className="name">{t('deleteChat')}</span>
      </button>
      <button role="menuitem" className="danger" onClick={onClear}>
        <Trash2 size={16} aria-hidden="true" />
        <span className="name">{t('clearHistory')}</span>
      </button>
    </Menu>
  );
}
