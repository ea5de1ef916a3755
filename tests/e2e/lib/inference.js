// A server with one model installed for inference, and the official client on it.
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
