// The one way the console calls its server: every page goes through `api`.
import {
  authRequiredEvent,
  csrfKey,
  operationIdPattern,
  readSession,
  tlsOperationKey,
  tokenKey,
  writeSession,
} from './storage_keys';

export class ApiError extends Error {
  constructor(
    readonly code: string,
    readonly status: number,
  ) {
    super(code);
    this.name = 'ApiError';
  }
}

export interface ApiOptions {
  method?: 'GET' | 'POST' | 'PUT' | 'DELETE';
  body?: unknown;
  signal?: AbortSignal;
  timeoutMs?: number;
}

type Json = Record<string, unknown>;

// Moves an operation id carried in the address (`tls-operation`, set when the tab moved to
// HTTPS) into session storage, when it is well-formed, and takes it out of the address.
export function adoptTlsOperation(): void {
  const url = new URL(window.location.href);
  const carried = url.searchParams.get('tls-operation');
  if (carried === null) return;
  if (operationIdPattern.test(carried)) writeSession(tlsOperationKey, carried);
  url.searchParams.delete('tls-operation');
  window.history.replaceState(window.history.state, '', `${url.pathname}${url.search}${url.hash}`);
}

// The HTTPS address to move the tab to, from a 426's `canonical_url`: only an https address
// without user name or password; its origin with the current path.
export function httpsTarget(canonical: unknown, tlsOperation: string | null): string | null {
  if (typeof canonical !== 'string') return null;
  let parsed: URL;
  try {
    parsed = new URL(canonical);
  } catch {
    return null;
  }
  if (parsed.protocol !== 'https:' || parsed.username !== '' || parsed.password !== '') return null;
  const target = new URL(window.location.pathname, parsed.origin);
  if (tlsOperation !== null && operationIdPattern.test(tlsOperation)) target.searchParams.set('tls-operation', tlsOperation);
  return target.toString();
}

function parseBody(text: string): unknown {
  try {
    const parsed: unknown = JSON.parse(text);
    return parsed !== null && typeof parsed === 'object' ? parsed : {};
  } catch {
    return {};
  }
}

function errorOf(body: unknown): Json | null {
  if (body === null || typeof body !== 'object' || Array.isArray(body)) return null;
  const error = (body as Json).error;
  return error !== null && typeof error === 'object' ? (error as Json) : null;
}

function signalFor(options: ApiOptions): AbortSignal | undefined {
  const signals: AbortSignal[] = [];
  if (options.signal) signals.push(options.signal);
  if (options.timeoutMs !== undefined) signals.push(AbortSignal.timeout(options.timeoutMs));
  if (signals.length === 0) return undefined;
  return signals.length === 1 ? signals[0] : AbortSignal.any(signals);
}

// Calls `path` below /api/v1. Resolves with the parsed answer of a 2xx; rejects with an
// ApiError carrying the answer's code (or "NETWORK_ERROR") and status otherwise.
export async function api<T = Json>(path: string, options: ApiOptions = {}): Promise<T> {
  adoptTlsOperation();
  const method = options.method ?? 'GET';
  const token = readSession(tokenKey);
  const csrf = readSession(csrfKey);
  const headers: Record<string, string> = {};
  if (method !== 'GET') headers['Content-Type'] = 'application/json';
  if (token !== null) headers.Authorization = `Bearer ${token}`;
  if (csrf !== null) headers['X-CSRF-Token'] = csrf;

  let response: Response;
  let body: unknown;
  try {
    response = await fetch(`/api/v1${path}`, {
      method,
      headers,
      body: method === 'GET' ? undefined : JSON.stringify(options.body ?? {}),
      signal: signalFor(options),
      credentials: 'same-origin',
    });
    body = parseBody(await response.text());
  } catch {
    throw new ApiError('NETWORK_ERROR', 0);
  }

  const error = errorOf(body);
  const code = typeof error?.code === 'string' ? error.code : null;
  if (response.status === 426 && code === 'HTTPS_REQUIRED') {
    const target = httpsTarget(error?.canonical_url, readSession(tlsOperationKey));
    if (target !== null) window.location.replace(target);
  }
  if (response.status === 401 && path !== '/security/login' && readSession(tokenKey) === token) {
    window.dispatchEvent(new Event(authRequiredEvent));
  }
  if (response.status < 200 || response.status > 299) throw new ApiError(code ?? 'NETWORK_ERROR', response.status);
  return body as T;
}

// Stores what a login answered.
export function keepCredentials(answer: { token?: unknown; csrf?: unknown }): void {
  if (typeof answer.token === 'string') writeSession(tokenKey, answer.token);
  if (typeof answer.csrf === 'string') writeSession(csrfKey, answer.csrf);
}
