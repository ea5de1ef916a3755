import { describe, expect, test } from 'vitest';
import { en, type Messages } from '../src/i18n/en';
import { en as sharedEn, type SharedMessages } from '../src/i18n/shared/en';
import {
  dictionaries,
  displayLocale,
  fill,
  languages,
  lookup,
  sharedDictionaries,
  translator,
} from '../src/i18n/texts';

describe('display locale', () => {
  test.each([
    ['fr', ['en-US'], 'fr'],
    ['lt', ['de-DE'], 'lt'],
    ['en', ['fr-FR'], 'en'],
    ['auto', ['pt-BR', 'en'], 'pt'],
    ['auto', ['ja', 'zh-CN', 'SV-se'], 'sv'],
    ['auto', ['en-GB', 'fr'], 'en'],
    // Norwegian is not Danish, Slovak not Czech, Serbian not Croatian: only the subtag counts.
    ['auto', ['nb-NO', 'sk', 'sr-Latn'], 'en'],
    ['auto', ['', 'zh-Hant-TW'], 'en'],
    ['auto', [], 'en'],
    // Only the exact codes count as a preference; anything else falls to the browser.
    ['DE', ['ro'], 'ro'],
    ['de-AT', [], 'en'],
    ['', ['hr'], 'hr'],
    [undefined, ['cs-CZ'], 'cs'],
    ['constructor', ['toString', '__proto__'], 'en'],
  ])('preference %j with browser %j reads %s', (preference, browser, locale) =>
    expect(displayLocale(preference, browser)).toBe(locale),
  );
});

describe('placeholders', () => {
  test.each([
    ['ngl = {layers}', { layers: 12 }, 'ngl = 12'],
    ['{a} and {a}', { a: 'x' }, 'x and x'],
    ['{layers} of {total}', { layers: 0 }, '0 of '],
    ['no values {here}', undefined, 'no values '],
    ['no placeholder', { a: 1 }, 'no placeholder'],
    // Values are inserted as they are: not read as replacement patterns, not filled again.
    ['{a}', { a: '$& $1 $$' }, '$& $1 $$'],
    ['{a}', { a: '{b}', b: 'x' }, '{b}'],
    ['{toString}{constructor}', {}, ''],
    ['{not closed', { not: 'x' }, '{not closed'],
  ])('%j with %j reads %j', (text, values, filled) => expect(fill(text, values)).toBe(filled));

  test('a translated text keeps its placeholder', () => {
    expect(translator('en')('ui.cfg.candidate', { layers: 33 })).toBe('Currently testing ngl = 33');
    expect(translator('fr')('ui.cfg.candidate', { layers: 33 })).toContain('ngl = 33');
  });
});

describe('lookup', () => {
  test.each([
    ['send', 'Envoyer'],
    ['ui.save', 'Enregistrer'],
    ['ui.auth.invalidCredentials', 'Le nom d’utilisateur ou le mot de passe est incorrect.'],
    // "ui." keys read only the shared table, other keys only the application table.
    ['ui.send', 'ui.send'],
    ['save', 'Enregistrer'],
    ['localeName', 'localeName'],
    ['ui.nothing.like.this', 'ui.nothing.like.this'],
    ['nothingLikeThis', 'nothingLikeThis'],
    ['constructor', 'constructor'],
    ['__proto__', '__proto__'],
    ['ui.', 'ui.'],
    ['', ''],
  ])('%j reads %j', (key, text) => expect(lookup('fr', key)).toBe(text));

  // A text missing at run time (a table older than the page, say) falls back to English.
  test.each([
    ['application', dictionaries.fr as Partial<Messages>, 'send' as const, en.send],
    ['shared', sharedDictionaries.fr as Partial<SharedMessages>, 'ui.save' as const, sharedEn['ui.save']],
  ])('a text missing in the %s table reads English', (_, table, key, english) => {
    const saved = (table as Record<string, string>)[key];
    delete (table as Record<string, string>)[key];
    try {
      expect(lookup('fr', key)).toBe(english);
    } finally {
      (table as Record<string, string>)[key] = saved;
    }
  });
});

describe('tables', () => {
  const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

  test.each([
    ['application', dictionaries as Record<string, Record<string, string>>, en as Record<string, string>],
    ['shared', sharedDictionaries as Record<string, Record<string, string>>, sharedEn as Record<string, string>],
  ])('every locale of the %s table has exactly the English keys, each with a text', (_, tables, reference) => {
    expect(Object.keys(tables).sort()).toEqual(Object.keys(dictionaries).sort());
    for (const [locale, table] of Object.entries(tables)) {
      expect(Object.keys(table).sort(), locale).toEqual(Object.keys(reference).sort());
      for (const [key, text] of Object.entries(table)) {
        expect(typeof text === 'string' && text.trim() !== '', `${locale}.${key}`).toBe(true);
        // Same placeholders, and the product names left as they are.
        expect(placeholders(text), `${locale}.${key}`).toEqual(placeholders(reference[key]));
        for (const name of ['AI Chat', 'AI Server', 'ngl ='])
          if (reference[key].includes(name)) expect(text, `${locale}.${key}`).toContain(name);
      }
    }
  });

  test('the application table has 139 keys and the shared one 104, all but localeName under "ui."', () => {
    expect(Object.keys(en)).toHaveLength(139);
    expect(Object.keys(sharedEn)).toHaveLength(104);
    expect(Object.keys(en).filter((key) => key.startsWith('ui.'))).toEqual([]);
    expect(Object.keys(sharedEn).filter((key) => !key.startsWith('ui.'))).toEqual(['localeName']);
  });
});

test('the language list shows every locale under its own name, in order', () => {
  expect(languages).toEqual([
    { code: 'cs', name: 'Čeština' },
    { code: 'da', name: 'Dansk' },
    { code: 'de', name: 'Deutsch' },
    { code: 'en', name: 'English' },
    { code: 'es', name: 'Español' },
    { code: 'fr', name: 'Français' },
    { code: 'hr', name: 'Hrvatski' },
    { code: 'it', name: 'Italiano' },
    { code: 'lt', name: 'Lietuvių' },
    { code: 'nl', name: 'Nederlands' },
    { code: 'pl', name: 'Polski' },
    { code: 'pt', name: 'Português' },
    { code: 'ro', name: 'Română' },
    { code: 'sv', name: 'Svenska' },
  ]);
  // Each one is a display locale of its own.
  for (const { code } of languages) expect(displayLocale(code, ['en'])).toBe(code);
});
