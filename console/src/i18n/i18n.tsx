// The current language and its texts, for every component.
import { createContext, useCallback, useContext, useEffect, useState, type ReactNode } from 'react';
import { chooseLocale, isLocale, type Locale } from '../lib/locale';
import { localeChangeEvent, localeKey } from '../lib/storage_keys';
import { dictionaries } from './dictionaries';
import type { MessageKey } from './en';

export type Translate = (key: MessageKey, values?: Record<string, string | number>) => string;

interface LanguageContext {
  locale: Locale;
  stored: string;
  choose: (value: string) => void;
  t: Translate;
}

function storedChoice(): string {
  try {
    return window.localStorage.getItem(localeKey) ?? 'auto';
  } catch {
    return 'auto';
  }
}

function current(): Locale {
  return chooseLocale(storedChoice(), navigator.languages ?? [navigator.language]);
}

export function format(text: string, values?: Record<string, string | number>): string {
  if (!values) return text;
  return text.replace(/\{(\w+)\}/g, (whole, name: string) => (name in values ? String(values[name]) : whole));
}

const Context = createContext<LanguageContext | null>(null);

export function LanguageProvider({ children }: { children: ReactNode }) {
  const [locale, setLocale] = useState<Locale>(current);
  const [stored, setStored] = useState<string>(storedChoice);

  useEffect(() => {
    const follow = () => {
      setLocale(current());
      setStored(storedChoice());
    };
    window.addEventListener(localeChangeEvent, follow);
    window.addEventListener('languagechange', follow);
    return () => {
      window.removeEventListener(localeChangeEvent, follow);
      window.removeEventListener('languagechange', follow);
    };
  }, []);

  useEffect(() => {
    document.documentElement.lang = locale;
  }, [locale]);

  const choose = useCallback((value: string) => {
    const next = isLocale(value) ? value : 'auto';
    try {
      window.localStorage.setItem(localeKey, next);
    } catch {
      // Not kept; the choice holds for this page.
    }
    window.dispatchEvent(new Event(localeChangeEvent));
  }, []);

  const t = useCallback<Translate>((key, values) => format(dictionaries[locale][key], values), [locale]);

  return <Context.Provider value={{ locale, stored, choose, t }}>{children}</Context.Provider>;
}

export function useLanguage(): LanguageContext {
  const context = useContext(Context);
  if (!context) throw new Error('useLanguage outside LanguageProvider');
  return context;
}
