import { Download, X } from 'lucide-react';
import { useState } from 'react';
import type { PageProps } from '../App';
import { ErrorLine, Facts, Progress, Tabs } from '../components/common';
import { Markdown } from '../components/Markdown';
import { api, ApiError } from '../lib/api';
import { usePoll } from '../lib/poll';
import { readSession, updatePendingKey, writeSession } from '../lib/storage_keys';
import { showUpdateError, updateFinished, type UpdateStatus } from '../lib/update_tracking';
import { useLanguage } from '../i18n/i18n';

interface Release {
  id: string;
  version: string;
  notes?: unknown;
  size?: number;
}

interface Releases {
  data?: Release[];
  installed_version?: string;
  can_apply?: boolean;
}

function notesText(notes: unknown): string | null {
  if (typeof notes === 'string') return notes;
  if (notes && typeof notes === 'object') {
    const values = Object.values(notes as Record<string, unknown>).filter((v): v is string => typeof v === 'string');
    return values[0] ?? null;
  }
  return null;
}

export function Updates({ place, navigate, data }: PageProps) {
  const { t } = useLanguage();
  const [status, setStatus] = useState<UpdateStatus | null>(null);
  const [releases, setReleases] = useState<Releases | null>(null);
  const [error, setError] = useState<unknown>(null);

  const shown = (failure: unknown) => {
    const code = failure instanceof ApiError ? failure.status : 0;
    if (showUpdateError(readSession(updatePendingKey), code)) setError(failure);
  };

  usePoll(
    async (signal) => {
      try {
        const answer = await api<UpdateStatus>('/updates', { signal });
        if (signal.aborted) return;
        setStatus(answer);
        if (updateFinished(readSession(updatePendingKey), answer)) {
          writeSession(updatePendingKey, null);
          navigate('/updates/history');
        }
        const [list] = await Promise.all([api<Releases>('/releases', { signal }), api('/settings', { signal })]);
        if (!signal.aborted) {
          setReleases(list);
          setError(null);
        }
      } catch (failure) {
        if (!signal.aborted) shown(failure);
      }
    },
    2000,
    place.tab,
  );

  const start = async (version: string) => {
    setError(null);
    try {
      const answer = await api<{ transaction?: string }>('/updates', { method: 'POST', body: { offer: version } });
      writeSession(updatePendingKey, typeof answer.transaction === 'string' ? answer.transaction : '1');
    } catch (failure) {
      setError(failure);
    }
  };
  const cancel = async (id: string) => {
    try {
      await api(`/updates/${encodeURIComponent(id)}`, { method: 'DELETE' });
    } catch (failure) {
      shown(failure);
    }
  };

  const transaction = status?.transaction ?? null;
  const pending = status?.pending !== null && status?.pending !== undefined;
  return (
    <section>
      <h1>{t('navUpdates')}</h1>
      <Tabs
        current={place.tab}
        navigate={navigate}
        tabs={[
          { path: '/updates', tab: 'active', label: t('tabActive') },
          { path: '/updates/history', tab: 'history', label: t('tabHistory') },
        ]}
      />
      <ErrorLine error={error} />
      <Facts rows={[[t('currentVersion'), releases?.installed_version ?? data.status?.version ?? '–']]} />
      {place.tab === 'history' ? (
        transaction ? (
          <div className="card" data-transaction={transaction.id} data-phase={transaction.phase}>
            <h2>{t('lastUpdate')}</h2>
            <p>{t('updateRunning', { version: transaction.version ?? '–', phase: transaction.phase })}</p>
            {transaction.error ? <p className="problem">{transaction.error}</p> : null}
          </div>
        ) : (
          <p>{t('none')}</p>
        )
      ) : (
        <>
          {pending && transaction ? (
            <div className="card" data-transaction={transaction.id} data-phase={transaction.phase}>
              <p>{t('updateRunning', { version: transaction.version ?? '–', phase: transaction.phase })}</p>
              <Progress bytes={transaction.bytes ?? 0} total={transaction.total ?? 0} />
              <button type="button" onClick={() => void cancel(transaction.id)}>
                <X aria-hidden size={16} /> {t('cancel')}
              </button>
            </div>
          ) : null}
          <h2>{t('releases')}</h2>
          {(releases?.data ?? []).length === 0 ? <p>{t('noReleases')}</p> : null}
          <ul className="cards">
            {(releases?.data ?? []).map((release) => {
              const notes = notesText(release.notes);
              return (
                <li key={release.id} className="card" data-release={release.version}>
                  <h3>{release.version}</h3>
                  {notes ? <Markdown text={notes} /> : null}
                  <button type="button" disabled={pending || releases?.can_apply === false} onClick={() => void start(release.version)}>
                    <Download aria-hidden size={16} /> {t('startUpdate', { version: release.version })}
                  </button>
                </li>
              );
            })}
          </ul>
        </>
      )}
    </section>
  );
}
