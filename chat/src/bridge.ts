// The page's road to the program: one command, `chatCommand`, whose promise resolves with the
// answer or rejects with a `ChatError`, and the events the program sends. The window passes
// the request as JSON text and answers with the JSON text of {"result": value} or
// {"error": {"code", "status"}}; events arrive through `window.__korvelChat.deliver`.

export interface ChatEvent {
  event: string;
  payload: unknown;
}

export class ChatError extends Error {
  readonly code: string;
  readonly status: number;

  constructor(code: string, status: number) {
    super(code);
    this.name = 'ChatError';
    this.code = code;
    this.status = status;
  }
}

interface ScriptMessageHandler {
  postMessage(message: string): Promise<string>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { chat_command?: ScriptMessageHandler } };
    __korvelChat?: { deliver(event: ChatEvent): void };
  }
}

type Listener = (payload: unknown) => void;
const listeners = new Map<string, Set<Listener>>();

window.__korvelChat = {
  deliver(event: ChatEvent) {
    for (const listener of listeners.get(event.event) ?? []) {
      try {
        listener(event.payload);
      } catch (fault) {
        console.error(fault);
      }
    }
  },
};

// Calls the program's one command with `request` ({"op": name, ...arguments}).
export async function chatCommand<T = unknown>(request: Record<string, unknown>): Promise<T> {
  const handler = window.webkit?.messageHandlers?.chat_command;
  if (!handler) throw new ChatError('BRIDGE_UNAVAILABLE', 0);
  const answer = JSON.parse(await handler.postMessage(JSON.stringify(request))) as {
    result?: T;
    error?: { code: string; status?: number };
  };
  if (answer.error) throw new ChatError(answer.error.code, answer.error.status ?? 0);
  return answer.result as T;
}

// Calls `listener` with the payload of every event named `name` until the returned function
// is called.
export function listen(name: string, listener: Listener): () => void {
  let set = listeners.get(name);
  if (!set) listeners.set(name, (set = new Set()));
  set.add(listener);
  return () => set.delete(listener);
}
