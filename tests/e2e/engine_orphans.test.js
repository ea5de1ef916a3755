// Engines of a server killed while it streams: none is left beside the next server's own, kill
// after kill; what an engine forked, or an engine that outlived its server itself, is stopped
// at the next start, found through the pid file; a pid file naming anyone else leaves that
// process alone.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname } from 'node:path';
import { test } from 'node:test';
import OpenAI from 'openai';
import { dataDirWith } from './lib/inference.js';
import { alive, engineKeyFile, enginePidFile, enginesOf } from './lib/processes.js';
import { openChatStream } from './lib/raw.js';
import { startServer, waitUntil } from './lib/server.js';

const messages = [{ role: 'user', content: 'one two three four five six seven eight nine ten' }];
const setup = (knobs) => dataDirWith({ knobs });

const started = (installed) => installed.requests().filter((r) => r.argv);

// What runs with our key file and is not a child of `server`.
const strayEngines = (dataDir, server) => enginesOf(dataDir).filter((p) => p.ppid !== server.child.pid);

test('six kills in the middle of a stream in a row leave no engine beside the server\'s own', async (t) => {
  const { key, dataDir, installed } = setup({ token_delay_ms: 200 });
  let server = await startServer({ dataDir });
  t.after(() => server.stop());
  for (let kill = 1; kill <= 6; kill += 1) {
    const stream = openChatStream(server, key, { model: 'standin-model', messages });
    await waitUntil(() => stream.received().includes('data: {'), () => `the first chunk before kill ${kill}`);
    const [engine] = enginesOf(dataDir);
    assert.equal(engine.ppid, server.child.pid);
    assert.equal(readFileSync(enginePidFile(dataDir), 'utf8'), `${engine.pid}\n`);
    server.child.kill('SIGKILL');
    await server.exited;
    server = await startServer({ dataDir });
    assert.deepEqual(strayEngines(dataDir, server), [], `after kill ${kill}`);
    assert.equal(alive(engine.pid), false, `the engine of kill ${kill}`);
  }
  assert.equal(started(installed).length, 6);
});

test('what an engine left running is stopped with its group at the next start', async (t) => {
  const { key, dataDir, installed } = setup({ grandchild: true });
  const first = await startServer({ dataDir });
  const client = new OpenAI({ apiKey: key, baseURL: `${first.base}/v1`, maxRetries: 0 });
  await client.chat.completions.create({ model: 'standin-model', messages: [{ role: 'user', content: 'Hi' }] });
  const [{ argv, pid: engine }] = started(installed);
  const grandchildren = () => installed.requests().filter((r) => r.grandchild).map((r) => r.grandchild);
  first.child.kill('SIGKILL');
  await first.exited;
  // The kernel ends the engine with its server, but not what the engine forked.
  await waitUntil(() => !alive(engine), () => 'the engine gone with its server');
  const [forked] = grandchildren();
  assert.ok(alive(forked));

  let second = await startServer({ dataDir });
  assert.equal(alive(forked), false);
  assert.deepEqual(strayEngines(dataDir, second), []);
  assert.equal(existsSync(enginePidFile(dataDir)), false);
  assert.equal((await second.stop()).code, 0);

  // An engine that outlived its server itself: the same program and command line in a group
  // of its own, its pid in the pid file, as a server killed before engines had a death signal
  // leaves them.
  installed.setKnobs({});
  const survivor = spawn(installed.program, argv, { detached: true, stdio: 'ignore' });
  t.after(() => {
    try {
      process.kill(-survivor.pid, 'SIGKILL');
    } catch {
      // Gone, as it should be.
    }
  });
  await waitUntil(() => started(installed).length === 2, () => 'the survivor up');
  writeFileSync(enginePidFile(dataDir), `${survivor.pid}\n`, { mode: 0o600 });
  second = await startServer({ dataDir });
  t.after(() => second.stop());
  assert.equal(alive(survivor.pid), false);
  assert.deepEqual(enginesOf(dataDir), []);
});

test('a pid file naming another process leaves it running', async (t) => {
  const { dataDir } = setup({});
  mkdirSync(dirname(enginePidFile(dataDir)), { recursive: true, mode: 0o700 });
  const strangers = [
    ['/bin/sleep', ['1000']],
    // Naming our key file is not enough: it is not the engine program.
    ['/bin/sh', ['-c', 'read line', 'sh', '--api-key-file', engineKeyFile(dataDir)]],
  ];
  for (const [program, args] of strangers) {
    const stranger = spawn(program, args, { stdio: ['pipe', 'ignore', 'ignore'] });
    t.after(() => stranger.kill('SIGKILL'));
    writeFileSync(enginePidFile(dataDir), `${stranger.pid}\n`, { mode: 0o600 });
    const server = await startServer({ dataDir });
    assert.ok(alive(stranger.pid), `${program} was signalled`);
    assert.equal((await server.stop()).code, 0);
    assert.ok(alive(stranger.pid), `${program} was signalled`);
  }
});
