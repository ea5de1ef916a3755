// The sidebar's chat list: pinned and recent chats, filtered by the search field. Only the rows
// in view (and a few around them) are in the DOM, so ten thousand chats cost about what a
// screenful does; every row says its place in its group for screen readers.
import { memo, useCallback, useLayoutEffect, useMemo, useRef, useState, type FocusEvent, type ReactNode } from 'react';
import type { Locale, Translate } from '../i18n/texts';
import type { ChatSummary } from '../lib/types';

// Rows drawn beyond each edge of the view: enough that Tab and a quick scroll find them ready.
const overscan = 8;

interface ChatListProps {
  chats: ChatSummary[];
  query: string;
  locale: Locale;
  t: Translate;
  openChatId: string | null;
  // The chat whose actions menu hangs from its row, and that menu.
  menuChatId: string | null;
  menu: ReactNode;
  onOpen: (chatId: string) => unknown;
  onActions: (chatId: string) => void;
}

interface Group {
  key: 'pinned' | 'recent';
  chats: ChatSummary[];
}

// The rows of a group to draw: those between `from` and `to` pixels of the group's rows, plus
// the ones that must stay (the focused row and its neighbours, the row with the open menu).
export function rowsToDraw(count: number, rowPx: number, from: number, to: number, keep: readonly number[]): number[] {
  const first = Math.max(0, Math.floor(from / rowPx) - overscan);
  const last = Math.min(count, Math.ceil(to / rowPx) + overscan);
  const rows = new Set<number>();
  for (let i = first; i < last; i++) rows.add(i);
  for (const i of keep) if (i >= 0 && i < count) rows.add(i);
  return [...rows].sort((a, b) => a - b);
}

export const ChatList = memo(function ChatList({ chats, query, locale, t, openChatId, menuChatId, menu, onOpen, onActions }: ChatListProps) {
  const scroller = useRef<HTMLElement>(null);
  const lists = useRef(new Map<string, HTMLUListElement>());
  const [view, setView] = useState({ top: 0, height: 0 });
  // The row's height and each group's offset in the list, as laid out (CSS sets the row's
  // height by the text size).
  const [rowPx, setRowPx] = useState(36);
  const [offsets, setOffsets] = useState<Record<string, number>>({});
  const [focused, setFocused] = useState<string | null>(null);

  // Titles lower-cased once per list and locale, not on every keystroke.
  const titles = useMemo(() => chats.map((c) => (c.title || t('newChat')).toLocaleLowerCase(locale)), [chats, locale, t]);
  const groups = useMemo(() => {
    const needle = query.toLocaleLowerCase(locale);
    const pinned: ChatSummary[] = [];
    const recent: ChatSummary[] = [];
    chats.forEach((c, i) => {
      if (titles[i].includes(needle)) (c.pinned ? pinned : recent).push(c);
    });
    return ([{ key: 'pinned', chats: pinned }, { key: 'recent', chats: recent }] satisfies Group[]).filter((g) => g.chats.length > 0);
  }, [chats, titles, query, locale]);

  // After each drawing: the offsets and row height as laid out, and the scroll position the
  // browser may have clamped when the list got shorter.
  useLayoutEffect(() => {
    const nav = scroller.current;
    if (!nav) return;
    const next: Record<string, number> = {};
    let row = 0;
    for (const [key, list] of lists.current) {
      next[key] = list.offsetTop;
      row ||= (list.firstElementChild as HTMLElement | null)?.offsetHeight ?? 0;
    }
    if (row > 0 && row !== rowPx) setRowPx(row);
    if (Object.keys(next).some((k) => next[k] !== offsets[k]) || Object.keys(next).length !== Object.keys(offsets).length) setOffsets(next);
    if (nav.scrollTop !== view.top || nav.clientHeight !== view.height) setView({ top: nav.scrollTop, height: nav.clientHeight });
  });
  // The view follows scrolling and the list's own size (the window's width and height).
  const onScroll = useCallback(() => {
    const nav = scroller.current;
    if (nav) setView({ top: nav.scrollTop, height: nav.clientHeight });
  }, []);
  useLayoutEffect(() => {
    const observer = new ResizeObserver(onScroll);
    if (scroller.current) observer.observe(scroller.current);
    return () => observer.disconnect();
  }, [onScroll]);
  // The focused row stays drawn when it scrolls away, so the focus is not lost.
  const onFocus = useCallback((event: FocusEvent<HTMLElement>) => {
    setFocused((event.target as HTMLElement).closest<HTMLElement>('[data-chat]')?.dataset.chat ?? null);
  }, []);
  const onBlur = useCallback((event: FocusEvent<HTMLElement>) => {
    if (!event.currentTarget.contains(event.relatedTarget as Node | null)) setFocused(null);
  }, []);

  return (
    <nav aria-label="Chats" className="chat-list" ref={scroller} onScroll={onScroll} onFocus={onFocus} onBlur={onBlur}>
      {chats.length === 0 && <p className="empty">{t('emptyHistory')}</p>}
      {chats.length > 0 && groups.length === 0 && <p className="empty">{t('searchEmpty')}</p>}
      {groups.map((group) => {
        const top = offsets[group.key] ?? 0;
        const keep = [focused, menuChatId].flatMap((id) => {
          const at = id === null ? -1 : group.chats.findIndex((c) => c.id === id);
          return at < 0 ? [] : id === focused ? [at - 1, at, at + 1] : [at];
        });
        const rows = rowsToDraw(group.chats.length, rowPx, view.top - top, view.top + view.height - top, keep);
        return (
          <section key={group.key} aria-label={t(group.key)}>
            <h2>{t(group.key)}</h2>
            <ul
              role="list"
              className="chat-rows"
              data-count={group.chats.length}
              style={{ height: group.chats.length * rowPx }}
              ref={(list) => {
                if (list) lists.current.set(group.key, list);
                else lists.current.delete(group.key);
              }}
            >
              {rows.map((i) => {
                const chat = group.chats[i];
                return (
                  <li
                    key={chat.id}
                    className="chat-row actions-anchor"
                    style={{ top: i * rowPx }}
                    aria-setsize={group.chats.length}
                    aria-posinset={i + 1}
                    data-chat={chat.id}
                    onContextMenu={(event) => {
                      event.preventDefault();
                      onActions(chat.id);
                    }}
                  >
                    <button className="chat" aria-current={chat.id === openChatId ? 'page' : undefined} onClick={() => void onOpen(chat.id)}>
                      <span className="title">{chat.title || t('newChat')}</span>
                      {chat.busy && <span className="busy-dot" data-busy="true" aria-hidden="true" />}
                    </button>
                    {menuChatId === chat.id && menu}
                  </li>
                );
              })}
            </ul>
          </section>
        );
      })}
    </nav>
  );
});
