// The display language and the texts in it.
import { en, type Messages } from './en';
import { fr } from './fr';
import { en as sharedEn, type SharedMessages } from './shared/en';
import { fr as sharedFr } from './shared/fr';

// Each language, typed as the full set of texts: the application table and the shared one.
export const dictionaries = { en, fr } satisfies Record<string, Messages>;
export type Locale = keyof typeof dictionaries;
export const sharedDictionaries: Record<Locale, SharedMessages> = { en: sharedEn, fr: sharedFr };

// Keys of the shared table begin with "ui."; its "localeName" is read from the table itself.
export type SharedKey = Extract<keyof SharedMessages, `ui.${string}`>;
export type MessageKey = keyof Messages | SharedKey;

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
  return text.replace(/\{(\w+)\}/g, (_, name: string) =>
    values && Object.hasOwn(values, name) ? String(values[name]) : '',
  );
}

// Own members only, so a key such as "constructor" never reads the prototype.
function entry(table: object, key: string): string | undefined {
  return Object.hasOwn(table, key) ? (table as Record<string, string>)[key] : undefined;
}

// A "ui." key reads the shared table, any other the application table: the display
// language's text, else the English one, else the key itself.
export function lookup(locale: Locale, key: string): string {
  const [tables, reference] = key.startsWith('ui.') ? [sharedDictionaries, sharedEn] : [dictionaries, en];
  return entry(tables[locale], key) ?? entry(reference, key) ?? key;
}

export type Translate = (key: MessageKey, values?: Record<string, string | number>) => string;

export function translator(locale: Locale): Translate {
  return (key, values) => fill(lookup(locale, key), values);
}
