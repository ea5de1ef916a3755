// The page's rules that need no screen: error codes and their texts, model names and choice,
// message states and the cache of live messages.
import type { MessageKey } from '../i18n/texts';
import type { ChatMessage, ModelRecord } from './types';

// The code a failed call shows: the rejection's own code when it looks like one, a bare
// upper-case text, or LOCAL_OPERATION_FAILED for anything else (framework faults included).
export function errorCode(rejection: unknown): string {
  const code = (rejection as { code?: unknown } | null)?.code;
  if (typeof code === 'string' && /^[A-Za-z0-9_]{1,128}$/.test(code)) return code;
  if (typeof rejection === 'string' && /^[A-Z_]+$/.test(rejection)) return rejection;
  return 'LOCAL_OPERATION_FAILED';
}

const textRules: [(code: string) => boolean, MessageKey][] = [
  [(c) => c === 'SERVER_INCOMPATIBLE', 'serverIncompatible'],
  [(c) => ['CONNECTION_REQUIRED', 'FILE_CLIENT_KEY_REQUIRED', 'REASONING_CLIENT_KEY_REQUIRED'].includes(c), 'connectionRequired'],
  [has('CONTEXT', 'INPUT_FILE_LIMIT', 'CONVERSATION_TOO_LARGE', 'IMAGE_LIMIT', 'BODY_TOO_LARGE'), 'contextExceeded'],
  [has('MODEL_NOT', 'MODEL_IMAGE', 'MODEL_FILE', 'CAPABILITY', 'COUNT_UNQUALIFIED'), 'modelUnavailable'],
  [has('UNREACHABLE', 'TIMEOUT', 'TLS', 'CERTIFICATE', 'REDIRECT'), 'unreachable'],
  [has('UNAUTHORIZED', 'FORBIDDEN', 'PERMISSION', 'CLIENT_KEY', 'ACCESS_DENIED', 'CSRF_REQUIRED'), 'permissionDenied'],
  [(c) => c === 'INVALID_CREDENTIALS', 'ui.auth.invalidCredentials'],
  [(c) => c === 'VAULT_UNAVAILABLE', 'sessionOnly'],
  [(c) => c === 'OPERATION_ADMISSION_UNKNOWN', 'operationUncertain'],
  [(c) => c === 'ACTIVE_CHAT_LIMIT', 'maxActive'],
  [(c) => c === 'CHAT_CONNECTION_CHANGED', 'bindingChanged'],
  [has('FILE_TYPE', 'FILE_SIZE', 'ATTACHMENT_LIMIT'), 'unsupportedAttachment'],
];

function has(...parts: string[]) {
  return (code: string) => parts.some((part) => code.includes(part));
}

// The text key for a code: the first rule that matches, else requestError.
export function errorTextKey(code: string): MessageKey {
  return textRules.find(([matches]) => matches(code))?.[1] ?? 'requestError';
}

// medium-3 reads Medium/3; other ids stay as they are.
export function modelDisplayName(id: string): string {
  const match = /^(mini|basic|medium|advanced)-(\d+)$/i.exec(id);
  if (!match) return id;
  const word = match[1].toLowerCase();
  return `${word[0].toUpperCase()}${word.slice(1)}/${match[2]}`;
}

// The model a new chat gets: the preferred one (or else the fallback) when listed and
// submittable; without either, the first submittable; otherwise none ("").
export function chooseModel(models: readonly ModelRecord[], preferred?: string | null, fallback?: string | null): string {
  const usable = (id: string) => models.some((m) => m.id === id && m.can_submit !== false);
  if (preferred) return usable(preferred) ? preferred : '';
  if (fallback) return usable(fallback) ? fallback : '';
  return models.find((m) => m.can_submit !== false)?.id ?? '';
}

const running = new Set(['counting', 'waiting', 'responding']);
export const isRunning = (status: string) => running.has(status);
export const isFinal = (status: string) => !running.has(status);

// The newest version of every message a live event reported, in the order each was first
// seen. Past 24 entries, final ones (never the one just put) go until 16 remain.
export class MessageCache {
  private readonly entries = new Map<string, ChatMessage>();

  put(message: ChatMessage) {
    this.entries.set(message.id, message);
    if (this.entries.size <= 24) return;
    for (const [id, entry] of this.entries) {
      if (this.entries.size <= 16) break;
      if (id !== message.id && isFinal(entry.status)) this.entries.delete(id);
    }
  }

  get(id: string) {
    return this.entries.get(id);
  }

  get size() {
    return this.entries.size;
  }

  // A loaded message, or the cached one when that has more text or has finished.
  merge(message: ChatMessage): ChatMessage {
    const cached = this.entries.get(message.id);
    if (cached && (cached.text.length > message.text.length || isFinal(cached.status))) return cached;
    return message;
  }
}
