// An update killed with SIGKILL at each step that leaves something on disk (the test build's
// crash points), then started again: with the pending-update record the update resumes
// (in maintenance when the record says so) and ends completed; without it the staged
// transaction is cancelled and an unfinished update operation fails as interrupted. The
// record is whole or absent after every kill. Runs inside the test network namespace
// (scripts/netns).
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { installModel } from './lib/installed.js';
import { cpuProfile } from './lib/inference.js';
import { call, errorCode, publish } from './lib/releases.js';
import { securedDataDir, token } from './lib/security.js';
import { startServer, tempDir, waitUntil } from './lib/server.js';
import { serverOptions, startUpdater } from './lib/updater.js';
import { startWevra } from './lib/wevra.js';

let wevra;
before(async () => {
  const root = tempDir('korvel-releases-');
  wevra = await startWevra({ tree: root });
  publish(root, '1.0.5');
});
after(() => wevra.stop());

// `record`: what updates/pending.json holds after the kill (null: no file yet);
// `operation`: whether an update operation exists by then; "pending_flushed" kills with the
// new text flushed beside the record, before it takes the record's place (":2" at the
// second record write, the switch into maintenance).
const points = [
  { step: 'update_staged', record: null, operation: false },
  { step: 'update_operation_started', record: null, operation: true },
  { step: 'pending_flushed', record: null, operation: true },
  { step: 'update_recorded', record: { maintenance: false }, operation: true },
  { step: 'pending_flushed:2', record: { maintenance: false }, operation: true },
  { step: 'update_maintenance_written', record: { maintenance: true }, operation: true },
  { step: 'update_applied', record: { maintenance: true }, operation: true },
];

for (const point of points) {
  test(`a SIGKILL at "${point.step}" of an update, then a start`, async (t) => {
    const updater = await startUpdater();
    t.after(() => updater.stop());
    await updater.set({ config: { stagePhase: 'ready', hold: true } });
    const key = token();
    const auth = { authorization: `Bearer ${key}` };
    const dataDir = securedDataDir([{ key, scopes: ['inference', 'admin'] }]);
    installModel(dataDir, { profile: cpuProfile('standin-engine') });
    const options = serverOptions({ wevra, updater });
    const start = async (env = {}) => {
      const server = await startServer({ dataDir, env: { ...options.env, ...env }, wrap: options.wrap });
      t.after(() => server.stop());
      return server;
    };

    const crashing = await start({ KORVEL_CRASH_AT: point.step });
    await updater.probeAnswered();
    const answer = call(crashing, 'POST', '/api/v1/updates', { offer: '1.0.5' }, auth).catch(() => null);
    const ended = await Promise.race([crashing.exited, new Promise((resolve) => setTimeout(resolve, 30000))]);
    const requested = await Promise.race([answer, null]);
    assert.equal(ended?.signal, 'SIGKILL', `${JSON.stringify(requested)}\n${crashing.output()}`);
    const staged = (await updater.state()).transaction;
    assert.equal(staged.phase, point.step === 'update_applied' ? 'applying' : 'ready');

    const recordFile = join(dataDir, 'updates', 'pending.json');
    // Only the record itself: a text flushed beside it is gone once the server has started.
    const onlyTheRecord = () => assert.deepEqual(readdirSync(join(dataDir, 'updates')).filter((name) => name !== 'pending.json'), []);
    if (point.record === null) {
      assert.ok(!existsSync(recordFile), 'no record yet');
    } else {
      const record = JSON.parse(readFileSync(recordFile, 'utf8'));
      assert.deepEqual(Object.keys(record), ['operation', 'transaction', 'maintenance', 'drain_started']);
      assert.equal(record.transaction, staged.id);
      assert.equal(record.maintenance, point.record.maintenance);
      if (requested?.status === 200) assert.equal(record.operation, requested.body.operation);
    }

    await updater.clearLog();
    const server = await start();
    const operations = async () => (await call(server, 'GET', '/api/v1/operations', undefined, auth)).body.data;
    if (point.record === null) {
      await waitUntil(async () => (await updater.commands()).includes('cancel'), () => 'the cancel');
      const cancel = (await updater.log()).find((entry) => entry.command === 'cancel');
      assert.equal(cancel.request.request.id, staged.id);
      assert.equal((await updater.state()).transaction.phase, 'cancelled');
      const updates = (await operations()).filter((o) => o.kind === 'update');
      if (point.operation) {
        await waitUntil(async () => (await operations()).find((o) => o.kind === 'update').status !== 'running', () => 'the interrupted operation');
        const [operation] = (await operations()).filter((o) => o.kind === 'update');
        assert.equal(`${operation.status} ${operation.error}`, 'failed UPDATE_PREPARATION_INTERRUPTED');
      } else {
        assert.deepEqual(updates, []);
      }
      assert.ok(!existsSync(recordFile) || readFileSync(recordFile, 'utf8').trim() === 'null');
      onlyTheRecord();
      return;
    }

    if (point.record.maintenance) {
      // Back in maintenance from the first request on.
      const gated = await call(server, 'POST', '/v1/chat/completions', { model: 'standin-model', messages: [{ role: 'user', content: 'x' }] }, auth);
      assert.equal(`${gated.status} ${errorCode(gated)}`, '503 SERVER_UPDATING');
    }
    await waitUntil(async () => (await updater.commands()).includes('apply') || (await updater.state()).transaction.phase !== 'ready', () => 'the apply');
    await updater.set({ config: { hold: false } });
    await waitUntil(async () => (await call(server, 'GET', '/api/v1/updates', undefined, auth)).body.pending === null, () => 'the end', 30000);
    // The record reads null a moment before the flags drop.
    await waitUntil(async () => (await call(server, 'GET', '/api/v1/jobs', undefined, auth)).body.maintenance === false, () => 'maintenance ended');
    assert.equal(readFileSync(recordFile, 'utf8').trim(), 'null');
    onlyTheRecord();
    const [operation] = (await operations()).filter((o) => o.kind === 'update');
    assert.equal(operation.status, 'completed');
    assert.equal(operation.result.transaction, staged.id);
    const passes = await call(server, 'POST', '/v1/chat/completions', { model: 'standin-model', max_tokens: 2, messages: [{ role: 'user', content: 'x' }] }, auth);
    assert.equal(passes.status, 200, JSON.stringify(passes.body));
  });
}
