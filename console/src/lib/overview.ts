// What the overview says about the server, from its last status and installed components.
export interface Status {
  name: string;
  version: string;
  access: string;
  port: number;
  default_model: string | null;
  resident: { model?: string; backend?: string; device?: string | null; context?: number } | null;
  engine_busy: boolean;
  maintenance: boolean;
  component_storage_busy: boolean;
  queue: number;
  queued_requests: number;
  inference_ready: boolean;
  tls: { enabled?: boolean; active?: boolean; canonical_url?: string | null; last_error?: string | null; config?: unknown };
  admin_password_enabled: boolean;
  require_client_keys: boolean;
}

export interface InstalledComponent {
  id: string;
  kind: string;
}

export type OverviewState = 'disconnected' | 'maintenance' | 'inferenceBusy' | 'noModel' | 'ready' | 'configurationRequired';
export type SecurityWarning = 'noPassword' | 'clientKeysOptional';

export function overviewState(status: Status | null, installed: readonly InstalledComponent[]): OverviewState {
  if (status === null) return 'disconnected';
  if (status.maintenance) return 'maintenance';
  if (status.engine_busy) return 'inferenceBusy';
  if (!installed.some((component) => component.kind === 'model')) return 'noModel';
  if (status.inference_ready) return 'ready';
  return 'configurationRequired';
}

export function securityWarnings(status: Status | null): SecurityWarning[] {
  if (status === null) return [];
  const warnings: SecurityWarning[] = [];
  if (!status.admin_password_enabled) warnings.push('noPassword');
  if (!status.require_client_keys) warnings.push('clientKeysOptional');
  return warnings;
}
