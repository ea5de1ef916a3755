// The storage tab: where installed models and engines live, a change of that folder with its
// preview, the choice to move what is installed, its progress, and a browser of the server's
// folders to pick the new one.
import { ArrowUp, Check, Folder, FolderPlus, HardDrive, RotateCcw, Search } from 'lucide-react';
import { useEffect, useState, type FormEvent } from 'react';
import type { PageProps } from '../App';
import { ErrorLine, Facts, Progress, bytesText, useOperationState } from '../components/common';
import { api } from '../lib/api';
import { usePoll } from '../lib/poll';
import type { Operation } from '../lib/server_data';
import {
  needsMoveChoice,
  storageChangeBody,
  type ServerFolders,
  type StorageLayout,
  type StoragePlan,
} from '../lib/storage_change';
import { useLanguage } from '../i18n/i18n';

const ended = new Set(['completed', 'failed', 'cancelled']);

export function StorageTab({ storage, changed }: PageProps & { storage: StorageLayout | null; changed: () => void }) {
  const { t } = useLanguage();
  const stateOf = useOperationState();
  const [root, setRoot] = useState('');
  const [plan, setPlan] = useState<StoragePlan | null>(null);
  const [browsing, setBrowsing] = useState(false);
  const [following, setFollowing] = useState<string | null>(null);
  const [operation, setOperation] = useState<Operation | null>(null);
  const [error, setError] = useState<unknown>(null);

  usePoll(
    async (signal) => {
      if (following === null) return;
      const list = await api<{ data: Operation[] }>('/operations', { signal });
      if (signal.aborted) return;
      const found = list.data.find((entry) => entry.id === following) ?? null;
      if (found !== null) setOperation(found);
      if (found === null || ended.has(found.status)) {
        setFollowing(null);
        changed();
      }
    },
    1000,
    following,
  );

  const start = async (body: Record<string, unknown> | null) => {
    setError(null);
    try {
      const answer =
        body === null
          ? await api<{ id: string }>('/component-storage/recover', { method: 'POST' })
          : await api<{ id: string }>('/component-storage', { method: 'PUT', body });
      setPlan(null);
      setOperation(null);
      setFollowing(answer.id);
    } catch (failure) {
      setError(failure);
    }
  };

  const preview = async (event: FormEvent) => {
    event.preventDefault();
    setError(null);
    setPlan(null);
    try {
      const answer = await api<StoragePlan>('/component-storage/preview', { method: 'POST', body: { root: root.trim() } });
      if (needsMoveChoice(answer)) setPlan(answer);
      else await start(storageChangeBody(answer, false));
    } catch (failure) {
      setError(failure);
    }
  };

  const result = operation?.result as { changed?: boolean; moved?: boolean; recovered?: boolean } | null | undefined;
  return (
    <>
      {storage ? (
        <Facts
          rows={[
            [t('storageRoot'), storage.root],
            [t('storageDefaultRoot'), storage.default_root],
          ]}
        />
      ) : null}
      {storage?.recovery_pending ? (
        <div className="card" role="alert">
          <p>{t('storageRecoveryPending')}</p>
          <button type="button" onClick={() => void start(null)} disabled={following !== null}>
            <RotateCcw aria-hidden size={16} /> {t('storageRecover')}
          </button>
        </div>
      ) : null}
      {storage && storage.locations.length > 0 ? (
        <table>
          <thead>
            <tr>
              <th scope="col">{t('keyName')}</th>
              <th scope="col">{t('kind')}</th>
              <th scope="col">{t('storageFolder')}</th>
            </tr>
          </thead>
          <tbody>
            {storage.locations.map((location) => (
              <tr key={location.id} data-location={location.id}>
                <td>{location.name}</td>
                <td>{location.kind}</td>
                <td className="mono">{location.directory}</td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : null}

      {operation !== null ? (
        <div className="card operation" role="status" data-storage-operation={operation.id} data-status={operation.status}>
          <p>
            {t('storageProgress', { phase: stateOf(operation) })}
            {operation.total > 0 ? ` · ${bytesText(operation.bytes)} / ${bytesText(operation.total)}` : ''}
          </p>
          {operation.status === 'running' ? <Progress bytes={operation.bytes} total={operation.total} /> : null}
          {operation.status === 'completed' ? (
            <p>{result?.recovered !== undefined ? t('storageRecovered') : result?.moved === true ? t('storageChangedMoved') : t('storageChangedKept')}</p>
          ) : null}
          {operation.status === 'failed' ? <p className="problem">{t('error', { code: operation.error ?? 'NETWORK_ERROR' })}</p> : null}
        </div>
      ) : null}
      <ErrorLine error={error} />

      <form className="card" onSubmit={(event) => void preview(event)} aria-label={t('storageChange')}>
        <h2>{t('storageChange')}</h2>
        <label>
          <span>{t('storageNewRoot')}</span>
          <input name="storage-root" required maxLength={4096} value={root} onChange={(e) => setRoot(e.target.value)} />
        </label>
        <div className="actions">
          <button type="button" className="quiet" onClick={() => setBrowsing(!browsing)}>
            <HardDrive aria-hidden size={16} /> {t('storageBrowse')}
          </button>
          <button type="submit" disabled={following !== null || storage?.migrating === true}>
            <Search aria-hidden size={16} /> {t('storagePreview')}
          </button>
        </div>
        {browsing ? (
          <FolderBrowser
            chosen={(path) => {
              setRoot(path);
              setBrowsing(false);
            }}
          />
        ) : null}
      </form>

      {plan !== null ? (
        <div className="card review" role="alertdialog" aria-label={t('reviewChange')} data-plan={plan.root}>
          <p>{t('storagePlan', { root: plan.root, components: plan.components })}</p>
          <Facts
            rows={[
              [t('storageMoveSize'), bytesText(plan.bytes)],
              [t('storageAvailable'), bytesText(plan.available_bytes)],
            ]}
          />
          {!plan.can_move ? <p className="problem">{t('storageNoRoom')}</p> : null}
          <button type="button" disabled={!plan.can_move} onClick={() => void start(storageChangeBody(plan, true))}>
            {t('storageMove')}
          </button>
          <button type="button" onClick={() => void start(storageChangeBody(plan, false))}>
            {t('storageLeave')}
          </button>
          <button type="button" className="quiet" onClick={() => setPlan(null)}>
            {t('cancel')}
          </button>
        </div>
      ) : null}
    </>
  );
}

// The server's folders, one level at a time: the volumes first, then a folder's sub-folders,
// with a new folder made where the server allows it.
function FolderBrowser({ chosen }: { chosen: (path: string) => void }) {
  const { t } = useLanguage();
  const [view, setView] = useState<ServerFolders | null>(null);
  const [at, setAt] = useState<string | null>(null);
  const [name, setName] = useState('');
  const [error, setError] = useState<unknown>(null);

  const open = async (path: string | null, signal?: AbortSignal) => {
    setError(null);
    try {
      const answer = await api<ServerFolders>('/component-storage/folders', {
        method: 'POST',
        body: path === null ? {} : { path },
        signal,
        timeoutMs: 7000,
      });
      if (signal?.aborted) return;
      setView(answer);
      setAt(path);
    } catch (failure) {
      if (!signal?.aborted) setError(failure);
    }
  };
  useEffect(() => {
    const controller = new AbortController();
    void open(null, controller.signal);
    return () => controller.abort();
  }, []); // once, when the browser opens

  const create = async () => {
    if (view?.current == null) return;
    setError(null);
    try {
      const answer = await api<{ created: { path: string } }>('/component-storage/folders/create', {
        method: 'POST',
        body: { parent: view.current.path, name: name.trim() },
        timeoutMs: 12000,
      });
      setName('');
      await open(answer.created.path);
    } catch (failure) {
      setError(failure);
    }
  };

  const entries = view === null ? [] : view.current === null ? view.roots : view.folders;
  return (
    <div className="browser" data-browsing={at ?? ''}>
      <ErrorLine error={error} />
      {view?.current ? (
        <p className="mono" data-current-folder={view.current.path}>
          {view.current.path}
        </p>
      ) : (
        <p>{t('storageVolumes')}</p>
      )}
      <div className="actions">
        {view?.current ? (
          <button type="button" className="quiet" onClick={() => void open(view.parent)}>
            <ArrowUp aria-hidden size={16} /> {t('storageUp')}
          </button>
        ) : null}
        {view?.current?.can_select ? (
          <button type="button" onClick={() => chosen(view.current!.path)}>
            <Check aria-hidden size={16} /> {t('storageChoose')}
          </button>
        ) : null}
      </div>
      <ul className="folders">
        {entries.map((entry) => (
          <li key={entry.path}>
            <button type="button" className="quiet" onClick={() => void open(entry.path)} data-folder={entry.path}>
              <Folder aria-hidden size={16} /> {entry.volume && view?.current === null ? entry.volume.display_name : entry.name}
            </button>
          </li>
        ))}
      </ul>
      {view?.truncated ? <p>{t('storageTruncated')}</p> : null}
      {view?.current ? (
        <div className="actions">
          <label>
            <span>{t('storageNewFolder')}</span>
            <input name="new-folder" maxLength={255} value={name} onChange={(e) => setName(e.target.value)} />
          </label>
          <button type="button" disabled={name.trim() === ''} onClick={() => void create()}>
            <FolderPlus aria-hidden size={16} /> {t('storageCreateFolder')}
          </button>
        </div>
      ) : null}
    </div>
  );
}
