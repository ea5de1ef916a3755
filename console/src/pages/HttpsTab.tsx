import { Lock, LockOpen } from 'lucide-react';
import { useState, type FormEvent } from 'react';
import type { PageProps } from '../App';
import { ErrorLine, Facts, useOperationState } from '../components/common';
import { api } from '../lib/api';
import { usePoll } from '../lib/poll';
import type { Operation } from '../lib/server_data';
import { operationIdPattern, readSession, tlsOperationKey, writeSession } from '../lib/storage_keys';
import { cleanTlsConfig, type TlsConfigDraft, type TlsMode } from '../lib/tls_change';
import { useLanguage } from '../i18n/i18n';

const ended = new Set(['completed', 'failed', 'cancelled']);

const blank: TlsConfigDraft = {
  mode: 'letsencrypt',
  domain: '',
  https_port: 32181,
  public_https_port: null,
  challenge_method: 'http-01',
  certificate_file: '',
  chain_file: '',
  key_file: '',
  dns: null,
  email: '',
  terms_accepted: false,
  hsts_enabled: false,
  hsts_max_age_seconds: 86400,
};

export function HttpsTab({ data }: PageProps) {
  const { t } = useLanguage();
  const stateOf = useOperationState();
  const tls = data.status?.tls;
  const stored = (tls as { config?: Partial<TlsConfigDraft> } | undefined)?.config;
  const [draft, setDraft] = useState<TlsConfigDraft>({ ...blank, ...(stored ?? {}) });
  const [review, setReview] = useState<Record<string, unknown> | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [operation, setOperation] = useState<Operation | null>(null);
  const [following, setFollowing] = useState<string | null>(() => readSession(tlsOperationKey));

  // The change this tab started, followed here and, after the move to HTTPS, on the new origin.
  usePoll(
    async (signal) => {
      if (following === null || !operationIdPattern.test(following)) return;
      const [list] = await Promise.all([
        api<{ data: Operation[] }>('/operations', { signal, timeoutMs: 15000 }),
        api('/status', { signal, timeoutMs: 15000 }),
      ]);
      if (signal.aborted) return;
      const found = list.data.find((entry) => entry.id === following) ?? null;
      if (found !== null) setOperation(found);
      if (found === null || ended.has(found.status)) {
        writeSession(tlsOperationKey, null);
        setFollowing(null);
      }
    },
    1500,
    following,
  );

  const set = <K extends keyof TlsConfigDraft>(key: K, value: TlsConfigDraft[K]) => setDraft({ ...draft, [key]: value });

  const change = async (body: Record<string, unknown>) => {
    setError(null);
    try {
      const answer = await api<{ id?: string; operation?: string }>('/tls', { method: 'PUT', body });
      const id = answer.id ?? answer.operation;
      if (typeof id === 'string' && operationIdPattern.test(id)) {
        writeSession(tlsOperationKey, id);
        setFollowing(id);
      }
      setReview(null);
    } catch (failure) {
      setError(failure);
    }
  };

  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (review === null) setReview(cleanTlsConfig(draft));
    else void change({ enabled: true, config: review });
  };

  const text = (key: 'domain' | 'certificate_file' | 'chain_file' | 'key_file' | 'email', label: string) => (
    <label>
      <span>{label}</span>
      <input name={key} value={draft[key] ?? ''} onChange={(e) => set(key, e.target.value)} />
    </label>
  );

  return (
    <>
      <p>{tls?.enabled ? t('httpsEnabled') : t('httpsDisabled')}</p>
      {tls?.canonical_url ? <Facts rows={[[t('domain'), tls.canonical_url]]} /> : null}
      {tls?.last_error ? <p className="problem">{t('error', { code: tls.last_error })}</p> : null}
      {following !== null || operation !== null ? (
        <div
          className="card review"
          role="dialog"
          aria-label={t('tabHttps')}
          data-tls-operation={following ?? operation?.id}
          data-status={operation?.status ?? 'running'}
        >
          <p>{t('httpsProgress', { phase: operation === null ? '…' : stateOf(operation) })}</p>
          {operation?.error ? <p className="problem">{t('error', { code: operation.error })}</p> : null}
          {following === null ? (
            <button type="button" className="quiet" onClick={() => setOperation(null)}>
              {t('dismiss')}
            </button>
          ) : null}
        </div>
      ) : null}
      <ErrorLine error={error} />
      {tls?.enabled ? (
        <button type="button" className="danger" onClick={() => void change({ enabled: false })}>
          <LockOpen aria-hidden size={16} /> {t('disableHttps')}
        </button>
      ) : (
        <form className="card" onSubmit={submit} aria-label={t('tabHttps')}>
          <label>
            <span>{t('httpsMode')}</span>
            <select value={draft.mode} onChange={(e) => set('mode', e.target.value as TlsMode)}>
              <option value="letsencrypt">Let’s Encrypt</option>
              <option value="external">{t('modeExternal')}</option>
              <option value="reverse_proxy">{t('modeReverseProxy')}</option>
            </select>
          </label>
          {text('domain', t('domain'))}
          <label>
            <span>{t('httpsPort')}</span>
            <input inputMode="numeric" value={String(draft.https_port)} onChange={(e) => set('https_port', Number(e.target.value))} />
          </label>
          {draft.mode !== 'reverse_proxy' ? (
            <label>
              <span>{t('publicHttpsPort')}</span>
              <input
                inputMode="numeric"
                value={draft.public_https_port === null ? '' : String(draft.public_https_port)}
                onChange={(e) => set('public_https_port', e.target.value.trim() === '' ? null : Number(e.target.value))}
              />
            </label>
          ) : null}
          {draft.mode === 'letsencrypt' ? (
            <>
              <label>
                <span>{t('challengeMethod')}</span>
                <select value={draft.challenge_method} onChange={(e) => set('challenge_method', e.target.value)}>
                  <option value="http-01">HTTP-01</option>
                  <option value="dns-01">DNS-01</option>
                </select>
              </label>
              {draft.challenge_method === 'dns-01' ? (
                <>
                  <label>
                    <span>{t('dnsProvider')}</span>
                    <select
                      value={draft.dns?.provider ?? 'cloudflare'}
                      onChange={(e) => set('dns', { zone: '', credentials_file: '', propagation_seconds: 60, ...draft.dns, provider: e.target.value })}
                    >
                      <option value="cloudflare">Cloudflare</option>
                      <option value="ovh">OVH</option>
                    </select>
                  </label>
                  <label>
                    <span>{t('dnsZone')}</span>
                    <input
                      value={draft.dns?.zone ?? ''}
                      onChange={(e) => set('dns', { provider: 'cloudflare', credentials_file: '', propagation_seconds: 60, ...draft.dns, zone: e.target.value })}
                    />
                  </label>
                  <label>
                    <span>{t('dnsCredentials')}</span>
                    <input
                      value={draft.dns?.credentials_file ?? ''}
                      onChange={(e) => set('dns', { provider: 'cloudflare', zone: '', propagation_seconds: 60, ...draft.dns, credentials_file: e.target.value })}
                    />
                  </label>
                </>
              ) : null}
              {text('email', t('email'))}
              <label className="check">
                <input type="checkbox" checked={draft.terms_accepted} onChange={(e) => set('terms_accepted', e.target.checked)} />
                <span>{t('termsAccepted')}</span>
              </label>
            </>
          ) : null}
          {draft.mode === 'external' ? (
            <>
              {text('certificate_file', t('certificateFile'))}
              {text('chain_file', t('chainFile'))}
              {text('key_file', t('keyFile'))}
            </>
          ) : null}
          <label className="check">
            <input type="checkbox" checked={draft.hsts_enabled} onChange={(e) => set('hsts_enabled', e.target.checked)} />
            <span>{t('hstsEnabled')}</span>
          </label>
          {review !== null ? (
            <div className="review" role="alertdialog" aria-label={t('reviewChange')}>
              <pre className="mono">{JSON.stringify(review, null, 2)}</pre>
              <button type="submit">{t('confirm')}</button>
              <button type="button" className="quiet" onClick={() => setReview(null)}>
                {t('cancel')}
              </button>
            </div>
          ) : (
            <button type="submit">
              <Lock aria-hidden size={16} /> {t('enableHttps')}
            </button>
          )}
        </form>
      )}
    </>
  );
}
