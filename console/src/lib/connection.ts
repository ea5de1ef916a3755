// The connection indicator's state, from the outcomes of the periodic status calls.
export type ConnectionState = 'connected' | 'checking' | 'authentication' | 'disconnected';

export interface ConnectionFacts {
  // When the last status call succeeded (ms), none before the first success.
  lastSuccessAt: number | null;
  // The last outcome: a success, a 401, any other failure; none before the first answer.
  last: 'success' | 'unauthorized' | 'failure' | null;
}

// A success older than this shows "checking": the server has stopped answering in time.
export const staleAfterMs = 8000;

export function connectionState(facts: ConnectionFacts, now: number): ConnectionState {
  switch (facts.last) {
    case 'unauthorized':
      return 'authentication';
    case 'failure':
      return 'disconnected';
    case 'success':
      return facts.lastSuccessAt !== null && now - facts.lastSuccessAt > staleAfterMs ? 'checking' : 'connected';
    default:
      return 'checking';
  }
}

export function recordOutcome(facts: ConnectionFacts, outcome: 'success' | 'unauthorized' | 'failure', now: number): ConnectionFacts {
  return { lastSuccessAt: outcome === 'success' ? now : facts.lastSuccessAt, last: outcome };
}
