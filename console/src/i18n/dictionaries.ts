import type { Locale } from '../lib/locale';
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

// Each language, typed as the full set of texts.
export const dictionaries: Record<Locale, Messages> = { cs, da, de, en, es, fr, hr, it, lt, nl, pl, pt, ro, sv };

// Each language's own name, for the choice.
export const languageNames: Record<Locale, string> = {
  cs: 'Čeština',
  da: 'Dansk',
  de: 'Deutsch',
  en: 'English',
  es: 'Español',
  fr: 'Français',
  hr: 'Hrvatski',
  it: 'Italiano',
  lt: 'Lietuvių',
  nl: 'Nederlands',
  pl: 'Polski',
  pt: 'Português',
  ro: 'Română',
  sv: 'Svenska',
};
