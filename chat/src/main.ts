// A minimal page over the bridge: the chats of the snapshot and the messages of the selected
// one, as plain text. It asks for its snapshot as it loads, which tells the program the page
// is ready (from then on the close button asks the page first).
import { ChatError, chatCommand, listen } from './bridge';
import './styles.css';

interface ChatSummary {
  id: string;
  title: string;
}

interface Message {
  id: string;
  role: string;
  text: string;
  status: string;
}

interface Snapshot {
  chats: ChatSummary[];
  selected_chat: string | null;
}

const chatList = document.getElementById('chats')!;
const conversation = document.getElementById('conversation')!;
const status = document.getElementById('status')!;
let shownChat: string | null = null;

function showError(fault: unknown) {
  status.textContent = fault instanceof ChatError ? fault.code : String(fault);
}

function drawChats(snapshot: Snapshot) {
  if (snapshot.chats.length === 0) {
    const empty = document.createElement('p');
    empty.className = 'empty';
    empty.textContent = 'No chats yet';
    chatList.replaceChildren(empty);
    return;
  }
  chatList.replaceChildren(
    ...snapshot.chats.map((chat) => {
      const button = document.createElement('button');
      button.textContent = chat.title || 'Untitled chat';
      button.setAttribute('aria-current', String(chat.id === shownChat));
      button.addEventListener('click', () => {
        chatCommand({ op: 'select_chat', chat_id: chat.id })
          .then(() => load())
          .catch(showError);
      });
      return button;
    }),
  );
}

async function drawConversation(chatId: string | null) {
  if (!chatId) {
    conversation.replaceChildren();
    return;
  }
  const page = await chatCommand<{ messages: Message[] }>({ op: 'detail', chat_id: chatId });
  conversation.replaceChildren(
    ...page.messages.map((message) => {
      const item = document.createElement('p');
      item.className = 'message';
      const role = document.createElement('span');
      role.className = 'role';
      role.textContent = `${message.role}: `;
      item.append(role, message.text);
      return item;
    }),
  );
}

async function load() {
  const snapshot = await chatCommand<Snapshot>({ op: 'snapshot' });
  shownChat = snapshot.selected_chat;
  drawChats(snapshot);
  await drawConversation(shownChat);
}

listen('chat:event', (payload) => {
  const chatId = (payload as { chat_id?: unknown } | null)?.chat_id;
  if (chatId === shownChat) drawConversation(shownChat).catch(showError);
});
// Nothing to keep for this page: closing goes ahead.
listen('chat:close-requested', () => {
  chatCommand({ op: 'close_app' }).catch(showError);
});

load().catch(showError);
