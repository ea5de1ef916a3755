// The chat window: the chat list (pinned, recent, search), the open conversation with its
// older pages and live replies, and the composer whose draft is kept as the user types.
import { Suspense, lazy, useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { chatCommand, listen } from './bridge';
import { displayLocale, translator } from './i18n/texts';
import { MessageCache, chooseModel, errorCode, errorTextKey, isRunning, modelDisplayName } from './lib/rules';
import { emptySnapshot, type ChatDetail, type ChatMessage, type ChatSummary, type Snapshot } from './lib/types';

const Markdown = lazy(() => import('./Markdown'));

const draftDelayMs = 300;
const minComposerPx = 46;
const maxComposerPx = 180;
const nearEndPx = 110;

export function App() {
  const [snapshot, setSnapshot] = useState<Snapshot>(emptySnapshot);
  const [open, setOpen] = useState<ChatDetail | null>(null);
  const [text, setText] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);
  const [sending, setSending] = useState(false);
  const [query, setQuery] = useState('');
  const [quitAsked, setQuitAsked] = useState(false);
  const [toast, setToast] = useState<string | null>(null);
  const [external, setExternal] = useState<string | null>(null);

  const cache = useRef(new MessageCache()).current;
  const openId = useRef<string | null>(null);
  const attempt = useRef(0);
  const pendingDraft = useRef<{ chatId: string; text: string; timer: number } | null>(null);
  const conversation = useRef<HTMLDivElement>(null);
  const composer = useRef<HTMLTextAreaElement>(null);
  const searchField = useRef<HTMLInputElement>(null);
  // Set when a chat was shown or a turn sent: the view goes to the end and the composer takes
  // the focus once it is enabled again.
  const [settle, setSettle] = useState(0);

  const locale = displayLocale(snapshot.preferences.locale, navigator.languages ?? [navigator.language]);
  const t = useMemo(() => translator(locale), [locale]);
  const fail = useCallback((rejection: unknown) => setError(errorCode(rejection)), []);

  useEffect(() => {
    document.documentElement.lang = locale;
  }, [locale]);
  useEffect(() => {
    const theme = snapshot.preferences.theme;
    document.documentElement.dataset.theme = theme;
    document.documentElement.style.colorScheme = theme === 'system' ? 'light dark' : theme;
  }, [snapshot.preferences.theme]);

  const saveDraft = useCallback(
    (chatId: string, value: string) => {
      chatCommand({ op: 'edit_chat', chat_id: chatId, action: 'draft', value }).catch(fail);
    },
    [fail],
  );
  // A pending save goes now (before a chat opens, a turn is sent or the window closes).
  const flushDraft = useCallback(() => {
    const pending = pendingDraft.current;
    if (!pending) return;
    window.clearTimeout(pending.timer);
    pendingDraft.current = null;
    saveDraft(pending.chatId, pending.text);
  }, [saveDraft]);

  const scrollToEnd = () => {
    const view = conversation.current;
    if (view) view.scrollTop = view.scrollHeight;
  };

  const openChat = useCallback(
    async (chatId: string) => {
      flushDraft();
      const mine = ++attempt.current;
      setError(null);
      setOpen(null);
      openId.current = chatId;
      try {
        await chatCommand({ op: 'select_chat', chat_id: chatId });
        const detail = await chatCommand<ChatDetail>({ op: 'detail', chat_id: chatId });
        if (mine !== attempt.current) return;
        setOpen({ ...detail, messages: detail.messages.map((m) => cache.merge(m)) });
        setText(detail.chat.draft ?? '');
        setSettle((n) => n + 1);
      } catch (rejection) {
        if (mine === attempt.current) fail(rejection);
      }
    },
    [cache, fail, flushDraft],
  );

  // Start-up: the snapshot, the discovery of its connection, then the chat to show.
  useEffect(() => {
    let gone = false;
    (async () => {
      try {
        let shown = await chatCommand<Snapshot>({ op: 'snapshot' });
        if (gone) return;
        setSnapshot(shown);
        if (shown.connection) {
          try {
            const discovery = await chatCommand<Snapshot['discovery']>({ op: 'discover' });
            if (discovery && discovery.connection_id === shown.connection.id) {
              shown = { ...shown, discovery };
              setSnapshot(shown);
            }
          } catch (rejection) {
            fail(rejection);
          }
        }
        if (shown.chats.length > 0) {
          const chosen = shown.chats.find((c) => c.id === shown.selected_chat) ?? shown.chats[0];
          await openChat(chosen.id);
        } else if (shown.connection) {
          const model = chooseModel(shown.discovery?.models ?? [], shown.preferences.preferred_model, shown.discovery?.fallback_model);
          const summary = await chatCommand<ChatSummary>({ op: 'new_chat', model });
          setSnapshot((s) => ({ ...s, chats: [summary, ...s.chats] }));
          await openChat(summary.id);
        }
      } catch (rejection) {
        fail(rejection);
      } finally {
        if (!gone) setLoading(false);
      }
    })();
    return () => {
      gone = true;
    };
  }, [fail, openChat]);

  // Live replies: the cache, the list's busy dot, and the open conversation.
  useEffect(
    () =>
      listen('chat:event', (payload) => {
        const message = (payload as { message?: ChatMessage } | null)?.message;
        if (!message || typeof message.id !== 'string') return;
        cache.put(message);
        const busy = isRunning(message.status);
        setSnapshot((s) => ({ ...s, chats: s.chats.map((c) => (c.id === message.chat_id ? { ...c, busy } : c)) }));
        if (message.chat_id !== openId.current) return;
        const view = conversation.current;
        const wasNearEnd = !view || view.scrollHeight - view.scrollTop - view.clientHeight <= nearEndPx;
        setOpen((o) => {
          if (!o || o.chat.id !== message.chat_id) return o;
          const at = o.messages.findIndex((m) => m.id === message.id);
          const messages = at < 0 ? [...o.messages, message] : o.messages.map((m, i) => (i === at ? message : m));
          return { ...o, messages, chat: { ...o.chat, busy } };
        });
        if (wasNearEnd) requestAnimationFrame(scrollToEnd);
      }),
    [cache],
  );

  // The close button: keep the draft, and ask only when a fresh snapshot shows a busy chat.
  useEffect(
    () =>
      listen('chat:close-requested', () => {
        flushDraft();
        chatCommand<Snapshot>({ op: 'snapshot' })
          .then((fresh) => {
            setSnapshot(fresh);
            if (fresh.chats.some((c) => c.busy)) setQuitAsked(true);
            else return chatCommand({ op: 'close_app' });
          })
          .catch(fail);
      }),
    [fail, flushDraft],
  );

  const onText = (value: string) => {
    setText(value);
    const chatId = open?.chat.id;
    if (!chatId) return;
    if (pendingDraft.current) window.clearTimeout(pendingDraft.current.timer);
    const timer = window.setTimeout(() => {
      pendingDraft.current = null;
      saveDraft(chatId, value);
    }, draftDelayMs);
    pendingDraft.current = { chatId, text: value, timer };
  };

  // The text area follows its content between its two heights.
  useEffect(() => {
    const area = composer.current;
    if (!area) return;
    area.style.height = 'auto';
    area.style.height = `${Math.min(maxComposerPx, Math.max(minComposerPx, area.scrollHeight))}px`;
  }, [text, open]);

  const connectionId = snapshot.connection?.id ?? null;
  const foreign = !!open && open.chat.connection_id !== connectionId;
  const busy = !!open && (open.chat.busy || open.messages.some((m) => isRunning(m.status)));
  const modelRecord = snapshot.discovery?.models?.find((m) => m.id === open?.chat.model);
  const composerOff = loading || sending || !snapshot.connection || foreign || busy || !open;
  const canSend =
    !composerOff && (text.trim() !== '' || (open?.attachments.length ?? 0) > 0) && !!modelRecord && modelRecord.can_submit !== false;

  const settled = useRef(0);
  useEffect(() => {
    if (settle === settled.current) return;
    scrollToEnd();
    if (composerOff) return;
    settled.current = settle;
    composer.current?.focus();
  }, [settle, composerOff]);

  const send = async () => {
    if (!open || !canSend) return;
    const chatId = open.chat.id;
    flushDraft();
    setSending(true);
    try {
      const result = await chatCommand<{ detail: ChatDetail; chats: ChatSummary[] }>({ op: 'send', chat_id: chatId, text });
      const detail = { ...result.detail, messages: result.detail.messages.map((m) => cache.merge(m)) };
      const running = detail.messages.some((m) => isRunning(m.status));
      if (openId.current === chatId) {
        setOpen(detail);
        setText('');
      }
      setSnapshot((s) => ({ ...s, chats: result.chats.map((c) => (c.id === chatId && running ? { ...c, busy: true } : c)) }));
      setSettle((n) => n + 1);
    } catch (rejection) {
      fail(rejection);
    } finally {
      setSending(false);
    }
  };

  // A short confirmation, gone after 1800 ms (a newer one starts the time again).
  const toastTimer = useRef(0);
  const copyText = useCallback(
    (value: string) => {
      navigator.clipboard.writeText(value).then(() => {
        window.clearTimeout(toastTimer.current);
        setToast(t('copied'));
        toastTimer.current = window.setTimeout(() => setToast(null), 1800);
      }, fail);
    },
    [fail, t],
  );

  const stop = () => {
    if (open) chatCommand({ op: 'stop', chat_id: open.chat.id }).catch(fail);
  };

  const loadOlder = async () => {
    if (!open || open.messages.length === 0) return;
    const chatId = open.chat.id;
    try {
      const page = await chatCommand<ChatDetail>({ op: 'detail', chat_id: chatId, before: open.messages[0].ordinal });
      setOpen((o) =>
        o && o.chat.id === chatId
          ? { ...o, messages: [...page.messages.map((m) => cache.merge(m)), ...o.messages], has_older: page.has_older }
          : o,
      );
    } catch (rejection) {
      fail(rejection);
    }
  };

  const onKey = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key !== 'Enter' || event.shiftKey || event.nativeEvent.isComposing || event.keyCode === 229) return;
    event.preventDefault();
    void send();
  };

  // Ctrl+K (or Cmd+K) goes to the search field; Escape leaves it.
  useEffect(() => {
    const onWindowKey = (event: globalThis.KeyboardEvent) => {
      if (quitAsked || external !== null) return;
      if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === 'k') {
        event.preventDefault();
        searchField.current?.focus();
      } else if (event.key === 'Escape' && document.activeElement === searchField.current) {
        setQuery('');
        searchField.current?.blur();
      }
    };
    window.addEventListener('keydown', onWindowKey);
    return () => window.removeEventListener('keydown', onWindowKey);
  }, [quitAsked, external]);

  const needle = query.toLocaleLowerCase(locale);
  const shownChats = snapshot.chats.filter((c) => (c.title || t('newChat')).toLocaleLowerCase(locale).includes(needle));
  const groups = [
    { key: 'pinned', label: t('pinned'), chats: shownChats.filter((c) => c.pinned) },
    { key: 'recent', label: t('recent'), chats: shownChats.filter((c) => !c.pinned) },
  ].filter((g) => g.chats.length > 0);

  return (
    <div className="window">
      <aside className="sidebar">
        <div className="brand">AI Chat</div>
        <input
          ref={searchField}
          className="search"
          type="search"
          aria-label={t('search')}
          placeholder={t('searchPlaceholder')}
          value={query}
          onChange={(e) => setQuery(e.target.value)}
        />
        <nav aria-label="Chats" className="chat-list">
          {snapshot.chats.length === 0 && <p className="empty">{t('emptyHistory')}</p>}
          {snapshot.chats.length > 0 && groups.length === 0 && <p className="empty">{t('searchEmpty')}</p>}
          {groups.map((group) => (
            <section key={group.key} aria-label={group.label}>
              <h2>{group.label}</h2>
              {group.chats.map((chat) => (
                <button
                  key={chat.id}
                  className="chat"
                  aria-current={chat.id === open?.chat.id ? 'page' : undefined}
                  onClick={() => void openChat(chat.id)}
                >
                  <span className="title">{chat.title || t('newChat')}</span>
                  {chat.busy && <span className="busy-dot" data-busy="true" aria-hidden="true" />}
                </button>
              ))}
            </section>
          ))}
        </nav>
      </aside>
      <main className="workspace">
        <header className="top-bar">
          <h1>{open ? open.chat.title || t('newChat') : 'Korvel AI Chat'}</h1>
          {!snapshot.connection && <span className="badge">{t('localOnly')}</span>}
        </header>
        <div className="conversation" ref={conversation} aria-live="polite" aria-busy={loading}>
          {!open && !loading && (
            <div className="welcome">
              <h2>{t('welcome')}</h2>
              <p>{t('welcomeHint')}</p>
            </div>
          )}
          {open?.has_older && (
            <button className="older" onClick={() => void loadOlder()}>
              {t('older')}
            </button>
          )}
          {open?.messages.map((message) => (
            <Message key={message.id} message={message} t={t} onCopy={copyText} onLink={setExternal} />
          ))}
        </div>
        {error && (
          <div className="error-note" role="alert">
            <span>{t(errorTextKey(error))}</span>
            <details>
              <summary>{t('details')}</summary>
              <code>{error}</code>
            </details>
            <button onClick={() => setError(null)}>{t('close')}</button>
          </div>
        )}
        {foreign && <div className="notice">{t('bindingChanged')}</div>}
        <div className="composer">
          <textarea
            ref={composer}
            aria-label={t('placeholder')}
            placeholder={t('placeholder')}
            value={text}
            disabled={composerOff}
            rows={1}
            onChange={(e) => onText(e.target.value)}
            onKeyDown={onKey}
          />
          {busy ? (
            <button className="stop" onClick={stop}>
              {t('stop')}
            </button>
          ) : (
            <button className="send" disabled={!canSend} onClick={() => void send()}>
              {t('send')}
            </button>
          )}
        </div>
        <p className="hint">{t('shortcuts')}</p>
      </main>
      {toast && (
        <div className="toast" role="status">
          {toast}
        </div>
      )}
      {external !== null && (
        <div className="backdrop">
          <div role="dialog" aria-modal="true" aria-labelledby="external-question" className="dialog">
            <h2 id="external-question">{t('confirmExternal')}</h2>
            <p className="url">{external}</p>
            <button onClick={() => setExternal(null)}>{t('cancel')}</button>
            <button
              onClick={() => {
                const url = external;
                setExternal(null);
                chatCommand({ op: 'open_link', url }).catch(fail);
              }}
            >
              {t('openLink')}
            </button>
          </div>
        </div>
      )}
      {quitAsked && (
        <div className="backdrop">
          <div role="dialog" aria-modal="true" aria-labelledby="quit-question" className="dialog">
            <h2 id="quit-question">{t('quitQuestion')}</h2>
            <p>{t('quitHint')}</p>
            <button onClick={() => setQuitAsked(false)}>{t('stay')}</button>
            <button
              className="danger"
              onClick={() => {
                flushDraft();
                chatCommand({ op: 'close_app' }).catch(fail);
              }}
            >
              {t('quitConfirm')}
            </button>
          </div>
        </div>
      )}
    </div>
  );
}

interface MessageProps {
  message: ChatMessage;
  t: ReturnType<typeof translator>;
  onCopy: (text: string) => void;
  onLink: (url: string) => void;
}

function Message({ message, t, onCopy, onLink }: MessageProps) {
  const mine = message.role === 'user';
  const running = isRunning(message.status);
  return (
    <article className={`message ${mine ? 'user' : 'assistant'}`} data-status={message.status} data-id={message.id}>
      {!mine && <div className="model">{modelDisplayName(message.model)}</div>}
      {message.text &&
        (mine ? (
          <div className="text">{message.text}</div>
        ) : (
          // Plain text until the renderer has loaded.
          <Suspense fallback={<div className="text">{message.text}</div>}>
            <Markdown text={message.text} t={t} onLink={onLink} onCopy={onCopy} />
          </Suspense>
        ))}
      {running && (
        <div className="state" role="status">
          <span className="spinner" aria-hidden="true" />
          {t(message.status === 'counting' ? 'counting' : message.status === 'responding' ? 'responding' : 'waiting')}
        </div>
      )}
      {!mine && !running && message.status === 'completed' && !message.text && <div className="state">{t('responseEmpty')}</div>}
      {!mine && !running && message.status !== 'completed' && (
        <div className="state failed">
          {t(message.status === 'failed' ? 'failed' : message.status === 'incomplete' ? 'incomplete' : 'interrupted')}
          {message.status === 'failed' && ` ${t(errorTextKey(message.error ?? 'GENERATION_FAILED'))}`}
          {message.error && (
            <details>
              <summary>{t('details')}</summary>
              <code>{message.error}</code>
            </details>
          )}
        </div>
      )}
      {!mine && !running && message.text && (
        <button className="copy" onClick={() => onCopy(message.text)}>
          {t('copy')}
        </button>
      )}
    </article>
  );
}
