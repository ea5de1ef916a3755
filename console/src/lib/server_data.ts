// What every page shows of the server, polled together every 4 seconds and on each page or
// tab change.
import type { InstalledComponent, Status } from './overview';

export interface SecurityStatus {
  revision: number;
  admin_password_enabled: boolean;
  administrator_authenticated: boolean;
  admin_username: string | null;
  require_client_keys: boolean;
}

export interface Operation {
  id: string;
  kind: string;
  target: string;
  status: string;
  phase: string;
  bytes: number;
  total: number;
  error?: string | null;
  cancelled?: boolean;
  result?: unknown;
}

export interface ServerData {
  status: Status | null;
  security: SecurityStatus | null;
  installed: (InstalledComponent & Record<string, unknown>)[];
  operations: Operation[];
  // When `operations` was read (ms): a page that polls them faster keeps the newer list.
  operationsAt: number;
}

export const noServerData: ServerData = { status: null, security: null, installed: [], operations: [], operationsAt: 0 };

export const pollIntervalMs = 4000;
export const statusTimeoutMs = 5000;
