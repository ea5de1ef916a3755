// The chat window: the chat list (pinned, recent, search), the open conversation with its
// older pages and live replies, the composer whose draft is kept as the user types, its files
// and model menus, the chat actions and the window's dialogs.
import { ChevronDown, EllipsisVertical, PanelLeftClose, PanelLeftOpen, Paperclip, Plus, Settings as SettingsIcon } from 'lucide-react';
import { Suspense, lazy, memo, useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { chatCommand, listen } from './bridge';
import { displayLocale, translator } from './i18n/texts';
import { MessageCache, chooseModel, errorCode, errorTextKey, isRunning, modelDisplayName } from './lib/rules';
import {
  emptySnapshot,
  type Attachment,
  type ChatDetail,
  type ChatMessage,
  type ChatSummary,
  type Snapshot,
} from './lib/types';
import { AttachmentChips } from './window/Attachments';
import { ChatList } from './window/ChatList';
import { ConfirmDialog, PreviewDialog, RenameDialog, UpdateDialog, type Confirmation } from './window/Dialogs';
import { ChatActionsMenu, FilesMenu, ModelMenu } from './window/Menus';
import { errorStatus, fileEntries, type FileEntry } from './window/rules';

const Markdown = lazy(() => import('./Markdown'));
const Settings = lazy(() => import('./settings/SettingsDialog'));

const draftDelayMs = 300;
const minComposerPx = 46;
const maxComposerPx = 180;
const nearEndPx = 110;
const discoveryEveryMs = 30_000;

export type SettingsTab = 'general' | 'ai';
interface Failure {
  code: string;
  status: number | null;
}

export function App() {
  const [snapshot, setSnapshot] = useState<Snapshot>(emptySnapshot);
  const [open, setOpen] = useState<ChatDetail | null>(null);
  const [text, setText] = useState('');
  const [error, setError] = useState<Failure | null>(null);
  const [loading, setLoading] = useState(true);
  const [sending, setSending] = useState(false);
  const [query, setQuery] = useState('');
  const [toast, setToast] = useState<string | null>(null);
  const [confirmation, setConfirmation] = useState<Confirmation | null>(null);
  const [renaming, setRenaming] = useState<ChatSummary | null>(null);
  const [imagePreview, setImagePreview] = useState<{ name: string; url: string } | null>(null);
  const [updateAsked, setUpdateAsked] = useState(false);
  const [settingsTab, setSettingsTab] = useState<SettingsTab | null>(null);
  const [menu, setMenu] = useState<'files' | 'model' | null>(null);
  // The chat whose actions menu is open, and where: the top bar or its row in the list.
  const [actions, setActions] = useState<{ chatId: string; at: 'top' | 'row' } | null>(null);
  const [dropping, setDropping] = useState(false);
  const [collapsed, setCollapsed] = useState(false);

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
  const fail = useCallback((rejection: unknown) => {
    const code = errorCode(rejection);
    // The status belongs to the program's own failure, not to a code made up here.
    setError({ code, status: code === 'LOCAL_OPERATION_FAILED' ? null : errorStatus(rejection) });
  }, []);
  const dialogOpen = confirmation !== null || renaming !== null || imagePreview !== null || updateAsked || settingsTab !== null;
  const dialogOpenRef = useRef(dialogOpen);
  dialogOpenRef.current = dialogOpen;
  const closeMenus = useCallback(() => {
    setMenu(null);
    setActions(null);
  }, []);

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

  // A pending save of a chat about to be removed is held back (it would only fail), and sent
  // after all when the removal fails.
  const holdDraft = (chatId?: string) => {
    const pending = pendingDraft.current;
    if (!pending || (chatId !== undefined && pending.chatId !== chatId)) return () => {};
    window.clearTimeout(pending.timer);
    pendingDraft.current = null;
    return () => saveDraft(pending.chatId, pending.text);
  };

  const scrollToEnd = () => {
    const view = conversation.current;
    if (view) view.scrollTop = view.scrollHeight;
  };

  const openChat = useCallback(
    async (chatId: string) => {
      flushDraft();
      const mine = ++attempt.current;
      closeMenus();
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
    [cache, closeMenus, fail, flushDraft],
  );

  // A new chat goes first in the list and is opened.
  const createChat = useCallback(
    async (model: string) => {
      const summary = await chatCommand<ChatSummary>({ op: 'new_chat', model });
      setSnapshot((s) => ({ ...s, chats: [summary, ...s.chats.filter((c) => c.id !== summary.id)] }));
      await openChat(summary.id);
    },
    [openChat],
  );

  // Discovery again every 30 s and when the window gets the focus, one at a time. A failure
  // keeps the record but greys the connection's dot; a record of another connection is dropped.
  const discovering = useRef(false);
  const refreshDiscovery = useCallback(async (connectionId: string) => {
    if (discovering.current) return;
    discovering.current = true;
    try {
      const record = await chatCommand<Snapshot['discovery']>({ op: 'discover' });
      setSnapshot((s) =>
        record && s.connection?.id === connectionId && record.connection_id === connectionId ? { ...s, discovery: record } : s,
      );
    } catch {
      setSnapshot((s) =>
        s.discovery && s.connection?.id === connectionId && s.discovery.connection_id === connectionId
          ? { ...s, discovery: { ...s.discovery, connected: false } }
          : s,
      );
    } finally {
      discovering.current = false;
    }
  }, []);
  const liveConnection = loading ? null : (snapshot.connection?.id ?? null);
  useEffect(() => {
    if (!liveConnection) return;
    const refresh = () => void refreshDiscovery(liveConnection);
    const timer = window.setInterval(refresh, discoveryEveryMs);
    window.addEventListener('focus', refresh);
    return () => {
      window.clearInterval(timer);
      window.removeEventListener('focus', refresh);
    };
  }, [liveConnection, refreshDiscovery]);

  // Start-up: the snapshot, the discovery of its connection, then the chat to show.
  useEffect(() => {
    let gone = false;
    (async () => {
      try {
        let shown = await chatCommand<Snapshot>({ op: 'snapshot' });
        if (gone) return;
        setSnapshot(shown);
        if (shown.connection) {
          discovering.current = true;
          try {
            const discovery = await chatCommand<Snapshot['discovery']>({ op: 'discover' });
            if (discovery && discovery.connection_id === shown.connection.id) {
              shown = { ...shown, discovery };
              setSnapshot(shown);
            }
          } catch (rejection) {
            fail(rejection);
          } finally {
            discovering.current = false;
          }
        }
        if (shown.chats.length > 0) {
          const chosen = shown.chats.find((c) => c.id === shown.selected_chat) ?? shown.chats[0];
          await openChat(chosen.id);
        } else if (shown.connection) {
          await createChat(chooseModel(shown.discovery?.models ?? [], shown.preferences.preferred_model, shown.discovery?.fallback_model));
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
  }, [createChat, fail, openChat]);

  // Live replies: the cache, the list's busy dot, and the open conversation.
  useEffect(
    () =>
      listen('chat:event', (payload) => {
        const message = (payload as { message?: ChatMessage } | null)?.message;
        if (!message || typeof message.id !== 'string') return;
        cache.put(message);
        const busy = isRunning(message.status);
        // The list is left alone (and not drawn again) unless the chat's busy dot changes.
        setSnapshot((s) =>
          s.chats.some((c) => c.id === message.chat_id && c.busy !== busy)
            ? { ...s, chats: s.chats.map((c) => (c.id === message.chat_id ? { ...c, busy } : c)) }
            : s,
        );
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
            if (fresh.chats.some((c) => c.busy)) setConfirmation({ kind: 'quit' });
            else return chatCommand({ op: 'close_app' });
          })
          .catch(fail);
      }),
    [fail, flushDraft],
  );

  // An update waits for the user: stay refuses it, quit lets the program close for it.
  useEffect(() => {
    const requested = listen('chat:update-requested', () => setUpdateAsked(true));
    const finished = listen('chat:update-finished', () => setUpdateAsked(false));
    return () => {
      requested();
      finished();
    };
  }, []);

  // Files dragged over the window: the overlay, and on a drop their import into the open
  // chat; nothing of it while a dialog is open.
  useEffect(() => {
    const over = listen('chat:drag-over', () => {
      if (!dialogOpenRef.current) setDropping(true);
    });
    const leave = listen('chat:drag-leave', () => {
      if (!dialogOpenRef.current) setDropping(false);
    });
    const drop = listen('chat:drop', (payload) => {
      if (dialogOpenRef.current) return;
      setDropping(false);
      const paths = (payload as { paths?: unknown } | null)?.paths;
      const chatId = openId.current;
      if (!chatId || !Array.isArray(paths) || paths.length === 0) return;
      chatCommand<Attachment[]>({ op: 'import_files', chat_id: chatId, paths })
        .then((attachments) => setOpen((o) => (o && o.chat.id === chatId ? { ...o, attachments } : o)))
        .catch(fail);
    });
    return () => {
      over();
      leave();
      drop();
    };
  }, [fail]);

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

  const openSettings = useCallback(
    (tab: SettingsTab) => {
      closeMenus();
      setSettingsTab(tab);
    },
    [closeMenus],
  );

  // The list as the program answered it; the open chat takes its new title, pin and model.
  const applyChats = (chats: ChatSummary[]) => {
    setSnapshot((s) => ({ ...s, chats }));
    setOpen((o) => {
      const listed = o && chats.find((c) => c.id === o.chat.id);
      return o && listed ? { ...o, chat: { ...o.chat, title: listed.title, pinned: listed.pinned, model: listed.model } } : o;
    });
  };
  const editChat = async (chatId: string, action: 'rename' | 'pin' | 'model', value: string) => {
    try {
      applyChats(await chatCommand<ChatSummary[]>({ op: 'edit_chat', chat_id: chatId, action, value }));
    } catch (rejection) {
      fail(rejection);
    }
  };

  const models = snapshot.discovery?.models ?? [];
  const preferred = snapshot.preferences.preferred_model;
  // A fresh, untouched chat of this connection is kept rather than another one made.
  const newChat = async () => {
    if (loading) return;
    if (!snapshot.connection) {
      openSettings('ai');
      return;
    }
    flushDraft();
    closeMenus();
    if (open && !foreign && !busy && open.messages.length === 0 && open.attachments.length === 0 && text === '') {
      if (preferred && preferred !== open.chat.model) await editChat(open.chat.id, 'model', chooseModel(models, preferred));
      composer.current?.focus();
      return;
    }
    try {
      await createChat(chooseModel(models, preferred, open?.chat.model));
    } catch (rejection) {
      fail(rejection);
    }
  };

  // Where a removed open chat leaves the window: the first chat left, a new one, or the
  // welcome view without a connection.
  const replaceOpen = async (chats: ChatSummary[]) => {
    if (chats.length > 0) return openChat(chats[0].id);
    openId.current = null;
    setOpen(null);
    setText('');
    if (snapshot.connection) await createChat(chooseModel(models, preferred));
  };

  const confirm = async (asked: Confirmation) => {
    setConfirmation(null);
    let restoreDraft = () => {};
    try {
      if (asked.kind === 'quit') {
        flushDraft();
        await chatCommand({ op: 'close_app' });
      } else if (asked.kind === 'external') {
        await chatCommand({ op: 'open_link', url: asked.url });
      } else if (asked.kind === 'delete') {
        restoreDraft = holdDraft(asked.chatId);
        const chats = await chatCommand<ChatSummary[]>({ op: 'delete_chat', chat_id: asked.chatId });
        restoreDraft = () => {};
        setSnapshot((s) => ({ ...s, chats }));
        if (asked.chatId === openId.current) await replaceOpen(chats);
      } else if (asked.kind === 'clear') {
        restoreDraft = holdDraft();
        await chatCommand({ op: 'clear_history' });
        restoreDraft = () => {};
        setSnapshot((s) => ({ ...s, chats: [] }));
        await replaceOpen([]);
      } else if (asked.kind === 'copy' && open) {
        const copy = await chatCommand<ChatSummary>({ op: 'clone_chat', chat_id: open.chat.id });
        setSnapshot((s) => ({ ...s, chats: [copy, ...s.chats.filter((c) => c.id !== copy.id)] }));
        await openChat(copy.id);
      }
    } catch (rejection) {
      restoreDraft();
      fail(rejection);
    }
  };

  const updateAnswer = async (quit: boolean) => {
    try {
      if (!quit) {
        setUpdateAsked(false);
        await chatCommand({ op: 'refuse_update' });
        return;
      }
      const granted = await chatCommand<boolean>({ op: 'update_requested' });
      setUpdateAsked(false);
      if (granted === true) {
        flushDraft();
        await chatCommand({ op: 'close_app' });
      }
    } catch (rejection) {
      setUpdateAsked(false);
      fail(rejection);
    }
  };

  const filesOff = loading || sending || !open || busy || foreign || !modelRecord;
  const modelOff = loading || sending || !open || busy || foreign;
  const pickFiles = async (entry: FileEntry) => {
    setMenu(null);
    if (!open) return;
    const chatId = open.chat.id;
    try {
      const attachments = await chatCommand<Attachment[]>({ op: 'pick_files', chat_id: chatId, category: entry.category, label: entry.label });
      setOpen((o) => (o && o.chat.id === chatId ? { ...o, attachments } : o));
    } catch (rejection) {
      fail(rejection);
    }
    composer.current?.focus();
  };
  const removeAttachment = async (file: Attachment) => {
    if (!open) return;
    const chatId = open.chat.id;
    try {
      const attachments = await chatCommand<Attachment[]>({ op: 'remove_attachment', chat_id: chatId, file_id: file.id });
      setOpen((o) => (o && o.chat.id === chatId ? { ...o, attachments } : o));
    } catch (rejection) {
      fail(rejection);
    }
  };
  const previewFile = useCallback(
    async (chatId: string, messageId: string | null, file: Attachment) => {
      try {
        setImagePreview(await chatCommand<{ name: string; url: string }>({ op: 'preview', chat_id: chatId, message_id: messageId, file_id: file.id }));
      } catch (rejection) {
        fail(rejection);
      }
    },
    [fail],
  );
  const chooseChatModel = (id: string) => {
    setMenu(null);
    if (open) void editChat(open.chat.id, 'model', id);
    composer.current?.focus();
  };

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
  // Stable, so the messages that did not change are not drawn again.
  const askLink = useCallback((url: string) => setConfirmation({ kind: 'external', url }), []);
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

  // Shortcuts, none while a dialog is open: Ctrl+N (or Cmd+N) a new chat, Ctrl+K the search
  // field, Ctrl+, the settings; Escape closes the menus and leaves the search field.
  const latest = useRef({ newChat, openSettings });
  latest.current = { newChat, openSettings };
  useEffect(() => {
    const onWindowKey = (event: globalThis.KeyboardEvent) => {
      if (dialogOpenRef.current) return;
      const key = event.key.toLowerCase();
      if ((event.ctrlKey || event.metaKey) && !event.altKey && (key === 'n' || key === 'k' || key === ',')) {
        event.preventDefault();
        if (key === 'n') void latest.current.newChat();
        else if (key === ',') latest.current.openSettings('general');
        else searchField.current?.focus();
      } else if (event.key === 'Escape') {
        setMenu(null);
        setActions(null);
        if (document.activeElement === searchField.current) {
          setQuery('');
          searchField.current?.blur();
        }
      }
    };
    window.addEventListener('keydown', onWindowKey);
    return () => window.removeEventListener('keydown', onWindowKey);
  }, []);

  // A click outside the composer closes its menus, one outside a chat's actions its menu.
  useEffect(() => {
    const onPointer = (event: PointerEvent) => {
      const target = event.target as Element | null;
      if (!target?.closest?.('.composer')) setMenu(null);
      if (!target?.closest?.('.actions-anchor')) setActions(null);
    };
    window.addEventListener('pointerdown', onPointer);
    return () => window.removeEventListener('pointerdown', onPointer);
  }, []);

  const openRowActions = useCallback((chatId: string) => {
    setMenu(null);
    setActions({ chatId, at: 'row' });
  }, []);

  const host = (() => {
    try {
      return snapshot.connection ? new URL(snapshot.connection.url).hostname : '';
    } catch {
      return '';
    }
  })();
  const connected = !!snapshot.connection && snapshot.discovery?.connected === true;
  const actionsChat = actions && snapshot.chats.find((c) => c.id === actions.chatId);
  const actionsMenu = actionsChat && (
    <ChatActionsMenu
      pinned={actionsChat.pinned}
      busy={actionsChat.busy || (actionsChat.id === open?.chat.id && busy)}
      t={t}
      onRename={() => {
        setActions(null);
        setRenaming(actionsChat);
      }}
      onPin={(pinned) => {
        setActions(null);
        void editChat(actionsChat.id, 'pin', String(pinned));
      }}
      onDelete={() => {
        setActions(null);
        setConfirmation({ kind: 'delete', chatId: actionsChat.id, title: actionsChat.title });
      }}
      onClear={() => {
        setActions(null);
        setConfirmation({ kind: 'clear' });
      }}
    />
  );
  const modelName = open?.chat.model ? modelDisplayName(open.chat.model) : t('chooseModel');

  // After the settings dialog: a fresh snapshot when it names the same connection, then its
  // discovery. Failures leave the window as it was.
  const shownSnapshot = useRef(snapshot);
  shownSnapshot.current = snapshot;
  const settingsClosed = async () => {
    setSettingsTab(null);
    const before = shownSnapshot.current.connection?.id ?? null;
    try {
      const fresh = await chatCommand<Snapshot>({ op: 'snapshot' });
      if ((fresh.connection?.id ?? null) !== before) return;
      setSnapshot(fresh);
      if (fresh.connection) await refreshDiscovery(fresh.connection.id);
    } catch {
      // The dialog's own answers already stand.
    }
  };
  // A saved connection without an open chat gets a new chat first.
  const settingsSaved = async (fresh: Snapshot) => {
    setSettingsTab(null);
    setSnapshot(fresh);
    shownSnapshot.current = fresh;
    if (!openId.current && fresh.connection) {
      const model = chooseModel(fresh.discovery?.models ?? [], fresh.preferences.preferred_model, fresh.discovery?.fallback_model);
      await createChat(model).catch(fail);
    }
    await settingsClosed();
  };

  return (
    <div className="window" data-settings={settingsTab ?? undefined} data-collapsed={collapsed || undefined}>
      <aside className="sidebar" hidden={collapsed}>
        <div className="brand">
          <span className="brand-name">
            <img className="brand-mark" src="/icon.png" alt="" width={20} height={20} />
            AI Chat
          </span>
          <button className="icon-button" aria-label={t('close')} aria-expanded="true" onClick={() => setCollapsed(true)}>
            <PanelLeftClose size={16} aria-hidden="true" />
          </button>
        </div>
        <button className="new-chat" onClick={() => void newChat()}>
          <Plus size={16} aria-hidden="true" />
          {t('newChat')}
        </button>
        <input
          ref={searchField}
          className="search"
          type="search"
          aria-label={t('search')}
          placeholder={t('searchPlaceholder')}
          value={query}
          onChange={(e) => setQuery(e.target.value)}
        />
        <ChatList
          chats={snapshot.chats}
          query={query}
          locale={locale}
          t={t}
          openChatId={open?.chat.id ?? null}
          menuChatId={actions?.at === 'row' ? actions.chatId : null}
          menu={actions?.at === 'row' ? actionsMenu : null}
          onOpen={openChat}
          onActions={openRowActions}
        />
        <footer className="sidebar-footer">
          <button className="footer-button" onClick={() => openSettings('general')}>
            <SettingsIcon size={16} aria-hidden="true" />
            {t('settings')}
          </button>
          <button className="footer-button connection-label" onClick={() => openSettings('ai')}>
            <span className="dot" data-connected={connected} aria-hidden="true" />
            <span className="label">{host ? `AI Server · ${host}` : 'AI Server'}</span>
          </button>
        </footer>
      </aside>
      <main className="workspace">
        <header className="top-bar">
          {collapsed && (
            <button className="icon-button" aria-label="AI Chat" aria-expanded="false" onClick={() => setCollapsed(false)}>
              <PanelLeftOpen size={16} aria-hidden="true" />
            </button>
          )}
          <h1>{open ? open.chat.title || t('newChat') : 'Korvel AI Chat'}</h1>
          {!snapshot.connection && <span className="badge">{t('localOnly')}</span>}
          {open && (
            <div className="top-actions actions-anchor">
              <button
                className="icon-button"
                aria-label={t('chatActions')}
                aria-haspopup="menu"
                aria-expanded={actions?.at === 'top'}
                onClick={() => {
                  setMenu(null);
                  setActions((a) => (a?.at === 'top' ? null : { chatId: open.chat.id, at: 'top' }));
                }}
              >
                <EllipsisVertical size={18} aria-hidden="true" />
              </button>
              {actions?.at === 'top' && actionsMenu}
            </div>
          )}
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
            <Message
              key={message.id}
              message={message}
              t={t}
              locale={locale}
              onCopy={copyText}
              onLink={askLink}
              onPreview={previewFile}
            />
          ))}
        </div>
        {error && (
          <div className="error-note" role="alert">
            <span>{t(errorTextKey(error.code))}</span>
            <details>
              <summary>{t('details')}</summary>
              <code>{error.code}</code>
              {error.status !== null && <span className="status"> · HTTP {error.status}</span>}
            </details>
            <button onClick={() => setError(null)}>{t('close')}</button>
          </div>
        )}
        {foreign && (
          <div className="notice">
            <span>{t('bindingChanged')}</span>
            <button onClick={() => setConfirmation({ kind: 'copy' })}>{t('bindingCopy')}</button>
          </div>
        )}
        {snapshot.secret_status === 'required' && (
          <div className="notice">
            <span>{t('keyRequired')}</span>
            <button onClick={() => openSettings('ai')}>{t('connectionChange')}</button>
          </div>
        )}
        <div className="composer">
          {open && (
            <AttachmentChips
              attachments={open.attachments}
              locale={locale}
              t={t}
              disabled={composerOff}
              onPreview={(file) => void previewFile(open.chat.id, null, file)}
              onRemove={(file) => void removeAttachment(file)}
            />
          )}
          <div className="composer-row">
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
          <div className="composer-tools">
            <button
              className="icon-button"
              aria-label={t('selectFiles')}
              aria-haspopup="menu"
              aria-expanded={menu === 'files'}
              disabled={filesOff}
              onClick={() => {
                setActions(null);
                setMenu((m) => (m === 'files' ? null : 'files'));
              }}
            >
              <Paperclip size={16} aria-hidden="true" />
            </button>
            <button
              className="model-button"
              aria-label={`${t('model')}: ${modelName}`}
              aria-haspopup="menu"
              aria-expanded={menu === 'model'}
              disabled={modelOff}
              onClick={() => {
                setActions(null);
                setMenu((m) => (m === 'model' ? null : 'model'));
              }}
            >
              {modelName}
              <ChevronDown size={14} aria-hidden="true" />
            </button>
            {menu === 'files' && !filesOff && (
              <FilesMenu entries={fileEntries(snapshot.discovery, modelRecord, t)} t={t} onPick={(entry) => void pickFiles(entry)} />
            )}
            {menu === 'model' && !modelOff && open && (
              <ModelMenu
                models={models}
                chosen={open.chat.model}
                t={t}
                onChoose={chooseChatModel}
                onSettings={() => openSettings('ai')}
              />
            )}
          </div>
        </div>
        <p className="hint">{t('shortcuts')}</p>
      </main>
      {dropping && (
        <div className="drop-overlay">
          <p>{t('dropFiles')}</p>
        </div>
      )}
      {toast && (
        <div className="toast" role="status">
          {toast}
        </div>
      )}
      {confirmation && (
        <ConfirmDialog confirmation={confirmation} t={t} onCancel={() => setConfirmation(null)} onConfirm={(c) => void confirm(c)} />
      )}
      {renaming && (
        <RenameDialog
          title={renaming.title}
          t={t}
          onCancel={() => setRenaming(null)}
          onSave={(title) => {
            setRenaming(null);
            void editChat(renaming.id, 'rename', title);
          }}
        />
      )}
      {imagePreview && <PreviewDialog image={imagePreview} t={t} onClose={() => setImagePreview(null)} />}
      {settingsTab && (
        <Suspense fallback={null}>
          <Settings
            snapshot={snapshot}
            tab={settingsTab}
            t={t}
            onSaved={(fresh) => void settingsSaved(fresh)}
            onClose={() => void settingsClosed()}
            onClearHistory={() => setConfirmation({ kind: 'clear' })}
          />
        </Suspense>
      )}
      {updateAsked && <UpdateDialog t={t} onStay={() => void updateAnswer(false)} onQuit={() => void updateAnswer(true)} />}
    </div>
  );
}

interface MessageProps {
  message: ChatMessage;
  t: ReturnType<typeof translator>;
  locale: string;
  onCopy: (text: string) => void;
  onLink: (url: string) => void;
  onPreview: (chatId: string, messageId: string, file: Attachment) => void;
}

// Unchanged messages are skipped: an event re-renders only the message it carries.
const Message = memo(function Message({ message, t, locale, onCopy, onLink, onPreview }: MessageProps) {
  const mine = message.role === 'user';
  const running = isRunning(message.status);
  return (
    <article className={`message ${mine ? 'user' : 'assistant'}`} data-status={message.status} data-id={message.id}>
      {!mine && <div className="model">{modelDisplayName(message.model)}</div>}
      <AttachmentChips
        attachments={message.attachments ?? []}
        locale={locale}
        t={t}
        onPreview={(file) => onPreview(message.chat_id, message.id, file)}
      />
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
});
