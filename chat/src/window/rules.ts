// The window's rules that need no screen: sizes, the entries of the files menu, the second
// line of a model entry, moving through a menu by arrow keys, and the status of a failure.
import type { Translate } from '../i18n/texts';
import type { Discovery, ModelRecord, TextFormat } from '../lib/types';

// Below 1024 bytes in B, otherwise in KiB, whole numbers in the display locale.
export function formatSize(bytes: number, locale: string): string {
  const whole = new Intl.NumberFormat(locale, { maximumFractionDigits: 0 });
  return bytes < 1024 ? `${whole.format(bytes)} B` : `${whole.format(bytes / 1024)} KiB`;
}

// GiB with at most two decimals; "—" when the size is not known.
export function formatGiB(bytes: number | null | undefined, locale: string): string {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes < 0) return '—';
  return `${new Intl.NumberFormat(locale, { maximumFractionDigits: 2 }).format(bytes / 1024 ** 3)} GiB`;
}

export interface FileEntry {
  category: string;
  label: string;
  hint: string;
  enabled: boolean;
}

// The text formats of the server's capabilities, as far as they are well formed.
export function textFormats(discovery: Discovery | null | undefined): TextFormat[] {
  const formats = discovery?.capabilities?.attachments?.text?.formats;
  if (!Array.isArray(formats)) return [];
  return formats.filter(
    (f): f is TextFormat => !!f && typeof f === 'object' && typeof (f as TextFormat).category === 'string',
  );
}

// The image entry, then one entry per text format; each open only when the chat's model takes
// that kind of file.
export function fileEntries(discovery: Discovery | null | undefined, model: ModelRecord | undefined, t: Translate): FileEntry[] {
  const text = model?.attachments?.text === 'supported';
  const entries: FileEntry[] = [
    { category: 'image', label: t('attachmentImage'), hint: 'PNG, JPEG', enabled: model?.attachments?.images === 'supported' },
  ];
  for (const format of textFormats(discovery)) {
    const { category } = format;
    const label =
      category === 'text'
        ? t('attachmentText')
        : category === 'code'
          ? t('attachmentCode')
          : category === 'markdown'
            ? 'Markdown'
            : category.toUpperCase();
    const extensions = Array.isArray(format.extensions) ? format.extensions.filter((e) => typeof e === 'string') : [];
    entries.push({ category, label, hint: extensions.map((e) => e.toUpperCase()).join(', '), enabled: text });
  }
  return entries;
}

// Where the model comes from, and its quantization when known.
export function modelSubtitle(model: ModelRecord): string {
  const identity = model.identity ?? {};
  const source = identity.llm || identity.version || model.reason || 'AI Server';
  return identity.quantization ? `${source} · ${identity.quantization}` : source;
}

// The next enabled entry from `from` by `step` (1 or -1), wrapping around; -1 when none is.
export function nextEnabled(enabled: readonly boolean[], from: number, step: 1 | -1): number {
  const count = enabled.length;
  for (let n = 1; n <= count; n += 1) {
    const at = (((from + step * n) % count) + count) % count;
    if (enabled[at]) return at;
  }
  return -1;
}

// The HTTP status of a rejection from the program, when it carries one.
export function errorStatus(rejection: unknown): number | null {
  const status = (rejection as { status?: unknown } | null)?.status;
  return typeof status === 'number' && Number.isInteger(status) && status > 0 ? status : null;
}
