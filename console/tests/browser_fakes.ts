// The few browser parts the console's logic uses, for tests under Node: an address with
// history, session storage, window events and a scripted fetch.
import { vi } from 'vitest';

export class MemoryStorage {
  private values = new Map<string, string>();
  getItem(key: string) {
    return this.values.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.values.set(key, String(value));
  }
  removeItem(key: string) {
    this.values.delete(key);
  }
  clear() {
    this.values.clear();
  }
}

export interface FakeBrowser {
  session: MemoryStorage;
  events: string[];
  replaced: string[];
  location: URL;
}

export function installBrowser(address = 'http://127.0.0.1:32180/overview'): FakeBrowser {
  const events: string[] = [];
  const replaced: string[] = [];
  const session = new MemoryStorage();
  const target = new EventTarget();
  const browser: FakeBrowser = { session, events, replaced, location: new URL(address) };
  const location = {
    get href() {
      return browser.location.href;
    },
    get pathname() {
      return browser.location.pathname;
    },
    get search() {
      return browser.location.search;
    },
    get hash() {
      return browser.location.hash;
    },
    replace(url: string) {
      replaced.push(url);
    },
  };
  vi.stubGlobal('window', {
    location,
    sessionStorage: session,
    history: {
      state: null,
      replaceState(_state: unknown, _title: string, url: string) {
        browser.location = new URL(url, browser.location);
      },
    },
    addEventListener: target.addEventListener.bind(target),
    removeEventListener: target.removeEventListener.bind(target),
    dispatchEvent(event: Event) {
      events.push(event.type);
      return target.dispatchEvent(event);
    },
  });
  return browser;
}

export interface Sent {
  url: string;
  method: string;
  headers: Record<string, string>;
  body: string | undefined;
}

// A fetch that answers each call with the next of `answers`: [status, body text] or an
// Error to throw (a network failure).
export function scriptFetch(answers: ([number, string] | Error)[]): Sent[] {
  const sent: Sent[] = [];
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string, init: RequestInit = {}) => {
      sent.push({
        url,
        method: init.method ?? 'GET',
        headers: { ...(init.headers as Record<string, string>) },
        body: init.body as string | undefined,
      });
      const next = answers.shift();
      if (next === undefined) throw new Error('no answer scripted');
      if (next instanceof Error) throw next;
      return new Response(next[1], { status: next[0] });
    }),
  );
  return sent;
}
