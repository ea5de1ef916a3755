// The display language and the texts in it.
import { cs } from './cs';
import { da } from './da';
import { de } from './de';
import { en, type Messages } from './en';
import { es } from './es';
import { fr } from './fr';
import { hr } from './hr';
import { it } from './it';
import { lt } from './lt';
import { nl } from './nl';
import { pl } from './pl';
import { pt } from './pt';
import { ro } from './ro';
import { sv } from './sv';
import { cs as sharedCs } from './shared/cs';
import { da as sharedDa } from './shared/da';
import { de as sharedDe } from './shared/de';
import { en as sharedEn, type SharedMessages } from './shared/en';
import { es as sharedEs } from './shared/es';
import { fr as sharedFr } from './shared/fr';
import { hr as sharedHr } from './shared/hr';
import { it as sharedIt } from './shared/it';
import { lt as sharedLt } from './shared/lt';
import { nl as sharedNl } from './shared/nl';
import { pl as sharedPl } from './shared/pl';
import { pt as sharedPt } from './shared/pt';
import { ro as sharedRo } from './shared/ro';
import { sv as sharedSv } from './shared/sv';

// The languages the preferences accept besides "auto", in the order the language list shows.
export const locales = ['cs', 'da', 'de', 'en', 'es', 'fr', 'hr', 'it', 'lt', 'nl', 'pl', 'pt', 'ro', 'sv'] as const;
export type Locale = (typeof locales)[number];

// Each language, typed as the full set of texts: the application table and the shared one.
export const dictionaries: Record<Locale, Messages> = { cs, da, de, en, es, fr, hr, it, lt, nl, pl, pt, ro, sv };
export const sharedDictionaries: Record<Locale, SharedMessages> = {
  cs: sharedCs,
  da: sharedDa,
  de: sharedDe,
  en: sharedEn,
  es: sharedEs,
  fr: sharedFr,
  hr: sharedHr,
  it: sharedIt,
  lt: sharedLt,
  nl: sharedNl,
  pl: sharedPl,
  pt: sharedPt,
  ro: sharedRo,
  sv: sharedSv,
};

// The language list of the settings: each locale under its own name.
export const languages: readonly { code: Locale; name: string }[] = locales.map((code) => ({
  code,
  name: sharedDictionaries[code].localeName,
}));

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
