// The console's language: the stored choice, else the browser's, else English.
export const locales = ['cs', 'da', 'de', 'en', 'es', 'fr', 'hr', 'it', 'lt', 'nl', 'pl', 'pt', 'ro', 'sv'] as const;
export type Locale = (typeof locales)[number];

export function isLocale(value: unknown): value is Locale {
  return typeof value === 'string' && (locales as readonly string[]).includes(value);
}

// `stored` is the value of korvel-locale ("auto", a code, or nothing); `browser` the
// browser's languages in order of preference.
export function chooseLocale(stored: string | null, browser: readonly string[]): Locale {
  if (isLocale(stored)) return stored;
  for (const language of browser) {
    const primary = language.split('-')[0].toLowerCase();
    if (isLocale(primary)) return primary;
  }
  return 'en';
}
