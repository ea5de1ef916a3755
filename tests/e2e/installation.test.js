// Installing from the catalog with the real server and the stand-in catalog service, in the
// test network namespace: a preview chooses the engine and gives sizes, capacity and a
// plan token; the installation with that token answers 202 at once, its operation runs
// through its phases to {"installed": true}; both components lie in their folders at their
// declared modes, are listed (also after a restart), and the installed engine answers a chat
// through the official client. Once with the stand-in engine and, where it is built, with
// the real engine and its tiny model.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import OpenAI from 'openai';
import { realEngineFolder } from './lib/installed.js';
import { catalogSetUp } from './lib/installations.js';
import { waitUntil } from './lib/server.js';

const real = realEngineFolder();
const engines = real === null ? ['standin'] : ['standin', 'real'];

for (const engine of engines) {
  test(`a model and its ${engine} engine are installed from the catalog and answer a chat`, async (t) => {
    const { dataDir, start, call, key, model, engine: engineOffer } = await catalogSetUp(t, {
      scopes: ['admin', 'configure', 'download', 'read', 'inference'],
      ...(engine === 'real' ? { engineProgram: join(real, 'llama-server'), weights: join(real, 'tiny.gguf') } : {}),
    });
    let server = await start();

    const preview = await call(server, 'POST', '/api/v1/installations/preview', { offer: model.id });
    assert.equal(preview.status, 200, preview.text);
    assert.deepEqual(Object.keys(preview.body), [
      'offer', 'model', 'engine', 'engines', 'engine_reused', 'model_download_bytes', 'engine_download_bytes',
      'total_download_bytes', 'can_install', 'reason', 'plan_token', 'capacity',
    ]);
    assert.equal(preview.body.engine.id, engineOffer.id);
    assert.equal(preview.body.can_install, true, preview.text);
    assert.equal(preview.body.total_download_bytes, model.download_bytes + engineOffer.download_bytes);
    assert.match(preview.body.plan_token, /^[0-9a-f]{64}$/);

    const started = await call(server, 'POST', '/api/v1/installations', { offer: model.id, plan_token: preview.body.plan_token });
    assert.equal(started.status, 202, started.text);
    let operation;
    await waitUntil(async () => {
      const answer = await call(server, 'GET', '/api/v1/operations').catch((error) => {
        throw new Error(`${error.message}\n${server.output()}`);
      });
      operation = answer.body.data.find((o) => o.id === started.body.id);
      return operation.status !== 'running';
    }, () => `the installation ending: ${JSON.stringify(operation)}`, 120000);
    assert.equal(operation.status, 'completed', JSON.stringify(operation));
    assert.deepEqual(operation.result, { installed: true });
    assert.equal(operation.total, model.download_bytes + engineOffer.download_bytes);

    for (const [folder, offer] of [[join(dataDir, 'engines', engineOffer.id), engineOffer], [join(dataDir, 'models', model.id), model]]) {
      assert.deepEqual(JSON.parse(readFileSync(join(folder, 'offer.json'), 'utf8')).id, offer.id);
      for (const artifact of offer.artifacts) {
        const file = join(folder, artifact.path);
        assert.equal(createHash('sha256').update(readFileSync(file)).digest('hex'), artifact.sha256, artifact.path);
        if (artifact.mode !== undefined) assert.equal(statSync(file).mode & 0o777, artifact.mode, artifact.path);
      }
    }
    assert.equal(statSync(join(dataDir, 'engines', engineOffer.id, 'runtime', 'llama-server')).mode & 0o777, 0o755);

    const listed = (await call(server, 'GET', '/api/v1/installed')).body.data.map((o) => o.id);
    assert.deepEqual(listed.sort(), [engineOffer.id, model.id].sort());
    const again = await call(server, 'POST', '/api/v1/installations/preview', { offer: model.id });
    assert.equal(again.body.reason, 'ALREADY_INSTALLED');
    assert.equal((await call(server, 'POST', '/api/v1/installations', { offer: model.id })).status, 503);

    const client = new OpenAI({ apiKey: key, baseURL: `${server.base}/v1`, maxRetries: 0 });
    const reply = await client.chat.completions.create({ model: model.id, messages: [{ role: 'user', content: 'Hello' }], max_tokens: 8 });
    assert.ok(reply.choices[0].message.content.length > 0, JSON.stringify(reply));

    await server.stop();
    server = await start();
    const after = (await call(server, 'GET', '/api/v1/installed')).body.data.map((o) => o.id);
    assert.deepEqual(after.sort(), [engineOffer.id, model.id].sort());
  });
}
