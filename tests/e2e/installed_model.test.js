// The installed-model builder writes what the server loads: the server started on such a
// data directory names the one installed model as its default, and the installed stand-in
// finds its knob file and logs what it is given.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { readFileSync, rmSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { installModel, realEngineFolder } from './lib/installed.js';
import { startServer, tempDir } from './lib/server.js';

const engines = realEngineFolder() === null ? ['standin'] : ['standin', 'real'];

for (const engine of engines) {
  test(`the server loads a model installed with the ${engine} engine`, async (t) => {
    const dataDir = tempDir();
    t.after(() => rmSync(dataDir, { recursive: true, force: true }));
    const installed = installModel(dataDir, {
      modelId: 'tiny-chat',
      engineId: 'cpu-engine',
      engine,
      capabilities: ['text', 'vision'],
      projector: true,
      chatTemplate: '{{ messages }}',
      profile: {
        revision: 1, engine: 'cpu-engine', backend: 'cpu', device: null,
        gpu_layers: 0, context: 4096, threads: 1, batch: 512,
      },
    });
    for (const [folder, offer] of [[installed.engineDir, installed.engine], [installed.modelDir, installed.model]]) {
      for (const artifact of offer.artifacts) {
        const file = join(folder, artifact.path);
        assert.equal(artifact.sha256, createHash('sha256').update(readFileSync(file)).digest('hex'), artifact.path);
        assert.equal(artifact.mode, statSync(file).mode & 0o777, artifact.path);
      }
    }

    const server = await startServer({ dataDir });
    try {
      const status = await (await fetch(`${server.base}/api/v1/status`)).json();
      assert.equal(status.default_model, 'tiny-chat');
    } finally {
      await server.stop();
    }
  });
}

test('the installed stand-in reads the knob file beside it and logs what it is given', () => {
  const dataDir = tempDir();
  try {
    const installed = installModel(dataDir, { knobs: { list_devices: { lines: ['  CUDA3: from the knobs'], exit_code: 4 } } });
    const run = spawnSync(installed.program, ['--list-devices'], { encoding: 'utf8' });
    assert.equal(run.status, 4);
    assert.equal(run.stdout, '  CUDA3: from the knobs\n');
    installed.setKnobs({});
    assert.equal(spawnSync(installed.program, ['--list-devices'], { encoding: 'utf8' }).stdout, 'Available devices:\n  (none)\n');
    assert.deepEqual(installed.requests().filter((e) => e.argv).map((e) => e.argv), [['--list-devices'], ['--list-devices']]);
  } finally {
    rmSync(dataDir, { recursive: true, force: true });
  }
});
