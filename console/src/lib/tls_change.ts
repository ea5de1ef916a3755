// The HTTPS change as the console sends it: the configuration cleaned before its review.
export type TlsMode = 'letsencrypt' | 'external' | 'reverse_proxy';

export interface TlsConfigDraft {
  mode: TlsMode;
  domain: string;
  https_port: number;
  public_https_port: number | null;
  challenge_method: string;
  certificate_file: string | null;
  chain_file: string | null;
  key_file: string | null;
  dns: { provider: string; zone: string; credentials_file: string; propagation_seconds: number } | null;
  email: string | null;
  terms_accepted: boolean;
  hsts_enabled: boolean;
  hsts_max_age_seconds: number;
}

const optionalTexts = ['certificate_file', 'chain_file', 'key_file', 'email'] as const;

// Empty optional texts become null; a reverse proxy has no public HTTPS port of the server's
// own; Let's Encrypt over HTTP-01 has no DNS settings.
export function cleanTlsConfig(draft: TlsConfigDraft): Record<string, unknown> {
  const config: Record<string, unknown> = { ...draft, domain: draft.domain.trim() };
  for (const key of optionalTexts) {
    const value = draft[key];
    config[key] = value === null || value.trim() === '' ? null : value.trim();
  }
  if (draft.mode === 'reverse_proxy') delete config.public_https_port;
  if (draft.mode === 'letsencrypt' && draft.challenge_method === 'http-01') delete config.dns;
  return config;
}
