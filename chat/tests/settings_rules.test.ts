import { describe, expect, test } from 'vitest';
import { translator } from '../src/i18n/texts';
import {
  calibrationLayers,
  cpuName,
  deriveGpuSettings,
  failureDetails,
  failureOf,
  idleTimeoutValid,
  inferenceKey,
  isLoopbackUrl,
  managementContext,
  memoryGib,
  modelIdOf,
  operationStatusKey,
  outputBudgetValid,
  profileValid,
  progressPercent,
  reconciled,
  shownOffers,
  sameOrigin,
  sizeGib,
} from '../src/settings/rules';

describe('ranges', () => {
  test.each([
    [outputBudgetValid, ['1', 1, '131072', ' 4096 '], ['0', 0, '131073', 131073, '', '-1', '1.5', 1.5, '1e3', 'ten', null]],
    [idleTimeoutValid, ['0', 0, '10', '86400', 86400], ['5', 5, '9', '86401', '', '-0', '0.0', '10s']],
  ])('%o', (valid, accepted, refused) => {
    for (const value of accepted) expect(valid(value), String(value)).toBe(true);
    for (const value of refused) expect(valid(value), String(value)).toBe(false);
  });

  const good = { context: 4096, threads: 0, batch: 512, gpu_settings: { cuda: { mode: 'custom', layers: 0 }, vulkan: { mode: 'maximum', layers: 999 } } } as const;
  test.each([
    ['as loaded', {}, true],
    ['limits', { context: 512, threads: 512, batch: 8192 }, true],
    ['top limits', { context: 262144, batch: 32 }, true],
    ['context 511', { context: 511 }, false],
    ['context 262145', { context: 262145 }, false],
    ['threads 513', { threads: 513 }, false],
    ['batch 31', { batch: 31 }, false],
    ['batch 8193', { batch: 8193 }, false],
    ['layers 1000 on custom', { gpu_settings: { cuda: { mode: 'custom', layers: 1000 }, vulkan: good.gpu_settings.vulkan } }, false],
    ['layers 1000 ignored on maximum', { gpu_settings: { cuda: { mode: 'maximum', layers: 1000 }, vulkan: good.gpu_settings.vulkan } }, true],
    ['a fraction', { threads: 2.5 }, false],
  ])('profile: %s', (_, change, valid) => expect(profileValid({ ...good, ...change } as never)).toBe(valid));
});

describe('connections', () => {
  test.each([
    ['http://localhost:32180', true],
    ['http://LOCALHOST', true],
    ['http://127.0.0.1:32180', true],
    ['https://[::1]:8443', true],
    ['http://127.0.0.2', false],
    ['http://localhost.example.com', false],
    ['https://ai.example.com', false],
    ['not a url', false],
  ])('%s is loopback: %s', (url, loopback) => expect(isLoopbackUrl(url)).toBe(loopback));

  test.each([
    ['http://host:80', 'http://host', true],
    ['http://host/path', 'http://HOST', true],
    ['http://host', 'https://host', false],
    ['http://host:1', 'http://host:2', false],
    ['abc', 'abc', true],
    ['abc', 'abd', false],
  ])('%s and %s share the origin: %s', (a, b, same) => expect(sameOrigin(a, b)).toBe(same));

  const current = { id: 'conn-1', url: 'http://127.0.0.1:32180', has_key: false, remembered: false };
  test.each([
    ['a ticket wins', { ticket: 'tk', connection: current, discovery: null, remember: true }, current, { ticket: 'tk' }],
    ['the current connection', { connection: current, discovery: null, remember: true }, current, { connection_id: 'conn-1' }],
    ['none', null, null, null],
  ])('management context: %s', (_, draft, connection, context) => expect(managementContext(draft, connection)).toEqual(context));
});

describe('failures', () => {
  test.each([
    [{ code: 'SERVER_UNREACHABLE', status: 0 }, 'SERVER_UNREACHABLE'],
    [{ code: 'REVISION_CONFLICT', status: 409 }, 'REVISION_CONFLICT · HTTP 409'],
    [{ code: 'X', status: 1.5 }, 'X'],
    [new Error('boom'), 'LOCAL_OPERATION_FAILED'],
    ['something broke', 'LOCAL_OPERATION_FAILED'],
  ])('%j shows %s', (rejection, details) => expect(failureDetails(failureOf(rejection))).toBe(details));
});

describe('server records', () => {
  test.each([
    ['running', 'ui.queue.status.running'],
    ['completed', 'ui.queue.status.completed'],
    ['failed', 'ui.queue.status.failed'],
    ['rejected', 'ui.queue.status.failed'],
    ['cancelled', 'ui.queue.status.cancelled'],
    ['tracking', 'ui.queue.result.pending'],
    ['admission_unknown', 'operationUncertain'],
    ['queued', 'unknown'],
    [undefined, 'unknown'],
  ])('operation %s reads %s', (status, key) => expect(operationStatusKey(status)).toBe(key));

  test.each([
    [0, '0 GiB', '0.0 GiB'],
    [1024 ** 3, '1 GiB', '1.0 GiB'],
    [1.5 * 1024 ** 3, '1.5 GiB', '1.5 GiB'],
    [1234567890, '1.15 GiB', '1.1 GiB'],
    [16 * 1024 ** 3 - 1, '16 GiB', '16.0 GiB'],
    [null, '—', '—'],
    [-1, '—', '—'],
    ['1024', '—', '—'],
  ])('%s bytes: %s, memory %s', (bytes, size, memory) => {
    expect(sizeGib(bytes)).toBe(size);
    expect(memoryGib(bytes)).toBe(memory);
  });

  test.each([
    [{ cpu: 'Ryzen 7' }, 'Ryzen 7'],
    [{ cpu: { name: 'Xeon' } }, 'Xeon'],
    [{ cpu: null, cpu_name: 'Core i5' }, 'Core i5'],
    [{ cpu: 7 }, ''],
    [null, ''],
  ])('cpu of %j is %j', (hardware, name) => expect(cpuName(hardware)).toBe(name));

  test.each([
    [{ id: 'offer', model_info: { llm_id: 'medium-3', model_id: 'm' } }, 'medium-3'],
    [{ id: 'offer', model_info: { model_id: 'm' } }, 'm'],
    [{ id: 'offer', model_info: null }, 'offer'],
  ])('model id of %j', (item, id) => expect(modelIdOf(item)).toBe(id));

  test.each([
    [null, true, 'ui.disabled'],
    [{ models: [{ id: 'a', can_submit: false }, { id: 'b' }] }, false, 'ui.ready'],
    [{ models: [{ id: 'a', can_submit: false }] }, false, 'noModel'],
    [{ models: [] }, false, 'noModel'],
    [{}, false, 'unknown'],
  ])('inference of %j (failed %s) reads %s', (discovery, failed, key) => expect(inferenceKey(discovery, failed)).toBe(key));
});

describe('GPU settings', () => {
  test.each([
    ['cuda below the top', { backend: 'cuda', gpu_layers: 20 }, { cuda: { mode: 'custom', layers: 20 }, vulkan: { mode: 'maximum', layers: 999 } }],
    ['vulkan at the top', { backend: 'vulkan', gpu_layers: 999 }, { cuda: { mode: 'maximum', layers: 999 }, vulkan: { mode: 'maximum', layers: 999 } }],
    ['above the top is capped', { backend: 'cuda', gpu_layers: 1000 }, { cuda: { mode: 'maximum', layers: 999 }, vulkan: { mode: 'maximum', layers: 999 } }],
    ['cpu keeps both at the maximum', { backend: 'cpu', gpu_layers: 0 }, { cuda: { mode: 'maximum', layers: 999 }, vulkan: { mode: 'maximum', layers: 999 } }],
    ['auto too', { backend: 'auto', gpu_layers: 12 }, { cuda: { mode: 'maximum', layers: 999 }, vulkan: { mode: 'maximum', layers: 999 } }],
  ])('%s', (_, profile, settings) => expect(deriveGpuSettings(profile)).toEqual(settings));

  test('settings the profile has are kept', () => {
    const own = { cuda: { mode: 'custom', layers: 3 }, vulkan: { mode: 'custom', layers: 4 } } as const;
    expect(deriveGpuSettings({ backend: 'cuda', gpu_layers: 50, gpu_settings: own })).toBe(own);
  });
});

describe('calibration results', () => {
  const calibrated = { backend: 'cuda', context: 8192, engine: 'llama-b1' };
  test.each([
    ['fits', { backend: 'cuda', gpu_layers: 33, context: 8192, engine: 'llama-b1' }, true, 33],
    ['no context or engine given', { backend: 'cuda', gpu_layers: 0 }, true, 0],
    ['larger context', { backend: 'cuda', gpu_layers: 999, context: 16384 }, true, 999],
    ['another backend', { backend: 'vulkan', gpu_layers: 33 }, true, 'CALIBRATION_INCONCLUSIVE'],
    ['draft changed meanwhile', { backend: 'cuda', gpu_layers: 33 }, false, 'CALIBRATION_INCONCLUSIVE'],
    ['smaller context', { backend: 'cuda', gpu_layers: 33, context: 4096 }, true, 'CALIBRATION_INCONCLUSIVE'],
    ['another engine', { backend: 'cuda', gpu_layers: 33, engine: 'other' }, true, 'CALIBRATION_INCONCLUSIVE'],
    ['layers 1000', { backend: 'cuda', gpu_layers: 1000 }, true, 'CALIBRATION_INCONCLUSIVE'],
    ['layers -1', { backend: 'cuda', gpu_layers: -1 }, true, 'CALIBRATION_INCONCLUSIVE'],
    ['layers as text', { backend: 'cuda', gpu_layers: '33' }, true, 'CALIBRATION_INCONCLUSIVE'],
    ['no result', null, true, 'CALIBRATION_INCONCLUSIVE'],
  ])('%s', (_, result, unchanged, outcome) => expect(calibrationLayers(result, calibrated, unchanged)).toBe(outcome));
});

describe('catalogue and progress', () => {
  const offers = [
    { kind: 'model', id: 'medium-3-q4', name: 'Medium 3' },
    { kind: 'model', id: 'mini-1', name: 'Mini One' },
    { kind: 'engine', id: 'llama', name: 'Medium engine' },
    { kind: 'model', id: 'basic-2' },
  ];
  const installed = [{ kind: 'model', id: 'mini-1' }];
  test.each([
    ['', ['medium-3-q4', 'basic-2']],
    ['MEDIUM', ['medium-3-q4']],
    ['basic-', ['basic-2']],
    [' one ', []],
    ['engine', []],
  ])('search %j shows %j', (search, ids) => expect(shownOffers(offers, installed, search).map((o) => o.id)).toEqual(ids));

  test.each([
    [0, 100, 0],
    [50, 200, 25],
    [999, 1000, 99],
    [1000, 1000, 100],
    [2000, 1000, 100],
    [5, 0, null],
    [5, null, null],
    [null, 10, null],
  ])('%s of %s bytes is %s %', (bytes, total, percent) => expect(progressPercent(bytes, total)).toBe(percent));
});

test('reconciling takes the server profile with the draft fields over it', () => {
  const server = { revision: 9, engine: 'e1', backend: 'cpu', device: null, context: 2048, threads: 0, batch: 512, gpu_layers: 999, gpu_settings: null, kept: 'server' };
  const draft = { revision: 8, engine: 'e2', backend: 'cuda', device: 'GPU0', context: 8192, threads: 4, batch: 1024, gpu_layers: 20, gpu_settings: { cuda: { mode: 'custom', layers: 20 }, vulkan: { mode: 'maximum', layers: 999 } }, kept: 'draft' } as const;
  expect(reconciled(server, draft)).toEqual({ ...draft, revision: 9, kept: 'server' });
});

test('every status the journal can show has an English text', () => {
  const t = translator('en');
  for (const status of ['running', 'completed', 'failed', 'cancelled', 'tracking', 'admission_unknown', 'x']) {
    const key = operationStatusKey(status);
    expect(t(key)).not.toBe(key);
  }
});
