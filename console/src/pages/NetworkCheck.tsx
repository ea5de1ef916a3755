// The network check: what the server finds about being reachable with its current settings
// or the ones under review, and a firewall plan that the machine's administrator runs.
import { Network, ShieldCheck } from 'lucide-react';
import { useEffect, useState } from 'react';
import { ErrorLine } from '../components/common';
import { api } from '../lib/api';
import {
  commandLine,
  detailLines,
  firewallPlanRequest,
  planStaleAt,
  type FirewallPlan,
  type NetworkDiagnostic,
} from '../lib/network_check';
import { useLanguage } from '../i18n/i18n';

export function NetworkCheck({ proposed }: { proposed: Record<string, unknown> | null }) {
  const { t } = useLanguage();
  const [sent, setSent] = useState<Record<string, unknown> | null>(null);
  const [diagnostic, setDiagnostic] = useState<NetworkDiagnostic | null>(null);
  const [profiles, setProfiles] = useState<string[]>([]);
  const [plan, setPlan] = useState<{ plan: FirewallPlan; staleAt: number } | null>(null);
  const [now, setNow] = useState(() => Date.now());
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<unknown>(null);

  useEffect(() => {
    if (plan === null) return;
    const tick = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(tick);
  }, [plan]);

  const check = async () => {
    const body = proposed === null ? {} : { settings: proposed };
    setError(null);
    setPlan(null);
    setRunning(true);
    try {
      const answer = await api<NetworkDiagnostic>('/network/diagnostics', { method: 'POST', body, timeoutMs: 25000 });
      setSent(body);
      setDiagnostic(answer);
      setProfiles(answer.profile_choices.slice(0, 1));
    } catch (failure) {
      setError(failure);
    } finally {
      setRunning(false);
    }
  };

  const requestPlan = async () => {
    if (diagnostic === null || sent === null) return;
    setError(null);
    try {
      const answer = await api<FirewallPlan>('/network/firewall-plan', {
        method: 'POST',
        body: firewallPlanRequest(sent, diagnostic, profiles),
      });
      const receivedAt = Date.now();
      setNow(receivedAt);
      setPlan({ plan: answer, staleAt: planStaleAt(answer, diagnostic, receivedAt) });
    } catch (failure) {
      setError(failure);
    }
  };

  const stale = plan !== null && now >= plan.staleAt;
  return (
    <section className="card" aria-label={t('networkCheck')}>
      <h2>{t('networkCheck')}</h2>
      <p>{proposed === null ? t('networkCheckCurrent') : t('networkCheckProposed')}</p>
      <button type="button" onClick={() => void check()} disabled={running}>
        <Network aria-hidden size={16} /> {running ? t('networkChecking') : t('networkRunCheck')}
      </button>
      <ErrorLine error={error} />
      {diagnostic !== null ? (
        <>
          <p role="status" data-blocking={diagnostic.blocking}>
            {diagnostic.blocking ? t('networkBlocking') : t('networkNotBlocking')}
          </p>
          <ul className="checks">
            {diagnostic.checks.map((item) => (
              <li key={item.code} data-check={item.code} data-state={item.state}>
                <strong>{item.code}</strong>: {stateText(t, item.state)}
                {detailLines(item.details).length > 0 ? (
                  <span className="mono details">{detailLines(item.details).join(' · ')}</span>
                ) : null}
              </li>
            ))}
          </ul>
          {diagnostic.reconnect_urls.length > 0 ? (
            <>
              <p>{t('networkReconnect')}</p>
              <ul>
                {diagnostic.reconnect_urls.map((entry) => (
                  <li key={entry.url} className="mono">
                    {entry.url}
                  </li>
                ))}
              </ul>
            </>
          ) : null}
          <fieldset>
            <legend>{t('firewallProfiles')}</legend>
            {diagnostic.profile_choices.map((profile) => (
              <label key={profile} className="check">
                <input
                  type="checkbox"
                  checked={profiles.includes(profile)}
                  onChange={(e) => setProfiles(e.target.checked ? [...profiles, profile] : profiles.filter((p) => p !== profile))}
                />
                <span>{profile}</span>
              </label>
            ))}
          </fieldset>
          <button type="button" onClick={() => void requestPlan()} disabled={profiles.length === 0}>
            <ShieldCheck aria-hidden size={16} /> {t('firewallPlanRequest')}
          </button>
        </>
      ) : null}
      {plan !== null ? (
        <div className="review" data-plan={plan.plan.id} data-stale={stale}>
          <p>{stale ? t('firewallPlanStale') : t('firewallPlanRun')}</p>
          <code className="mono" data-command>
            {commandLine(plan.plan)}
          </code>
        </div>
      ) : null}
    </section>
  );
}

function stateText(t: ReturnType<typeof useLanguage>['t'], state: string): string {
  if (state === 'verified_local') return t('checkVerifiedLocal');
  if (state === 'blocked') return t('checkBlocked');
  if (state === 'unknown') return t('checkUnknown');
  if (state === 'not_required') return t('checkNotRequired');
  return state;
}
