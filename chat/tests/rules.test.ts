import { describe, expect, test } from 'vitest';
import { en } from '../src/i18n/en';
import { dictionaries, displayLocale, fill, translator } from '../src/i18n/texts';
import { MessageCache, chooseModel, errorCode, errorTextKey, modelDisplayName } from '../src/lib/rules';
import type { ChatMessage } from '../src/lib/types';

describe('error codes and their texts', () => {
  test.each([
    [{ code: 'SERVER_UNREACHABLE', status: 0 }, 'SERVER_UNREACHABLE'],
    [{ code: 'lower_and_9' }, 'lower_and_9'],
    [{ code: 'A'.repeat(128) }, 'A'.repeat(128)],
    [{ code: 'A'.repeat(129) }, 'LOCAL_OPERATION_FAILED'],
    [{ code: '' }, 'LOCAL_OPERATION_FAILED'],
    [{ code: 'HAS SPACE' }, 'LOCAL_OPERATION_FAILED'],
    [{ code: 7 }, 'LOCAL_OPERATION_FAILED'],
    ['BRIDGE_DOWN', 'BRIDGE_DOWN'],
    ['window closed unexpectedly', 'LOCAL_OPERATION_FAILED'],
    ['CODE9', 'LOCAL_OPERATION_FAILED'],
    [new TypeError('x is undefined'), 'LOCAL_OPERATION_FAILED'],
    [null, 'LOCAL_OPERATION_FAILED'],
    [undefined, 'LOCAL_OPERATION_FAILED'],
  ])('%j gives %s', (rejection, code) => expect(errorCode(rejection)).toBe(code));

  test.each([
    ['SERVER_INCOMPATIBLE', 'serverIncompatible'],
    ['REASONING_CLIENT_KEY_REQUIRED', 'connectionRequired'],
    ['CONNECTION_REQUIRED', 'connectionRequired'],
    ['CONTEXT_LENGTH_EXCEEDED', 'contextExceeded'],
    ['REQUEST_BODY_TOO_LARGE', 'contextExceeded'],
    // The earlier rule wins: CONTEXT before TIMEOUT.
    ['CONTEXT_TIMEOUT', 'contextExceeded'],
    ['MODEL_NOT_FOUND', 'modelUnavailable'],
    ['SERVER_TLS_REJECTED', 'unreachable'],
    ['SERVER_TIMEOUT', 'unreachable'],
    ['CLIENT_KEY_INVALID', 'permissionDenied'],
    ['INVALID_CREDENTIALS', 'ui.auth.invalidCredentials'],
    ['VAULT_UNAVAILABLE', 'sessionOnly'],
    ['OPERATION_ADMISSION_UNKNOWN', 'operationUncertain'],
    ['ACTIVE_CHAT_LIMIT', 'maxActive'],
    ['CHAT_CONNECTION_CHANGED', 'bindingChanged'],
    ['ATTACHMENT_LIMIT_REACHED', 'unsupportedAttachment'],
    ['LOCAL_OPERATION_FAILED', 'requestError'],
    ['SOMETHING_ELSE', 'requestError'],
  ])('%s reads %s', (code, key) => expect(errorTextKey(code)).toBe(key));
});

test.each([
  ['medium-3', 'Medium/3'],
  ['MINI-12', 'Mini/12'],
  ['Advanced-0', 'Advanced/0'],
  ['basic-', 'basic-'],
  ['large-3', 'large-3'],
  ['medium-3-q4', 'medium-3-q4'],
  ['', ''],
])('model %j is shown as %j', (id, shown) => expect(modelDisplayName(id)).toBe(shown));

describe('the model a new chat gets', () => {
  const models = [
    { id: 'closed', can_submit: false },
    { id: 'a' },
    { id: 'b', can_submit: true },
  ];
  test.each([
    ['preferred and usable', 'b', 'a', 'b'],
    ['preferred but not listed', 'gone', 'a', ''],
    ['preferred but closed', 'closed', 'a', ''],
    ['fallback without preference', null, 'b', 'b'],
    ['fallback closed', null, 'closed', ''],
    ['neither: the first usable', null, null, 'a'],
  ])('%s', (_, preferred, fallback, chosen) => expect(chooseModel(models, preferred, fallback)).toBe(chosen));
  test('no usable model at all', () => expect(chooseModel([{ id: 'closed', can_submit: false }])).toBe(''));
});

describe('the message cache', () => {
  const message = (n: number, status: string, text = `t${n}`): ChatMessage => ({
    id: `m${n}`, ordinal: n, chat_id: 'c', role: 'assistant', text, model: '', status,
  });

  test('25 entries shrink to 16 when 9 are final, oldest final first, never the newest', () => {
    const cache = new MessageCache();
    for (let n = 0; n < 24; n += 1) cache.put(message(n, n % 2 === 0 ? 'completed' : 'responding'));
    expect(cache.size).toBe(24);
    cache.put(message(24, 'completed'));
    expect(cache.size).toBe(16);
    // The first nine final ones went (m0, m2, .. m16); later final ones and running ones stay.
    for (let n = 0; n <= 16; n += 2) expect(cache.get(`m${n}`)).toBeUndefined();
    for (const n of [18, 20, 22, 24, 1, 23]) expect(cache.get(`m${n}`)).toBeDefined();
  });

  test('with too few final entries it stops at the end', () => {
    const cache = new MessageCache();
    for (let n = 0; n < 24; n += 1) cache.put(message(n, n < 3 ? 'failed' : 'waiting'));
    cache.put(message(24, 'completed'));
    expect(cache.size).toBe(22);
    expect(cache.get('m24')).toBeDefined();
  });

  test.each([
    ['longer cached text wins', message(1, 'responding', 'abcdef'), message(1, 'responding', 'abc'), 'abcdef'],
    ['a final cached version wins', message(1, 'completed', 'a'), message(1, 'responding', 'abc'), 'a'],
    ['a shorter running one does not', message(1, 'responding', 'a'), message(1, 'responding', 'abc'), 'abc'],
  ])('merge: %s', (_, cached, loaded, text) => {
    const cache = new MessageCache();
    cache.put(cached);
    expect(cache.merge(loaded).text).toBe(text);
  });
});

describe('texts', () => {
  test.each([
    ['fr', ['en-US'], 'fr'],
    ['auto', ['fr-CA', 'en'], 'fr'],
    ['auto', ['xx', 'FR'], 'fr'],
    ['unknown', ['ja-JP'], 'en'],
    ['auto', [], 'en'],
  ])('preference %s with browser %j reads %s', (preference, browser, locale) =>
    expect(displayLocale(preference, browser)).toBe(locale),
  );

  test('placeholders take their values, missing ones become empty', () => {
    expect(fill('ngl = {layers} of {total}', { layers: 12 })).toBe('ngl = 12 of ');
    expect(fill('no placeholder')).toBe('no placeholder');
  });

  test('every language has every key, and no empty text', () => {
    for (const [locale, table] of Object.entries(dictionaries)) {
      expect(Object.keys(table).sort(), locale).toEqual(Object.keys(en).sort());
      for (const [key, text] of Object.entries(table)) expect(text.trim(), `${locale}.${key}`).not.toBe('');
    }
    expect(translator('fr')('send')).toBe('Envoyer');
  });
});
