import { X } from 'lucide-react';
import { useState } from 'react';
import type { PageProps } from '../App';
import { ErrorLine, Tabs } from '../components/common';
import { api } from '../lib/api';
import { usePoll } from '../lib/poll';
import { useLanguage } from '../i18n/i18n';

interface Job {
  id: string;
  status: string;
  kind?: string;
  priority?: string;
  execution?: { model?: string } | null;
  request_model?: string;
  model?: string;
  created_at?: number;
}

const unfinished = new Set(['queued', 'loading', 'running']);

export function Queue({ place, navigate }: PageProps) {
  const { t } = useLanguage();
  const [jobs, setJobs] = useState<Job[]>([]);
  const [error, setError] = useState<unknown>(null);

  usePoll(
    async (signal) => {
      try {
        const answer = await api<{ data: Job[] }>('/jobs', { signal });
        if (!signal.aborted) {
          setJobs(answer.data ?? []);
          setError(null);
        }
      } catch (failure) {
        if (!signal.aborted) setError(failure);
      }
    },
    4000,
    place.tab,
  );

  const cancel = async (id: string) => {
    try {
      await api(`/admin/jobs/${encodeURIComponent(id)}`, { method: 'DELETE' });
      setJobs((list) => list.map((job) => (job.id === id ? { ...job, status: 'cancelled' } : job)));
    } catch (failure) {
      setError(failure);
    }
  };

  const active = place.tab !== 'history';
  const shown = jobs.filter((job) => unfinished.has(job.status) === active);
  return (
    <section>
      <h1>{t('navQueue')}</h1>
      <Tabs
        current={place.tab}
        navigate={navigate}
        tabs={[
          { path: '/queue', tab: 'active', label: t('tabActive') },
          { path: '/queue/history', tab: 'history', label: t('tabHistory') },
        ]}
      />
      <ErrorLine error={error} />
      {shown.length === 0 ? (
        <p>{t('noJobs')}</p>
      ) : (
        <table>
          <thead>
            <tr>
              <th scope="col">ID</th>
              <th scope="col">{t('model')}</th>
              <th scope="col">{t('kind')}</th>
              <th scope="col">{t('status')}</th>
              {active ? <th scope="col" aria-label={t('cancel')} /> : null}
            </tr>
          </thead>
          <tbody>
            {shown.map((job) => (
              <tr key={job.id} data-job={job.id}>
                <td className="mono">{job.id}</td>
                <td>{job.execution?.model ?? job.model ?? job.request_model ?? '–'}</td>
                <td>{job.kind ?? '–'}</td>
                <td>{job.status}</td>
                {active ? (
                  <td>
                    <button type="button" onClick={() => void cancel(job.id)}>
                      <X aria-hidden size={16} /> {t('cancel')}
                    </button>
                  </td>
                ) : null}
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}
