// The settings dialog's rules that need no screen: number ranges, addresses, the management
// context, operation states, sizes, GPU settings and the calibration result check.
import type { MessageKey } from '../i18n/texts';
import { errorCode } from '../lib/rules';

// ---- numbers -------------------------------------------------------------------------------

// A whole number from `min` to `max`; text must be plain digits (no sign, point or exponent).
export function wholeIn(value: unknown, min: number, max: number): boolean {
  const n = typeof value === 'string' ? (/^\d{1,12}$/.test(value.trim()) ? Number(value.trim()) : NaN) : value;
  return typeof n === 'number' && Number.isInteger(n) && n >= min && n <= max;
}

export const outputBudgetValid = (value: unknown) => wholeIn(value, 1, 131072);
// 0 keeps the model loaded; otherwise ten seconds to a day.
export const idleTimeoutValid = (value: unknown) => wholeIn(value, 0, 0) || wholeIn(value, 10, 86400);

export const profileRanges = {
  context: [512, 262144],
  threads: [0, 512],
  batch: [32, 8192],
  layers: [0, 999],
} as const;

// ---- connections ---------------------------------------------------------------------------

export const localModeUrl = 'http://127.0.0.1:32180';

function parsed(url: string): URL | null {
  try {
    return new URL(url.trim());
  } catch {
    return null;
  }
}

// localhost, 127.0.0.1 and ::1, with or without brackets.
export function isLoopbackUrl(url: string): boolean {
  const host = parsed(url)?.hostname.toLowerCase().replace(/^\[|\]$/g, '');
  return host === 'localhost' || host === '127.0.0.1' || host === '::1';
}

// Two addresses name the same origin; unparsable ones only when the texts are equal.
export function sameOrigin(a: string, b: string): boolean {
  const x = parsed(a);
  const y = parsed(b);
  if (!x || !y) return a.trim() === b.trim();
  return x.origin === y.origin;
}

export interface StoredConnection {
  id: string;
  url: string;
  has_key: boolean;
  remembered: boolean;
}

// The connection the dialog edits: a tested one under its ticket, or the current one.
export interface ConnectionDraft {
  ticket?: string;
  connection: StoredConnection;
  discovery: unknown;
  remember: boolean;
}

// What every management call names: the tested connection's ticket, else the current id.
export function managementContext(draft: ConnectionDraft | null, current: StoredConnection | null): Record<string, string> | null {
  if (draft?.ticket) return { ticket: draft.ticket };
  if (current) return { connection_id: current.id };
  return null;
}

// ---- failures ------------------------------------------------------------------------------

export interface Failure {
  code: string;
  status: number;
}

export function failureOf(rejection: unknown): Failure {
  const status = (rejection as { status?: unknown } | null)?.status;
  return { code: errorCode(rejection), status: typeof status === 'number' && Number.isInteger(status) ? status : 0 };
}

// The text under "details": the code, and the HTTP status when there is one.
export const failureDetails = (failure: Failure) => (failure.status > 0 ? `${failure.code} · HTTP ${failure.status}` : failure.code);

// ---- operations ----------------------------------------------------------------------------

export interface OperationRecord {
  reference: string;
  target?: string;
  origin?: string;
  kind?: string;
  operation_id?: string | null;
  status: string;
  error?: string | null;
}

const finalStatuses = new Set(['completed', 'cancelled', 'failed', 'rejected']);
export const isFinalOperation = (status: unknown) => typeof status === 'string' && finalStatuses.has(status);

export function operationStatusKey(status: unknown): MessageKey {
  switch (status) {
    case 'running':
      return 'ui.queue.status.running';
    case 'completed':
      return 'ui.queue.status.completed';
    case 'failed':
    case 'rejected':
      return 'ui.queue.status.failed';
    case 'cancelled':
      return 'ui.queue.status.cancelled';
    case 'tracking':
      return 'ui.queue.result.pending';
    case 'admission_unknown':
      return 'operationUncertain';
    default:
      return 'unknown';
  }
}

// The percentage of bytes over total, when both are usable.
export function progressPercent(bytes: unknown, total: unknown): number | null {
  if (typeof bytes !== 'number' || typeof total !== 'number' || !(total > 0) || !(bytes >= 0)) return null;
  return Math.min(100, Math.floor((bytes / total) * 100));
}

// ---- sizes ---------------------------------------------------------------------------------

const gibOf = (bytes: unknown) => (typeof bytes === 'number' && Number.isFinite(bytes) && bytes >= 0 ? bytes / 1024 / 1024 / 1024 : null);

// GiB with at most two decimals; "—" when unknown.
export function sizeGib(bytes: unknown): string {
  const gib = gibOf(bytes);
  return gib === null ? '—' : `${Number(gib.toFixed(2))} GiB`;
}

// The server's memory: GiB with one decimal.
export function memoryGib(bytes: unknown): string {
  const gib = gibOf(bytes);
  return gib === null ? '—' : `${gib.toFixed(1)} GiB`;
}

// ---- server records ------------------------------------------------------------------------

// The server sends `cpu` as text; older forms carry cpu.name or cpu_name.
export function cpuName(hardware: unknown): string {
  const h = (hardware ?? {}) as { cpu?: unknown; cpu_name?: unknown };
  if (typeof h.cpu === 'string') return h.cpu;
  const nested = (h.cpu as { name?: unknown } | null | undefined)?.name;
  if (typeof nested === 'string') return nested;
  return typeof h.cpu_name === 'string' ? h.cpu_name : '';
}

export interface ModelInfo {
  llm_id?: string;
  model_id?: string;
  quantization?: string;
}

export interface InstalledItem {
  kind: string;
  id: string;
  name?: string;
  version?: string;
  model_info?: ModelInfo | null;
  compatible_engines?: string[];
}

// The id a model is known by on the inference side.
export const modelIdOf = (item: { id: string; model_info?: ModelInfo | null }) =>
  item.model_info?.llm_id || item.model_info?.model_id || item.id;

export interface DiscoveredModel {
  id: string;
  can_submit?: boolean;
  identity?: { quantization?: string | null } | null;
}

// The inference state on the server card.
export function inferenceKey(discovery: { models?: DiscoveredModel[]; capabilities?: unknown } | null, failed: boolean): MessageKey {
  if (failed) return 'ui.disabled';
  const models = discovery?.models;
  if (Array.isArray(models) && models.length > 0) return models.some((m) => m.can_submit !== false) ? 'ui.ready' : 'noModel';
  if (Array.isArray(models) || discovery?.capabilities) return 'noModel';
  return 'unknown';
}

export interface Offer {
  kind: string;
  id: string;
  name?: string;
  version?: string;
  model_info?: (ModelInfo & { minimum_ram_bytes?: number }) | null;
  memory?: { minimum_ram_bytes?: number } | null;
  download_bytes?: number;
  license?: string;
}

// Offers of models not yet installed whose name or id holds the search text.
export function shownOffers(offers: readonly Offer[], installed: readonly InstalledItem[], search: string): Offer[] {
  const needle = search.trim().toLocaleLowerCase();
  const have = new Set(installed.map((i) => i.id));
  return offers.filter(
    (o) => o?.kind === 'model' && !have.has(o.id) && (needle === '' || `${o.name ?? ''}\n${o.id}`.toLocaleLowerCase().includes(needle)),
  );
}

// ---- profiles ------------------------------------------------------------------------------

export interface GpuPlacement {
  mode: 'maximum' | 'custom';
  layers: number;
}
export type GpuSettings = { cuda: GpuPlacement; vulkan: GpuPlacement };

export interface Profile {
  revision?: unknown;
  engine?: string;
  backend: string;
  device?: string | null;
  context: number;
  threads: number;
  batch: number;
  gpu_layers: number;
  gpu_settings?: GpuSettings | null;
  [other: string]: unknown;
}

// A profile without gpu_settings: its own backend keeps gpu_layers (custom below 999), the
// other starts at the maximum.
export function deriveGpuSettings(profile: Pick<Profile, 'backend' | 'gpu_layers' | 'gpu_settings'>): GpuSettings {
  if (profile.gpu_settings) return profile.gpu_settings;
  const layers = Number.isFinite(profile.gpu_layers) ? profile.gpu_layers : 999;
  const one = (backend: 'cuda' | 'vulkan'): GpuPlacement =>
    profile.backend === backend
      ? { mode: layers < 999 ? 'custom' : 'maximum', layers: Math.min(layers, 999) }
      : { mode: 'maximum', layers: 999 };
  return { cuda: one('cuda'), vulkan: one('vulkan') };
}

export function profileValid(p: Pick<Profile, 'context' | 'threads' | 'batch' | 'gpu_settings'>): boolean {
  const gpu = p.gpu_settings;
  return (
    wholeIn(p.context, ...profileRanges.context) &&
    wholeIn(p.threads, ...profileRanges.threads) &&
    wholeIn(p.batch, ...profileRanges.batch) &&
    (!gpu || [gpu.cuda, gpu.vulkan].every((g) => g.mode === 'maximum' || wholeIn(g.layers, ...profileRanges.layers)))
  );
}

// The layers a calibration found, or CALIBRATION_INCONCLUSIVE when the result does not fit
// the draft it began from.
export function calibrationLayers(
  result: unknown,
  calibrated: { backend: string; context: number; engine?: string },
  draftUnchanged: boolean,
): number | 'CALIBRATION_INCONCLUSIVE' {
  const r = (result ?? {}) as { backend?: unknown; context?: unknown; engine?: unknown; gpu_layers?: unknown };
  const fits =
    draftUnchanged &&
    r.backend === calibrated.backend &&
    (r.context === undefined || r.context === null || (typeof r.context === 'number' && r.context >= calibrated.context)) &&
    (r.engine === undefined || r.engine === null || r.engine === calibrated.engine) &&
    typeof r.gpu_layers === 'number' &&
    wholeIn(r.gpu_layers, 0, 999);
  return fits ? (r.gpu_layers as number) : 'CALIBRATION_INCONCLUSIVE';
}

// The draft's own fields laid over the server's profile.
export function reconciled(server: Profile, draft: Profile): Profile {
  const { engine, backend, device, context, threads, batch, gpu_settings, gpu_layers } = draft;
  return { ...server, engine, backend, device, context, threads, batch, gpu_settings, gpu_layers };
}
