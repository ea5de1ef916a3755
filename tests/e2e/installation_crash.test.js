// Installations and removals cut short by the server's end, with the real server and the
// stand-in catalog service in the test network namespace. A SIGTERM during a download ends the
// server within its stop grace, the operation ends failed ("SERVER_STOPPING", or
// "SERVER_RESTARTED" booked by the next start), and a new installation resumes the partial
// file. A SIGKILL between any two steps on disk (test builds kill themselves at a named step)
// leaves, after the next start, each component whole or not there at all, no staging or
// removal folder, and an installation that completes.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { catalogSetUp, operationEnded } from './lib/installations.js';
import { waitUntil } from './lib/server.js';

// Whole: listed, its offer.json and every artifact with its digest; absent: not listed and no
// folder. Either way nothing of ours is left in the downloads folder but partial files.
async function wholeOrAbsent(call, server, dataDir, offer) {
  const folder = join(dataDir, offer.kind === 'model' ? 'models' : 'engines', offer.id);
  const listed = (await call(server, 'GET', '/api/v1/installed')).body.data.some((o) => o.id === offer.id);
  if (listed) {
    assert.equal(JSON.parse(readFileSync(join(folder, 'offer.json'), 'utf8')).id, offer.id);
    for (const artifact of offer.artifacts) {
      const bytes = readFileSync(join(folder, artifact.path));
      assert.equal(createHash('sha256').update(bytes).digest('hex'), artifact.sha256, artifact.path);
    }
  } else {
    assert.equal(existsSync(folder), false, `${folder} is left without being listed`);
  }
  const left = readdirSync(join(dataDir, 'downloads'));
  assert.ok(!left.some((name) => /^(install|model|removal)-/.test(name)), `left in downloads: ${left}`);
  return listed;
}

test('a SIGTERM during a download ends the server in time and the next installation resumes', async (t) => {
  const { wevra, dataDir, start, call, model } = await catalogSetUp(t);
  const base = new URL(model.download_url).pathname;
  const [first, second] = model.artifacts;
  const secondPath = `${base}${second.path}`;
  await wevra.setKnob(secondPath, { stallAfterBytes: 100, stallMs: 30000 });
  let server = await start();
  const started = await call(server, 'POST', '/api/v1/installations', { offer: model.id });
  assert.equal(started.status, 202, started.text);
  // The stop comes once the bytes before the stall are on disk.
  const secondPart = join(dataDir, 'downloads', `${model.id}-${second.sha256}.part`);
  const onDisk = () => {
    try {
      return statSync(secondPart).size;
    } catch {
      return 0;
    }
  };
  await waitUntil(() => onDisk() >= 100, () => `100 bytes of the second file on disk, not ${onDisk()}`, 60000);

  const asked = Date.now();
  const status = await server.stop(10000);
  assert.deepEqual(status, { code: 0, signal: null }, server.output());
  assert.ok(Date.now() - asked < 4000, `ended after ${Date.now() - asked} ms`);

  await wevra.clearKnobs();
  await wevra.clearLog();
  server = await start();
  const operation = (await call(server, 'GET', '/api/v1/operations')).body.data.find((o) => o.id === started.body.id);
  // The download ends with the stop; whether its task books that before the process is gone
  // or the next start books the restart depends on the scheduler.
  assert.ok(['failed SERVER_STOPPING', 'failed SERVER_RESTARTED'].includes(`${operation.status} ${operation.error}`),
    JSON.stringify(operation));
  await wholeOrAbsent(call, server, dataDir, model);
  const partial = statSync(join(dataDir, 'downloads', `${model.id}-${second.sha256}.part`)).size;
  assert.ok(partial >= 100 && partial < second.bytes, `partial ${partial} of ${second.bytes}`);

  const again = await call(server, 'POST', '/api/v1/installations', { offer: model.id });
  assert.equal(again.status, 202, again.text);
  assert.equal((await operationEnded(call, server, again.body.id)).status, 'completed');
  const log = await wevra.log();
  assert.ok(!log.some((e) => e.path === `${base}${first.path}`), 'the first file is not fetched again');
  assert.deepEqual(log.filter((e) => e.path === secondPath).map((e) => e.range), [`bytes=${partial}-`]);
  assert.equal(await wholeOrAbsent(call, server, dataDir, model), true);
});

// Each step the server is killed at, what it runs, and what the next start must show.
const killPoints = [
  { step: 'placed', of: 'model', expect: false },
  { step: 'renamed', of: 'model', expect: true },
  { step: 'extracted', of: 'engine', expect: false },
  { step: 'renamed', of: 'engine', expect: true },
  { step: 'removal_moved', of: 'model', removal: true, expect: false },
  { step: 'removal_forgotten', of: 'model', removal: true, expect: false },
];

for (const point of killPoints) {
  const what = `${point.removal ? 'removing' : 'installing'} the ${point.of}`;
  test(`a SIGKILL at "${point.step}" while ${what} leaves it whole or absent`, async (t) => {
    const { dataDir, start, call, model, engine } = await catalogSetUp(t);
    const offer = point.of === 'model' ? model : engine;
    // What must be there before: the engine of a model, and what a removal removes.
    const before = [...(point.of === 'model' ? [engine] : []), ...(point.removal ? [offer] : [])];
    if (before.length > 0) {
      const installer = await start();
      for (const needed of before) {
        const installed = await call(installer, 'POST', '/api/v1/installations', { offer: needed.id });
        assert.equal((await operationEnded(call, installer, installed.body.id)).status, 'completed');
      }
      await installer.stop();
    }

    const crashing = await start({ env: { KORVEL_CRASH_AT: point.step } });
    const answer = point.removal
      ? call(crashing, 'DELETE', `/api/v1/installed/${offer.id}`).catch(() => null)
      : call(crashing, 'POST', '/api/v1/installations', { offer: offer.id });
    if (!point.removal) assert.equal((await answer).status, 202);
    assert.equal((await crashing.exited).signal, 'SIGKILL', crashing.output());
    await answer;

    const server = await start();
    assert.equal(await wholeOrAbsent(call, server, dataDir, offer), point.expect);
    if (!point.expect) {
      const again = await call(server, 'POST', '/api/v1/installations', { offer: offer.id });
      assert.equal(again.status, 202, again.text);
      assert.equal((await operationEnded(call, server, again.body.id)).status, 'completed');
      assert.equal(await wholeOrAbsent(call, server, dataDir, offer), true);
    }
  });
}
