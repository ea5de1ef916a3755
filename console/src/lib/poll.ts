// Repeats an async step while a component is shown: at once, then every `intervalMs` after
// the previous run has ended (a slow server never piles up calls). Changing `key` restarts
// it at once (a page or tab change).
import { useEffect, useRef } from 'react';

export function usePoll(step: (signal: AbortSignal) => Promise<void>, intervalMs: number, key: unknown = null): void {
  const latest = useRef(step);
  latest.current = step;
  useEffect(() => {
    const controller = new AbortController();
    let timer: ReturnType<typeof setTimeout> | undefined;
    const run = async () => {
      try {
        await latest.current(controller.signal);
      } catch {
        // Each step reports its own failures.
      }
      if (!controller.signal.aborted) timer = setTimeout(run, intervalMs);
    };
    void run();
    return () => {
      controller.abort();
      clearTimeout(timer);
    };
  }, [intervalMs, key]);
}
