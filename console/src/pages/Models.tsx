import { Download, Play, SlidersHorizontal, Star, Trash2, X } from 'lucide-react';
import { useRef, useState, type FormEvent } from 'react';
import type { PageProps } from '../App';
import { ErrorLine, Progress, Tabs, bytesText } from '../components/common';
import { Markdown } from '../components/Markdown';
import { api, ApiError } from '../lib/api';
import { usePoll } from '../lib/poll';
import type { Operation } from '../lib/server_data';
import { readSession, tokenKey } from '../lib/storage_keys';
import { useLanguage } from '../i18n/i18n';
import { ProfileEditor } from './ProfileEditor';

interface Offer {
  id: string;
  kind: string;
  name: string;
  version: string;
  download_bytes?: number;
  license?: string;
  compatible_engines?: string[];
}

const refreshEveryMs = 60000;

export function Models(props: PageProps) {
  const { t } = useLanguage();
  return (
    <section>
      <h1>{t('navModels')}</h1>
      <Tabs
        current={props.place.tab}
        navigate={props.navigate}
        tabs={[
          { path: '/models/mine', tab: 'mine', label: t('tabMine') },
          { path: '/models/catalog', tab: 'catalog', label: t('tabCatalog') },
        ]}
      />
      {props.place.tab === 'catalog' ? <Catalog {...props} /> : <Mine {...props} />}
    </section>
  );
}

function Mine({ data, refresh }: PageProps) {
  const { t } = useLanguage();
  const [error, setError] = useState<unknown>(null);
  const [testing, setTesting] = useState<string | null>(null);
  const [editing, setEditing] = useState<string | null>(null);

  const makeDefault = async (id: string) => {
    setError(null);
    try {
      const settings = await api<Record<string, unknown>>('/settings');
      await api('/settings', { method: 'PUT', body: { ...settings, default_model: id } });
      refresh();
    } catch (failure) {
      setError(failure);
    }
  };
  const remove = async (id: string) => {
    setError(null);
    try {
      await api(`/installed/${encodeURIComponent(id)}`, { method: 'DELETE' });
      refresh();
    } catch (failure) {
      setError(failure);
    }
  };

  if (data.installed.length === 0) return <p>{t('noInstalled')}</p>;
  return (
    <>
      <ErrorLine error={error} />
      <ul className="cards">
        {data.installed.map((component) => (
          <li key={component.id} className="card" data-component={component.id}>
            <h3>{typeof component.name === 'string' ? component.name : component.id}</h3>
            <p>
              {t('kind')}: {component.kind}
              {data.status?.default_model === component.id ? ` · ${t('defaultModel')}` : ''}
            </p>
            <div className="actions">
              {component.kind === 'model' ? (
                <>
                  <button type="button" onClick={() => void makeDefault(component.id)}>
                    <Star aria-hidden size={16} /> {t('setDefault')}
                  </button>
                  <button type="button" onClick={() => setTesting(testing === component.id ? null : component.id)}>
                    <Play aria-hidden size={16} /> {t('testRequest')}
                  </button>
                  <button type="button" onClick={() => setEditing(editing === component.id ? null : component.id)}>
                    <SlidersHorizontal aria-hidden size={16} /> {t('profile')}
                  </button>
                </>
              ) : null}
              <button type="button" className="danger" onClick={() => void remove(component.id)}>
                <Trash2 aria-hidden size={16} /> {t('remove')}
              </button>
            </div>
            {testing === component.id ? <TestRequest model={component.id} kind="test" /> : null}
            {editing === component.id ? <ProfileEditor model={component.id} /> : null}
          </li>
        ))}
      </ul>
    </>
  );
}

interface JobAnswer {
  id: string;
  status: string;
  receipt?: string;
  result?: { choices?: { message?: { content?: unknown } }[] } | null;
}

// GET /jobs/{id} answers { job, result }; the submission answers the job's fields directly.
function jobOf(answer: { job?: { id: string; status: string }; result?: JobAnswer['result'] }, accepted: JobAnswer): JobAnswer {
  return { ...accepted, ...(answer.job ?? {}), result: answer.result ?? null };
}

const finishedJob = new Set(['completed', 'failed', 'cancelled']);

// One job sent to the queue, then followed with its receipt until it ends.
export function TestRequest({ model, kind }: { model: string; kind: 'test' | 'inference' }) {
  const { t } = useLanguage();
  const [text, setText] = useState('');
  const [job, setJob] = useState<JobAnswer | null>(null);
  const [error, setError] = useState<unknown>(null);
  const running = useRef(false);

  const follow = async (accepted: JobAnswer) => {
    for (;;) {
      await new Promise((resolve) => setTimeout(resolve, 300));
      const headers: Record<string, string> = {};
      const token = readSession(tokenKey);
      if (token !== null) headers.Authorization = `Bearer ${token}`;
      if (accepted.receipt) headers['X-Job-Receipt'] = accepted.receipt;
      let answer: JobAnswer;
      try {
        const response = await fetch(`/api/v1/jobs/${encodeURIComponent(accepted.id)}`, { headers });
        if (!response.ok) throw new ApiError('NETWORK_ERROR', response.status);
        answer = jobOf((await response.json()) as Parameters<typeof jobOf>[0], accepted);
      } catch (failure) {
        setError(failure);
        return;
      }
      setJob(answer);
      if (finishedJob.has(answer.status)) return;
    }
  };

  const send = async (event: FormEvent) => {
    event.preventDefault();
    if (running.current) return;
    running.current = true;
    setError(null);
    setJob(null);
    try {
      const accepted = await api<JobAnswer>('/jobs', {
        method: 'POST',
        body: {
          kind,
          priority: 'interactive',
          request: { model, messages: [{ role: 'user', content: text.trim() || 'Hello' }], max_tokens: kind === 'test' ? 8 : 256 },
        },
      });
      setJob(accepted);
      await follow(accepted);
    } catch (failure) {
      setError(failure);
    } finally {
      running.current = false;
    }
  };

  const content = job?.result?.choices?.[0]?.message?.content;
  return (
    <form className="test-request" onSubmit={(event) => void send(event)}>
      <label>
        <span>{t('testPrompt')}</span>
        <input value={text} onChange={(e) => setText(e.target.value)} placeholder="Hello" />
      </label>
      <button type="submit">{t('send')}</button>
      {job ? (
        <p data-job-status={job.status}>
          {t('status')}: {job.status}
        </p>
      ) : null}
      {typeof content === 'string' ? (
        <div className="answer" aria-label={t('answer')}>
          <Markdown text={content} />
        </div>
      ) : null}
      <ErrorLine error={error} />
    </form>
  );
}

function Catalog({ data }: PageProps) {
  const { t } = useLanguage();
  const [offers, setOffers] = useState<Offer[]>([]);
  const [error, setError] = useState<unknown>(null);
  const lastRefresh = useRef(0);

  usePoll(async (signal) => {
    try {
      let answer: { catalog?: { offers?: Offer[] } };
      if (Date.now() - lastRefresh.current >= refreshEveryMs) {
        lastRefresh.current = Date.now();
        answer = await api('/catalog/refresh', { method: 'POST', signal });
      } else {
        answer = await api('/catalog', { signal });
      }
      if (!signal.aborted) {
        setOffers(answer.catalog?.offers ?? []);
        setError(null);
      }
    } catch (failure) {
      if (!signal.aborted) setError(failure);
    }
  }, 4000);

  const [installing, setInstalling] = useState<string | null>(null);
  // Followed every second while an installation runs or one was just started here.
  const [started, setStarted] = useState(false);
  const [live, setLive] = useState<{ at: number; data: Operation[] } | null>(null);
  const operations = live !== null && live.at > data.operationsAt ? live.data : data.operations;
  const installations = operations.filter((operation) => operation.kind === 'install');
  const running = installations.some((operation) => operation.status === 'running');
  usePoll(
    async (signal) => {
      if (!running && !started) return;
      const answer = await api<{ data: Operation[] }>('/operations', { signal }).catch(() => null);
      if (signal.aborted || !answer) return;
      setLive({ at: Date.now(), data: answer.data });
      if (!answer.data.some((operation) => operation.kind === 'install' && operation.status === 'running')) setStarted(false);
    },
    1000,
    running || started,
  );

  const install = async (offer: Offer) => {
    setError(null);
    setInstalling(offer.id);
    try {
      // The server chooses the engine; the plan token binds the installation to its preview.
      const preview = await api<{ plan_token: string }>('/installations/preview', { method: 'POST', body: { offer: offer.id } });
      await api('/installations', { method: 'POST', body: { offer: offer.id, plan_token: preview.plan_token } });
      setStarted(true);
    } catch (failure) {
      setError(failure);
    } finally {
      setInstalling(null);
    }
  };
  const cancel = async (id: string) => {
    try {
      await api(`/operations/${encodeURIComponent(id)}`, { method: 'DELETE' });
    } catch (failure) {
      setError(failure);
    }
  };

  return (
    <>
      <ErrorLine error={error} />
      {installations
        .filter((operation) => operation.status === 'running')
        .map((operation) => (
          <div key={operation.id} className="card operation" data-operation={operation.id}>
            <p>
              {t('progress')}: {operation.target} · {operation.phase}
            </p>
            <Progress bytes={operation.bytes} total={operation.total} />
            <button type="button" onClick={() => void cancel(operation.id)}>
              <X aria-hidden size={16} /> {t('cancel')}
            </button>
          </div>
        ))}
      {offers.length === 0 ? <p>{t('noOffers')}</p> : null}
      <ul className="cards">
        {offers.map((offer) => (
          <li key={offer.id} className="card" data-offer={offer.id}>
            <h3>{offer.name}</h3>
            <p>
              {offer.kind} · {offer.version} · {bytesText(offer.download_bytes)}
            </p>
            {offer.license ? <Markdown text={offer.license} /> : null}
            <button type="button" disabled={installing !== null} onClick={() => void install(offer)}>
              <Download aria-hidden size={16} /> {t('install')}
            </button>
          </li>
        ))}
      </ul>
    </>
  );
}
