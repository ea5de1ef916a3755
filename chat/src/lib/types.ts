// The shapes the program's commands answer with, as far as the page reads them.
export interface ChatSummary {
  id: string;
  title: string;
  model: string;
  connection_id: string;
  pinned: boolean;
  busy: boolean;
  draft?: string;
}

export interface Attachment {
  id: string;
  name: string;
  kind: string;
  mime: string;
  bytes: number;
}

export interface ChatMessage {
  id: string;
  ordinal: number;
  chat_id: string;
  role: string;
  text: string;
  model: string;
  status: string;
  error?: string | null;
  attachments?: Attachment[];
}

export interface ModelRecord {
  id: string;
  can_submit?: boolean;
  // "supported", "unsupported" or "unknown" for each.
  attachments?: { images?: string; text?: string };
  identity?: { llm?: string; version?: string; quantization?: string };
  reason?: string;
}

// One text format the server takes as an attachment.
export interface TextFormat {
  category: string;
  extensions: string[];
  mime_type?: string;
}

export interface Discovery {
  connection_id: string;
  capabilities?: { attachments?: { text?: { state?: string; formats?: unknown } } } | null;
  connected?: boolean;
  models?: ModelRecord[];
  fallback_model?: string | null;
}

export interface Snapshot {
  version: string;
  preferences: { locale: string; theme: string; output_budget: number; preferred_model?: string | null };
  connection: { id: string; url: string; has_key: boolean; remembered: boolean } | null;
  secret_status: string;
  discovery: Discovery | null;
  chats: ChatSummary[];
  selected_chat: string | null;
  data_directory: string;
}

export interface ChatDetail {
  chat: ChatSummary;
  messages: ChatMessage[];
  has_older: boolean;
  attachments: Attachment[];
}

// What the page shows before the program's first answer.
export const emptySnapshot: Snapshot = {
  version: '1.0.4',
  preferences: { locale: 'auto', theme: 'system', output_budget: 1024, preferred_model: null },
  connection: null,
  secret_status: 'none',
  discovery: null,
  chats: [],
  selected_chat: null,
  data_directory: '',
};
