// The network check and its firewall plan: what the console sends and how long a plan holds.

export interface NetworkCheckItem {
  code: string;
  state: string;
  details: Record<string, unknown> | null;
}

export interface NetworkDiagnostic {
  checked_at: number;
  expires_at: number;
  configuration_id: string;
  blocking: boolean;
  checks: NetworkCheckItem[];
  program: string;
  system_authorization_required: boolean;
  profile_choices: string[];
  reconnect_urls: { url: string; scope: string }[];
}

export interface FirewallPlan {
  id: string;
  expires_at: number;
  profiles: string[];
  program: string;
  arguments: string[];
  requires_local_administrator: boolean;
}

// The plan request names the diagnostic's body as it was sent, so the server can tell that
// nothing changed between the check and the plan.
export function firewallPlanRequest(sent: Record<string, unknown>, diagnostic: NetworkDiagnostic, profiles: string[]) {
  return { diagnostic: sent, configuration_id: diagnostic.configuration_id, checked_at: diagnostic.checked_at, profiles };
}

// When (this browser's clock, ms) a plan received at `receivedAt` is no longer worth running:
// its lifetime is measured on the server's clock, so only the difference is taken.
export function planStaleAt(plan: FirewallPlan, diagnostic: NetworkDiagnostic, receivedAt: number): number {
  const lifetime = Math.max(0, plan.expires_at - diagnostic.checked_at);
  return receivedAt + lifetime * 1000;
}

// The command line to run as administrator, each word quoted for a POSIX shell where needed.
export function commandLine(plan: FirewallPlan): string {
  return [plan.program, ...plan.arguments].map(shellWord).join(' ');
}

export function shellWord(word: string): string {
  if (/^[A-Za-z0-9_@%+=:,./-]+$/.test(word)) return word;
  return `'${word.replaceAll("'", `'\\''`)}'`;
}

// A check's details as "name: value" lines, for showing as text.
export function detailLines(details: Record<string, unknown> | null): string[] {
  if (details === null || typeof details !== 'object') return [];
  return Object.entries(details)
    .filter(([, value]) => value !== null && value !== undefined)
    .map(([name, value]) => `${name}: ${typeof value === 'string' ? value : JSON.stringify(value)}`);
}
