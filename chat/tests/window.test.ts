import { describe, expect, test } from 'vitest';
import { translator } from '../src/i18n/texts';
import type { Discovery, ModelRecord } from '../src/lib/types';
import { errorStatus, fileEntries, formatGiB, formatSize, modelSubtitle, nextEnabled } from '../src/window/rules';

describe('sizes', () => {
  test.each([
    [0, 'en', '0 B'],
    [1023, 'en', '1,023 B'],
    [1024, 'en', '1 KiB'],
    // Whole KiB, rounded.
    [1535, 'en', '1 KiB'],
    [1536, 'en', '2 KiB'],
    [8 * 1024 * 1024, 'en', '8,192 KiB'],
    [8 * 1024 * 1024, 'fr', '8\u202f192 KiB'],
  ])('%i bytes in %s read %j', (bytes, locale, shown) => expect(formatSize(bytes, locale)).toBe(shown));

  test.each([
    [0, 'en', '0 GiB'],
    [1024 ** 3, 'en', '1 GiB'],
    [1.5 * 1024 ** 3, 'en', '1.5 GiB'],
    [4_700_000_000, 'en', '4.38 GiB'],
    [4_700_000_000, 'fr', '4,38 GiB'],
    [null, 'en', '—'],
    [undefined, 'en', '—'],
    [Number.NaN, 'en', '—'],
    [-1, 'en', '—'],
  ])('%s bytes in %s read %j', (bytes, locale, shown) => expect(formatGiB(bytes, locale)).toBe(shown));
});

describe('the files menu by model support', () => {
  const t = translator('en');
  const formats = [
    { category: 'text', extensions: ['txt', 'log'] },
    { category: 'code', extensions: ['py', 'ts'], mime_type: 'text/x-code' },
    { category: 'markdown', extensions: ['md'] },
    { category: 'csv', extensions: ['csv', 7] },
    { nonsense: true },
  ];
  const discovery = (f: unknown): Discovery => ({ connection_id: 'c', capabilities: { attachments: { text: { state: 'supported', formats: f } } } });
  const model = (images?: string, text?: string): ModelRecord => ({ id: 'm', attachments: { images, text } });
  const shown = (d: Discovery | null, m: ModelRecord | undefined) =>
    fileEntries(d, m, t).map((e) => `${e.category}|${e.label}|${e.hint}|${e.enabled ? 'on' : 'off'}`);

  test('labels and hints by category, each entry open by what the model takes', () => {
    expect(shown(discovery(formats), model('supported', 'supported'))).toEqual([
      'image|Image|PNG, JPEG|on',
      'text|Text|TXT, LOG|on',
      'code|Code|PY, TS|on',
      'markdown|Markdown|MD|on',
      'csv|CSV|CSV|on',
    ]);
  });

  test.each([
    ['images only', model('supported', 'unknown'), ['on', 'off', 'off', 'off', 'off']],
    ['text only', model('unsupported', 'supported'), ['off', 'on', 'on', 'on', 'on']],
    ['no attachments member (the minimal record)', { id: 'm', attachments: {} }, ['off', 'off', 'off', 'off', 'off']],
    ['no model record', undefined, ['off', 'off', 'off', 'off', 'off']],
  ])('%s', (_, m, states) => expect(fileEntries(discovery(formats), m as ModelRecord | undefined, t).map((e) => (e.enabled ? 'on' : 'off'))).toEqual(states));

  test.each([
    ['no capabilities', { connection_id: 'c', capabilities: null }],
    ['formats not a list', discovery('txt')],
    ['no discovery', null],
  ])('%s: the image entry alone', (_, d) => expect(shown(d as Discovery | null, model('supported', 'supported'))).toEqual(['image|Image|PNG, JPEG|on']));
});

test.each([
  [{ id: 'm', identity: { llm: 'Medium', version: '3', quantization: 'Q4_K_M' } }, 'Medium · Q4_K_M'],
  [{ id: 'm', identity: { version: '3' } }, '3'],
  [{ id: 'm', reason: 'loading', identity: {} }, 'loading'],
  [{ id: 'm', identity: { quantization: 'Q8_0' } }, 'AI Server · Q8_0'],
  [{ id: 'm' }, 'AI Server'],
])('model %j has the second line %j', (record, line) => expect(modelSubtitle(record)).toBe(line));

describe('moving through a menu', () => {
  test.each([
    ['down to the next', [true, true, true], 0, 1, 1],
    ['down skips disabled ones', [true, false, true], 0, 1, 2],
    ['down wraps to the top', [true, false, true], 2, 1, 0],
    ['up wraps to the bottom', [true, true, false], 0, -1, 1],
    ['from nothing down: the first', [false, true, true], -1, 1, 1],
    ['from nothing up: the last', [true, true, false], 3, -1, 1],
    ['a single enabled entry stays', [false, true, false], 1, 1, 1],
    ['none enabled', [false, false], 0, 1, -1],
  ] as const)('%s', (_, enabled, from, step, at) => expect(nextEnabled(enabled, from, step)).toBe(at));
});

test.each([
  [{ code: 'SERVER_BUSY', status: 503 }, 503],
  [{ code: 'X', status: 0 }, null],
  [{ code: 'X', status: '503' }, null],
  [{ code: 'X', status: 2.5 }, null],
  ['PLAIN', null],
  [null, null],
])('the status of %j is %j', (rejection, status) => expect(errorStatus(rejection)).toBe(status));
