import { describe, expect, test } from 'vitest';
import { connectionState, recordOutcome, staleAfterMs, type ConnectionFacts } from '../src/lib/connection';
import { chooseLocale } from '../src/lib/locale';
import { overviewState, securityWarnings, type Status } from '../src/lib/overview';
import { isConsolePage, pathOf, placeOf, safeReturnTo } from '../src/lib/paths';
import { cleanTlsConfig, type TlsConfigDraft } from '../src/lib/tls_change';
import { showUpdateError, updateFinished } from '../src/lib/update_tracking';

describe('language', () => {
  test.each([
    ['a stored language wins', 'de', ['fr-FR'], 'de'],
    ['auto takes the first browser language of the 14', 'auto', ['ja', 'pt-BR', 'fr'], 'pt'],
    ['a regional variant counts by its primary subtag', null, ['PT-br'], 'pt'],
    ['a language outside the 14 gives English', 'auto', ['ja-JP', 'zh'], 'en'],
    ['no browser language gives English', null, [], 'en'],
    ['an unknown stored value counts as auto', 'xx', ['sv-SE'], 'sv'],
    ['a stored regional code is not a choice', 'pt-BR', ['da'], 'da'],
  ])('%s', (_name, stored, browser, expected) => {
    expect(chooseLocale(stored, browser)).toBe(expected);
  });
});

describe('connection', () => {
  const start: ConnectionFacts = { lastSuccessAt: null, last: null };
  test('checking before the first answer, then connected', () => {
    expect(connectionState(start, 0)).toBe('checking');
    expect(connectionState(recordOutcome(start, 'success', 1000), 1000)).toBe('connected');
  });
  test('a success older than 8 seconds reads as checking', () => {
    const facts = recordOutcome(start, 'success', 1000);
    expect(connectionState(facts, 1000 + staleAfterMs)).toBe('connected');
    expect(connectionState(facts, 1001 + staleAfterMs)).toBe('checking');
  });
  test('a 401 reads as authentication, any other failure as disconnected, a success clears both', () => {
    const refused = recordOutcome(recordOutcome(start, 'success', 0), 'unauthorized', 10);
    expect(connectionState(refused, 20)).toBe('authentication');
    const failed = recordOutcome(refused, 'failure', 30);
    expect(connectionState(failed, 40)).toBe('disconnected');
    expect(failed.lastSuccessAt).toBe(0);
    expect(connectionState(recordOutcome(failed, 'success', 50), 60)).toBe('connected');
  });
});

describe('overview', () => {
  const status = (changes: Partial<Status> = {}): Status => ({
    name: 'korvel',
    version: '1.0.4',
    access: 'local',
    port: 32180,
    default_model: null,
    resident: null,
    engine_busy: false,
    maintenance: false,
    component_storage_busy: false,
    queue: 0,
    queued_requests: 0,
    inference_ready: false,
    tls: {},
    admin_password_enabled: true,
    require_client_keys: true,
    ...changes,
  });
  const model = [{ id: 'm', kind: 'model' }];
  const engine = [{ id: 'e', kind: 'engine' }];

  test.each([
    ['no status', null, model, 'disconnected'],
    ['maintenance before everything', status({ maintenance: true, engine_busy: true }), model, 'maintenance'],
    ['a busy engine', status({ engine_busy: true, inference_ready: true }), model, 'inferenceBusy'],
    ['only an engine installed', status({ inference_ready: true }), engine, 'noModel'],
    ['nothing installed', status(), [], 'noModel'],
    ['a model ready', status({ inference_ready: true }), [...engine, ...model], 'ready'],
    ['a model without an engine', status(), model, 'configurationRequired'],
  ] as const)('%s', (_name, given, installed, expected) => {
    expect(overviewState(given, installed)).toBe(expected);
  });

  test.each([
    [true, true, []],
    [false, true, ['noPassword']],
    [true, false, ['clientKeysOptional']],
    [false, false, ['noPassword', 'clientKeysOptional']],
  ])('password %s, keys required %s', (password, keys, expected) => {
    expect(securityWarnings(status({ admin_password_enabled: password, require_client_keys: keys }))).toEqual(expected);
  });
});

describe('update tracking', () => {
  const transaction = (id: string, phase: string) => ({ id, phase, version: '1.0.5' });
  test.each([
    ['nothing started here', null, { pending: null, transaction: transaction('t1', 'completed') }, false],
    ['still pending', 't1', { pending: { transaction: 't1' }, transaction: transaction('t1', 'completed') }, false],
    ['under way', 't1', { pending: null, transaction: transaction('t1', 'downloading') }, false],
    ['another transaction finished', 't1', { pending: null, transaction: transaction('t2', 'completed') }, false],
    ['no transaction', 't1', { pending: null, transaction: null }, false],
    ['completed', 't1', { pending: null, transaction: transaction('t1', 'completed') }, true],
    ['cancelled', 't1', { pending: null, transaction: transaction('t1', 'cancelled') }, true],
    ['failed', 't1', { pending: null, transaction: transaction('t1', 'failed') }, true],
    ['recovered', 't1', { pending: null, transaction: transaction('t1', 'recovered') }, true],
    ['recovery required is not an end', 't1', { pending: null, transaction: transaction('t1', 'recovery_required') }, false],
    ['an id not known ("1") matches any', '1', { pending: null, transaction: transaction('t9', 'failed') }, true],
  ])('%s', (_name, stored, answer, expected) => {
    expect(updateFinished(stored, answer)).toBe(expected);
  });

  test('errors are hidden while this tab’s update runs, except a 401', () => {
    expect(showUpdateError(null, 503)).toBe(true);
    expect(showUpdateError('t1', 503)).toBe(false);
    expect(showUpdateError('t1', 0)).toBe(false);
    expect(showUpdateError('t1', 401)).toBe(true);
  });
});

describe('paths', () => {
  test.each([
    ['/settings/https', '/settings/https'],
    ['/', '/'],
    ['/login', '/overview'],
    [null, '/overview'],
    ['https://elsewhere.test/', '/overview'],
    ['//elsewhere.test', '/overview'],
    ['/settings/https/', '/overview'],
    ['/Overview', '/overview'],
    ['/assets/index.js', '/overview'],
    ['javascript:alert(1)', '/overview'],
    ['/overview?x=https://elsewhere.test', '/overview'],
  ])('returnTo %s goes to %s', (given, expected) => {
    expect(safeReturnTo(given)).toBe(expected);
  });

  test('pages and tabs', () => {
    expect(placeOf('/security')).toEqual({ page: 'settings', tab: 'security', path: '/security' });
    expect(placeOf('/models')).toEqual({ page: 'models', tab: 'mine', path: '/models' });
    expect(placeOf('/nowhere').page).toBe('overview');
    expect(placeOf('/').page).toBe('overview');
    expect(pathOf({ pathname: '/', hash: '#/queue/history' })).toBe('/queue/history');
    expect(pathOf({ pathname: '/queue', hash: '#/models' })).toBe('/queue');
    expect(isConsolePage('/about/licenses')).toBe(true);
    expect(isConsolePage('/about/licenses/x')).toBe(false);
  });
});

describe('HTTPS change', () => {
  const draft: TlsConfigDraft = {
    mode: 'letsencrypt',
    domain: ' ai.example.test ',
    https_port: 32181,
    public_https_port: 443,
    challenge_method: 'http-01',
    certificate_file: '',
    chain_file: '  ',
    key_file: null,
    dns: { provider: 'cloudflare', zone: 'example.test', credentials_file: '/etc/dns.json', propagation_seconds: 60 },
    email: ' admin@example.test ',
    terms_accepted: true,
    hsts_enabled: false,
    hsts_max_age_seconds: 86400,
  };
  test("Let's Encrypt over HTTP-01: no DNS settings, empty texts null", () => {
    const clean = cleanTlsConfig(draft);
    expect(clean.dns).toBeUndefined();
    expect([clean.certificate_file, clean.chain_file, clean.key_file, clean.email, clean.domain]).toEqual([
      null,
      null,
      null,
      'admin@example.test',
      'ai.example.test',
    ]);
    expect(clean.public_https_port).toBe(443);
  });
  test('DNS-01 keeps its DNS settings; a reverse proxy loses the public port', () => {
    expect(cleanTlsConfig({ ...draft, challenge_method: 'dns-01' }).dns).toEqual(draft.dns);
    const proxy = cleanTlsConfig({ ...draft, mode: 'reverse_proxy' });
    expect('public_https_port' in proxy).toBe(false);
    expect(proxy.dns).toEqual(draft.dns);
  });
});
