// A server with one model installed for inference, and the official client on it; a stored
// job table of many finished jobs.
import { randomBytes, randomUUID } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import OpenAI from 'openai';
import { installModel } from './installed.js';
import { securedDataDir, token } from './security.js';
import { startServer } from './server.js';

// The stored profile that runs a model on the CPU with `engine`, with `fields` changed.
export const cpuProfile = (engine, fields = {}) => ({
  revision: 1,
  engine,
  backend: 'cpu',
  device: null,
  gpu_layers: 0,
  context: 4096,
  threads: 1,
  batch: 512,
  ...fields,
});

// A data directory with one client key (scope "inference") and the model that `options`
// describe (see installModel), run on the CPU.
export function dataDirWith(options = {}) {
  const key = token();
  const dataDir = securedDataDir([{ key, scopes: ['inference'] }]);
  const installed = installModel(dataDir, { profile: cpuProfile(options.engineId ?? 'standin-engine'), ...options });
  return { key, dataDir, installed };
}

// Starts a server over dataDirWith(options); stopped after the test. The client makes no
// retries: each retry would be a new job.
export async function serverWith(t, options) {
  const { key, dataDir, installed } = dataDirWith(options);
  const server = await startServer({ dataDir });
  t.after(() => server.stop());
  const client = new OpenAI({ apiKey: key, baseURL: `${server.base}/v1`, maxRetries: 0 });
  return { key, dataDir, server, client, installed };
}

// Writes a jobs.json of `count` inference jobs into `dataDir`, each finished an hour ago with
// its result gone; job i ran on `placeOf(i)`, { model, engine }.
export function writeFinishedJobs(dataDir, count, placeOf) {
  const hex = () => randomBytes(32).toString('hex');
  const now = Math.floor(Date.now() / 1000);
  const jobs = Array.from({ length: count }, (_, i) => ({
    submission_fingerprint: hex(),
    admission_context: 4096,
    admission_model_fingerprint: hex(),
    id: randomUUID(),
    owner: 'key:00000000-0000-4000-8000-000000000001',
    fingerprint: hex(),
    idempotency: null,
    receipt_hash: hex(),
    created_at: now - 3600,
    started_at: now - 3599,
    completed_at: now - 3590,
    status: 'completed',
    error: null,
    result_unavailable: 'RESULT_EXPIRED',
    model: placeOf(i).model,
    engine: placeOf(i).engine,
    profile_revision: 1,
    priority: 'interactive',
    kind: 'inference',
  }));
  writeFileSync(join(dataDir, 'jobs.json'), JSON.stringify(jobs, null, 2), { mode: 0o600 });
}
