// The server's own interpreter of the capability-set schema against ajv (draft 2020-12 with
// ajv-formats): both must give the same verdict for the fixture document and every mutation
// of it below. The documented differences are the "date-time" forms that ajv also accepts and
// RFC 3339 does not: a space (or other white space) between date and time, and an offset
// without its colon or minutes ("+0100", "+01"). The server refuses them; the test checks
// that it does, and that ajv indeed differs there.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import Ajv2020 from 'ajv/dist/2020.js';
import addFormats from 'ajv-formats';
import { buildDir } from './lib/server.js';

const tool = path.join(buildDir, 'ai-server/tests/capability_schema_tool');

function run(mode, input) {
  return execFileSync(tool, [mode], { input, maxBuffer: 1 << 30 }).toString();
}

function ajvValidator() {
  const ajv = new Ajv2020({ strict: false, allErrors: false });
  addFormats(ajv);
  return ajv.compile(JSON.parse(run('schema')));
}

// Every node of the document with the path to it.
function* nodes(value, at = []) {
  yield [at, value];
  if (Array.isArray(value)) {
    for (let k = 0; k < value.length; k += 1) yield* nodes(value[k], [...at, k]);
  } else if (value && typeof value === 'object') {
    for (const [k, v] of Object.entries(value)) yield* nodes(v, [...at, k]);
  }
}

function changed(document, at, mutate) {
  const copy = structuredClone(document);
  let parent = copy;
  for (const key of at.slice(0, -1)) parent = parent[key];
  const last = at[at.length - 1];
  const replacement = mutate(parent[last]);
  if (replacement === undefined) {
    if (Array.isArray(parent)) parent.splice(last, 1);
    else delete parent[last];
  } else parent[last] = replacement;
  return copy;
}

function* mutations(value) {
  yield undefined; // removed
  yield null;
  if (typeof value === 'string') {
    yield '';
    yield value + ' x';
    yield value.toUpperCase();
    yield 'a'.repeat(2001);
    yield '-' + value;
    yield value + '\u00a0';
    yield value + '\u00e9';
    yield 17;
  } else if (typeof value === 'number') {
    yield 0;
    yield -1;
    yield 1.5;
    yield 2 ** 53;
    yield String(value);
  } else if (typeof value === 'boolean') {
    yield !value;
    yield 'true';
  } else if (Array.isArray(value)) {
    yield [];
    if (value.length) yield [...value, value[0]];
    yield {};
  } else if (value && typeof value === 'object') {
    yield [];
    yield { ...value, extra: 1 };
  }
}

// Texts for the string-valued fields with patterns and formats.
const texts = [
  'https://wevra.example/x', 'http://wevra.example/x', 'https://wevra.example/a b', 'https://[::1]/x',
  'https://wevra.example/%zz', 'https://wevra.example/a|b', 'https://', 'https://\u2003x',
  '2026-01-01T00:00:00Z', '2026-01-01', '2024-02-29T12:00:00.5-03:30', '2026-02-29T00:00:00Z',
  '2026-06-30T23:59:60Z', '2026-01-01T23:59:60Z', 'not a date', '1.2.3', '1.2.3+b.1', '1.2.3-rc1', '01.2.3',
  'a'.repeat(64), 'A'.repeat(64), 'Abc-1.x_y', '-abc', 'application/json', 'Application/json', 'a/b/c',
  'model/weights.gguf', 'model//weights', '/model', 'x'.repeat(101),
];

test('the server and ajv agree on the capability-set schema', () => {
  const validate = ajvValidator();
  const fixture = JSON.parse(run('fixture'));
  const corpus = [fixture];
  for (const [at, value] of nodes(fixture)) {
    if (at.length === 0) continue;
    for (const m of mutations(value)) corpus.push(changed(fixture, at, () => m));
    if (typeof value === 'string') for (const t of texts) corpus.push(changed(fixture, at, () => t));
  }
  const verdicts = run('check', corpus.map((d) => JSON.stringify(d)).join('\n') + '\n').trim().split('\n');
  assert.equal(verdicts.length, corpus.length);
  let valid = 0;
  const disagreements = [];
  corpus.forEach((document, k) => {
    const ours = verdicts[k] === '1';
    assert.notEqual(verdicts[k], 'x');
    if (ours) valid += 1;
    if (ours !== validate(document)) disagreements.push(JSON.stringify(validate.errors ?? 'valid for ajv'));
  });
  assert.deepEqual(disagreements.slice(0, 5), []);
  // The corpus holds both kinds in numbers.
  assert.ok(valid > 50 && corpus.length - valid > 1000, `${valid} of ${corpus.length}`);
});

test('the documented date-time differences', () => {
  const validate = ajvValidator();
  const fixture = JSON.parse(run('fixture'));
  const differing = ['2026-01-01 00:00:00Z', '2026-01-01T00:00:00+0100', '2026-01-01T00:00:00+01'];
  const corpus = differing.map((issuedAt) => ({ ...fixture, issuedAt }));
  const verdicts = run('check', corpus.map((d) => JSON.stringify(d)).join('\n') + '\n').trim().split('\n');
  corpus.forEach((document, k) => {
    assert.equal(verdicts[k], '0', differing[k]);
    assert.equal(validate(document), true, differing[k]);
  });
});
