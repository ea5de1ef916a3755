// Following an update this tab started, from the answers of GET /updates.
export interface UpdateTransaction {
  id: string;
  phase: string;
  version?: string;
  previous_version?: string;
  error?: string | null;
  bytes?: number;
  total?: number;
}

export interface UpdateStatus {
  pending: unknown;
  transaction: UpdateTransaction | null;
}

const finished = new Set(['completed', 'cancelled', 'failed', 'recovered']);

// True when the update stored in korvel-update-pending has ended: no pending update, and the
// transaction is finished and is that one (or the stored value is "1": started, id unknown).
export function updateFinished(stored: string | null, answer: UpdateStatus): boolean {
  if (stored === null) return false;
  if (answer.pending !== null && answer.pending !== undefined) return false;
  const transaction = answer.transaction;
  if (!transaction || !finished.has(transaction.phase)) return false;
  return stored === '1' || transaction.id === stored;
}

// While an update of this tab is under way, its expected failures (the server restarting)
// are not shown; a 401 still is.
export function showUpdateError(stored: string | null, status: number): boolean {
  return stored === null || status === 401;
}
