// The display language and the texts in it.
import { en, type MessageKey, type Messages } from './en';
import { fr } from './fr';

// Each language, typed as the full set of texts.
export const dictionaries = { en, fr } satisfies Record<string, Messages>;
export type Locale = keyof typeof dictionaries;

export function isLocale(value: unknown): value is Locale {
  return typeof value === 'string' && Object.hasOwn(dictionaries, value);
}

// The preference when it names a language we have; otherwise the first of the browser's
// languages whose primary subtag we have; otherwise English.
export function displayLocale(preference: string | undefined, browser: readonly string[]): Locale {
  if (isLocale(preference)) return preference;
  for (const language of browser) {
    const primary = language.split('-')[0].toLowerCase();
    if (isLocale(primary)) return primary;
  }
  return 'en';
}

// `{name}` placeholders take the named value; a missing one becomes empty.
export function fill(text: string, values?: Record<string, string | number>): string {
  return text.replace(/\{(\w+)\}/g, (_, name: string) => (values && name in values ? String(values[name]) : ''));
}

export type Translate = (key: MessageKey, values?: Record<string, string | number>) => string;

export function translator(locale: Locale): Translate {
  const table: Messages = dictionaries[locale];
  return (key, values) => fill(table[key] ?? en[key] ?? key, values);
}

export type { MessageKey };
