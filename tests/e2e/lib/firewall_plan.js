// Firewall plans as the server writes them into its data directory for the privileged
// firewall command: bound to the stored settings (no TLS configuration) and authenticated
// with the secret of security.json.
import { createHmac, randomBytes } from 'node:crypto';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

// The firewall identity an inspection of ufw gives.
export const ufwState = { manager: 'ufw', profiles: null, zones: null };

function readJson(path) {
  return JSON.parse(readFileSync(path, 'utf8'));
}

// Writes a plan for the stored settings: { id, file }. `change` edits the plan before the mac
// (`edit` after it).
export function writePlan(dataDir, { change = {}, edit = {}, target } = {}) {
  const settings = readJson(join(dataDir, 'settings.json'));
  const { secret } = readJson(join(dataDir, 'security.json'));
  const hmac = (text) => createHmac('sha256', secret).update(text).digest('hex');
  const baseline = hmac(JSON.stringify({ revision: settings.revision, port: settings.port, access: settings.access, tls: null }));
  const plan = {
    id: randomBytes(16).toString('hex'),
    expires_at: Math.floor(Date.now() / 1000) + 300,
    baseline,
    target: target ?? { http_port: settings.port, http_required: true, https_port: null, network: settings.access === 'network' },
    profiles: ['Domain', 'Private', 'Public'],
    observed_profiles: ufwState,
    ...change,
  };
  const { id, expires_at, target: t, profiles, observed_profiles } = plan;
  plan.mac = hmac(JSON.stringify({ id, expires_at, baseline: plan.baseline, target: t, profiles, observed_profiles }));
  Object.assign(plan, edit);
  const folder = join(dataDir, 'firewall-plans');
  mkdirSync(folder, { recursive: true, mode: 0o700 });
  const file = join(folder, `${id}.json`);
  writeFileSync(file, JSON.stringify(plan, null, 2), { mode: 0o600 });
  return { id, file };
}
