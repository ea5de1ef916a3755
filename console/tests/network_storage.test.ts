import { describe, expect, test } from 'vitest';
import { commandLine, detailLines, firewallPlanRequest, planStaleAt, shellWord, type FirewallPlan, type NetworkDiagnostic } from '../src/lib/network_check';
import { storageChangeBody, type StoragePlan } from '../src/lib/storage_change';

const diagnostic = {
  checked_at: 1_000_000,
  expires_at: 1_000_030,
  configuration_id: 'c'.repeat(64),
  blocking: false,
  checks: [],
  program: '/usr/bin/korvel-ai-server',
  system_authorization_required: true,
  profile_choices: ['Domain', 'Private', 'Public'],
  reconnect_urls: [],
} satisfies NetworkDiagnostic;

const plan = (over: Partial<FirewallPlan> = {}): FirewallPlan => ({
  id: 'a'.repeat(32),
  expires_at: 1_000_300,
  profiles: ['Public'],
  program: '/usr/lib/korvel-ai-server/korvel-ai-server',
  arguments: ['--apply-network-plan', 'a'.repeat(32)],
  requires_local_administrator: true,
  ...over,
});

describe('firewall plans', () => {
  test('the request carries the diagnostic body as sent, with its identity and time', () => {
    const sent = { settings: { port: 32180, access: 'network' } };
    expect(firewallPlanRequest(sent, diagnostic, ['Public', 'Domain'])).toEqual({
      diagnostic: sent,
      configuration_id: diagnostic.configuration_id,
      checked_at: diagnostic.checked_at,
      profiles: ['Public', 'Domain'],
    });
  });

  test.each([
    ['the server lifetime, counted from receipt on this clock', plan(), 5_000, 5_000 + 300_000],
    ['a plan already past its time is stale at once', plan({ expires_at: 999_990 }), 5_000, 5_000],
  ])('%s', (_name, given, receivedAt, staleAt) => {
    expect(planStaleAt(given, diagnostic, receivedAt)).toBe(staleAt);
  });

  test('the command line quotes what a shell would split or expand', () => {
    expect(commandLine(plan())).toBe(`/usr/lib/korvel-ai-server/korvel-ai-server --apply-network-plan ${'a'.repeat(32)}`);
    expect(shellWord('/opt/my server/bin')).toBe(`'/opt/my server/bin'`);
    expect(shellWord(`it's $(rm -rf /)`)).toBe(`'it'\\''s $(rm -rf /)'`);
    expect(shellWord('')).toBe(`''`);
  });

  test('details read as text lines, without the empty ones', () => {
    expect(detailLines({ port: 32180, reason: null, addresses: ['127.0.0.1'], manager: 'ufw' })).toEqual([
      'port: 32180',
      'addresses: ["127.0.0.1"]',
      'manager: ufw',
    ]);
    expect(detailLines(null)).toEqual([]);
  });
});

describe('storage changes', () => {
  const base: StoragePlan = {
    root: '/srv/models',
    components: 0,
    moving_components: 0,
    bytes: 0,
    available_bytes: 10,
    can_move: true,
    revision: 4,
    plan_token: 'f'.repeat(64),
  };
  test.each([
    ['nothing installed: no choice, never a move', base, true, false],
    ['installed, moved', { ...base, components: 2, moving_components: 2, bytes: 5 }, true, true],
    ['installed, left in place', { ...base, components: 2 }, false, false],
  ])('%s', (_name, given, move, sent) => {
    expect(storageChangeBody(given, move)).toEqual({ root: '/srv/models', revision: 4, plan_token: 'f'.repeat(64), move_existing: sent });
  });
});
