// The AI Server tab: the server card, the preferred model, the installed models, resources,
// sign-in and the operation journal. Six reads run side by side; each failure blanks only
// what it feeds.
import { useCallback, useEffect, useMemo, useState } from 'react';
import { chatCommand } from '../bridge';
import type { Translate } from '../i18n/texts';
import type { Snapshot } from '../lib/types';
import { ErrorNote, Modal, Question, useAlive } from './common';
import { CatalogueDialog } from './Catalogue';
import { ConnectionDialog } from './ConnectionDialog';
import { ProbeDialog } from './Probe';
import { ProfileDialog } from './Profile';
import {
  cpuName,
  failureOf,
  idleTimeoutValid,
  inferenceKey,
  isFinalOperation,
  managementContext,
  memoryGib,
  modelIdOf,
  operationStatusKey,
  type ConnectionDraft,
  type DiscoveredModel,
  type Failure,
  type InstalledItem,
  type OperationRecord,
} from './rules';
import { TrackingDialog } from './Tracking';

// Calls one management action against the dialog's connection.
export type Manage = <T = unknown>(action: string, args?: Record<string, unknown>, extra?: Record<string, unknown>) => Promise<T>;

export function useManage(context: Record<string, string> | null, admin: boolean): Manage {
  return useCallback(
    <T,>(action: string, args: Record<string, unknown> = {}, extra: Record<string, unknown> = {}) =>
      chatCommand<T>({ op: 'management', ...context, ...(action === 'admin_state' ? {} : { use_admin: admin }), ...extra, action, args }),
    [context, admin],
  );
}

type Part<T> = { value?: T; failure?: Failure; done: boolean };
const pending = { done: false };

interface Reads {
  health: Part<{ version?: string }>;
  discovery: Part<{ models?: DiscoveredModel[]; capabilities?: unknown }>;
  installed: Part<{ data?: InstalledItem[] }>;
  status: Part<{ engine_busy?: boolean; resident?: { model?: string | null } | null }>;
  hardware: Part<unknown>;
  journal: Part<OperationRecord[]>;
}
const readNames = ['health', 'discovery', 'installed', 'status', 'hardware', 'journal'] as const;
const nothingRead: Reads = { health: pending, discovery: pending, installed: pending, status: pending, hardware: pending, journal: pending };

export interface ServerScreenProps {
  snapshot: Snapshot;
  draft: ConnectionDraft | null;
  preferred: string | null;
  onPreferred: (model: string | null) => void;
  onAdopt: (draft: ConnectionDraft) => void;
  t: Translate;
}

export function ServerScreen({ snapshot, draft, preferred, onPreferred, onAdopt, t }: ServerScreenProps) {
  const context = useMemo(() => managementContext(draft, snapshot.connection), [draft, snapshot.connection]);
  const contextKey = JSON.stringify(context);
  const [admin, setAdmin] = useState(false);
  const [refresh, setRefresh] = useState(0);
  const [reads, setReads] = useState<Reads>(nothingRead);
  const [failure, setFailure] = useState<Failure | null>(null);
  const [adopted, setAdopted] = useState(false);
  const [dialog, setDialog] = useState<
    | null
    | 'connection'
    | 'login'
    | 'server-settings'
    | 'administration'
    | 'catalogue'
    | { remove: InstalledItem }
    | { probe: string }
    | { profile: InstalledItem }
    | { track: OperationRecord }
  >(null);
  const manage = useManage(context, admin);
  const again = () => setRefresh((n) => n + 1);

  // The session flag follows the connection; a failure to ask leaves it off.
  useEffect(() => {
    setAdmin(false);
    if (!context) return;
    let gone = false;
    chatCommand<{ active?: unknown }>({ op: 'management', ...context, action: 'admin_state', args: {} })
      .then((state) => !gone && setAdmin(state?.active === true))
      .catch(() => undefined);
    return () => {
      gone = true;
    };
  }, [contextKey]);

  useEffect(() => {
    setReads(nothingRead);
    if (!context) return;
    let gone = false;
    for (const name of readNames) {
      manage(name).then(
        (value) => !gone && setReads((r) => ({ ...r, [name]: { value, done: true } })),
        (rejection) => !gone && setReads((r) => ({ ...r, [name]: { failure: failureOf(rejection), done: true } })),
      );
    }
    return () => {
      gone = true;
    };
  }, [contextKey, admin, refresh]);

  const connection = draft?.connection ?? null;
  const models = reads.discovery.value?.models ?? [];
  const discovered = Array.isArray(models) ? models : [];
  const items = Array.isArray(reads.installed.value?.data) ? reads.installed.value!.data! : null;
  const installed = items ? items.filter((i) => i?.kind === 'model') : null;
  const engines = items ? items.filter((i) => i?.kind === 'engine') : [];
  const residentModel = reads.status.value?.resident?.model ?? null;
  const journal = Array.isArray(reads.journal.value) ? [...reads.journal.value].reverse() : [];
  // Marked absent only against a list the server gave.
  const preferredListed = !preferred || !reads.discovery.value || discovered.some((m) => m.id === preferred);

  const removeModel = async (item: InstalledItem) => {
    setDialog(null);
    setFailure(null);
    try {
      const result = await manage<{ removed?: unknown }>('remove_model', { model: item.id });
      if (result?.removed !== true) setFailure({ code: 'INVALID_SERVER_RESPONSE', status: 0 });
      again();
    } catch (rejection) {
      setFailure(failureOf(rejection));
    }
  };

  const signOut = async () => {
    setFailure(null);
    try {
      await manage('logout');
    } catch (rejection) {
      setFailure(failureOf(rejection));
    }
    setAdmin(false);
    again();
  };

  const readFailure = (['discovery', 'installed', 'journal'] as const).map((n) => reads[n].failure).find(Boolean) ?? null;

  return (
    <section role="tabpanel" aria-label={t('localAI')} className="server-screen">
      <div className="server-card">
        <h3>
          <img className="server-icon" src="/server-icon.png" alt="" width={18} height={18} /> Korvel AI Server
        </h3>
        <p className="server-version">{reads.health.value?.version || '—'}</p>
        <p className="url">{connection?.url ?? t('connectionRequired')}</p>
        {context && (
          <ul className="server-states">
            <li data-state="api">{`API · ${t(reads.health.value ? 'ui.connected' : 'ui.disconnected')}`}</li>
            {reads.discovery.done && (
              <li data-state="inference">{`${t('inferenceAccess')} · ${t(inferenceKey(reads.discovery.value ?? null, !!reads.discovery.failure))}`}</li>
            )}
            {reads.status.value?.engine_busy === true && <li data-state="busy">{t('ui.inferenceBusy')}</li>}
          </ul>
        )}
        <button onClick={() => setDialog('connection')}>{connection ? t('connectionChange') : t('newConnection')}</button>
      </div>
      {adopted && (
        <p className="notice" role="status">
          {t('connectionAdopted')}
        </p>
      )}
      {context && (
        <>
          <ErrorNote failure={failure ?? readFailure} t={t} />
          <label className="settings-form">
            {t('preferredModel')}
            <select aria-label={t('preferredModel')} value={preferred ?? ''} onChange={(e) => onPreferred(e.target.value === '' ? null : e.target.value)}>
              <option value="">{t('chooseModel')}</option>
              {discovered.map((m) => (
                <option key={m.id} value={m.id} disabled={m.can_submit === false}>
                  {m.identity?.quantization ? `${m.id} · ${m.identity.quantization}` : m.id}
                </option>
              ))}
              {!preferredListed && <option value={preferred!}>{`${preferred} · ${t('ui.hw.absent')}`}</option>}
            </select>
          </label>
          {!preferredListed && reads.discovery.done && <p className="notice">{t('modelUnavailable')}</p>}

          <h3>{t('ui.mc.myModels')}</h3>
          {installed && installed.length === 0 && <p className="empty">{t('ui.mc.noInstalled')}</p>}
          {installed && (
            <ul className="models" aria-label={t('ui.mc.myModels')}>
              {installed.map((item) => {
                const id = modelIdOf(item);
                const record = discovered.find((m) => m.id === id);
                return (
                  <li key={item.id} data-model={id}>
                    <span className="name">{item.name || item.id}</span> <span className="version">{item.version ?? ''}</span>{' '}
                    <code>{id}</code> {item.model_info?.quantization && <span>{item.model_info.quantization}</span>}
                    {(residentModel === id || residentModel === item.id) && <span className="badge">{t('ui.resident')}</span>}
                    {preferred === id && <span className="badge">{t('preferredModel')}</span>}
                    {record?.can_submit !== true && <span className="badge">{t('ui.configurationRequired')}</span>}
                    <span className="actions">
                      <button disabled={preferred === id} onClick={() => onPreferred(id)}>
                        {t('preferredModel')}
                      </button>
                      <button onClick={() => setDialog({ probe: id })}>{t('ui.test')}</button>
                      <button onClick={() => setDialog({ profile: item })}>{t('ui.configure')}</button>
                      <button className="danger" onClick={() => setDialog({ remove: item })}>
                        {t('ui.remove')}
                      </button>
                    </span>
                  </li>
                );
              })}
            </ul>
          )}

          {reads.installed.failure &&
            discovered
              .filter((m) => m.can_submit !== false)
              .map((m) => (
                <button key={m.id} onClick={() => setDialog({ probe: m.id })}>
                  {`${t('ui.test')} · ${m.id}`}
                </button>
              ))}
          <button disabled={!installed} onClick={() => setDialog('catalogue')}>
            {t('ui.mc.addModel')}
          </button>

          <details className="resources">
            <summary>{t('ui.hw.title')}</summary>
            <dl>
              <dt>{t('ui.cfg.cpu')}</dt>
              <dd>{cpuName(reads.hardware.value) || '—'}</dd>
              <dt>{t('ui.hw.memory')}</dt>
              <dd>{memoryGib((reads.hardware.value as { memory_bytes?: unknown } | undefined)?.memory_bytes)}</dd>
            </dl>
          </details>

          <div className="server-actions">
            <button disabled={!installed} onClick={() => setDialog('server-settings')}>
              {t('ui.cfg.advanced')}
            </button>
            {admin ? (
              <button onClick={() => void signOut()}>{t('ui.logout')}</button>
            ) : (
              <button onClick={() => setDialog('login')}>{t('ui.login')}</button>
            )}
            {connection && <button onClick={() => setDialog('administration')}>{t('openLink')}</button>}
          </div>

          {journal.length > 0 && (
            <ul className="journal" aria-label={t('ui.progress')}>
              {journal.map((record) => (
                <li key={record.reference} data-reference={record.reference}>
                  <button className="row" onClick={() => setDialog({ track: record })}>
                    <span>{record.target ?? record.reference}</span> <span className="status">{t(operationStatusKey(record.status))}</span>
                    {!isFinalOperation(record.status) && <span className="badge">{t('ui.mc.follow')}</span>}
                  </button>
                </li>
              ))}
            </ul>
          )}
        </>
      )}

      {dialog === 'connection' && (
        <ConnectionDialog
          draft={draft}
          t={t}
          onClose={() => setDialog(null)}
          onUse={(next) => {
            onAdopt(next);
            setAdopted(true);
            setDialog(null);
          }}
        />
      )}
      {dialog === 'login' && (
        <LoginDialog
          manage={manage}
          t={t}
          onClose={() => setDialog(null)}
          onSignedIn={() => {
            setDialog(null);
            setAdmin(true);
            again();
          }}
        />
      )}
      {dialog === 'catalogue' && (
        <CatalogueDialog
          manage={manage}
          installed={items ?? []}
          t={t}
          onClose={() => setDialog(null)}
          onStarted={(record) => {
            setDialog({ track: record });
            again();
          }}
        />
      )}
      {typeof dialog === 'object' && dialog && 'track' in dialog && (
        <TrackingDialog
          record={dialog.track}
          manage={manage}
          t={t}
          onClose={() => {
            setDialog(null);
            again();
          }}
          onForgotten={() => {
            setDialog(null);
            again();
          }}
        />
      )}
      {typeof dialog === 'object' && dialog && 'probe' in dialog && <ProbeDialog model={dialog.probe} manage={manage} t={t} onClose={() => setDialog(null)} />}
      {typeof dialog === 'object' && dialog && 'profile' in dialog && (
        <ProfileDialog item={dialog.profile} engines={engines} manage={manage} t={t} onClose={() => setDialog(null)} />
      )}
      {dialog === 'server-settings' && <ServerSettingsDialog manage={manage} t={t} onClose={() => setDialog(null)} />}
      {dialog === 'administration' && connection && (
        <Question
          title={t('confirmExternal')}
          text={`${connection.url}/`}
          yes={t('openLink')}
          no={t('cancel')}
          onNo={() => setDialog(null)}
          onYes={() => {
            setDialog(null);
            chatCommand({ op: 'open_link', url: `${connection.url}/` }).catch((rejection) => setFailure(failureOf(rejection)));
          }}
        />
      )}
      {typeof dialog === 'object' && dialog && 'remove' in dialog && (
        <Question
          title={t('ui.confirmRemove')}
          text={dialog.remove.name || dialog.remove.id}
          yes={t('ui.remove')}
          no={t('cancel')}
          danger
          onNo={() => setDialog(null)}
          onYes={() => void removeModel(dialog.remove)}
        />
      )}
    </section>
  );
}

function LoginDialog({ manage, t, onClose, onSignedIn }: { manage: Manage; t: Translate; onClose: () => void; onSignedIn: () => void }) {
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<Failure | null>(null);
  const signIn = async () => {
    setBusy(true);
    setFailure(null);
    const args = { username, password };
    // The password is not kept once it has been sent.
    setPassword('');
    try {
      await manage('login', args);
      onSignedIn();
    } catch (rejection) {
      setFailure(failureOf(rejection));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Modal label={t('ui.login')} onClose={onClose}>
      <h2>{t('ui.login')}</h2>
      <form
        className="settings-form"
        onSubmit={(e) => {
          e.preventDefault();
          void signIn();
        }}
      >
        <label>
          {t('ui.auth.username')}
          <input aria-label={t('ui.auth.username')} autoComplete="username" value={username} onChange={(e) => setUsername(e.target.value)} />
        </label>
        <label>
          {t('ui.password')}
          <input aria-label={t('ui.password')} type="password" autoComplete="current-password" value={password} onChange={(e) => setPassword(e.target.value)} />
        </label>
        <p className="hint">{t('temporaryAdmin')}</p>
        <ErrorNote failure={failure} t={t} />
        <footer className="settings-foot">
          <button type="button" onClick={onClose}>
            {t('cancel')}
          </button>
          <button type="submit" className="primary" disabled={busy || username === ''}>
            {t('ui.login')}
          </button>
        </footer>
      </form>
    </Modal>
  );
}

interface ServerSettings {
  revision?: unknown;
  idle_timeout_seconds?: number;
  diagnostic_logs?: boolean;
}

function ServerSettingsDialog({ manage, t, onClose }: { manage: Manage; t: Translate; onClose: () => void }) {
  const [loaded, setLoaded] = useState<ServerSettings | null>(null);
  const [idle, setIdle] = useState('');
  const [logs, setLogs] = useState(false);
  const [failure, setFailure] = useState<Failure | null>(null);
  const [saved, setSaved] = useState(false);
  const [busy, setBusy] = useState(false);
  const alive = useAlive();

  const load = useCallback(async () => {
    try {
      const current = await manage<ServerSettings>('settings');
      if (!alive.current) return;
      setLoaded(current);
      setIdle(String(current?.idle_timeout_seconds ?? ''));
      setLogs(current?.diagnostic_logs === true);
      return true;
    } catch (rejection) {
      if (alive.current) setFailure(failureOf(rejection));
      return false;
    }
  }, [manage]);
  useEffect(() => {
    void load();
  }, [load]);

  const apply = async () => {
    if (!loaded) return;
    setBusy(true);
    setFailure(null);
    setSaved(false);
    try {
      await manage('save_server_settings', { revision: loaded.revision, idle_timeout_seconds: Number(idle.trim()), diagnostic_logs: logs });
      if ((await load()) && alive.current) setSaved(true);
    } catch (rejection) {
      if (alive.current) setFailure(failureOf(rejection));
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  return (
    <Modal label={t('ui.cfg.advanced')} onClose={onClose}>
      <h2>{t('ui.cfg.advanced')}</h2>
      {loaded && (
        <div className="settings-form">
          <label>
            {t('idleSeconds')}
            <input aria-label={t('idleSeconds')} inputMode="numeric" value={idle} aria-invalid={!idleTimeoutValid(idle)} onChange={(e) => setIdle(e.target.value)} />
          </label>
          <p className="hint">{t('ui.idleTimeoutHelp')}</p>
          <label className="check">
            <input type="checkbox" checked={logs} onChange={(e) => setLogs(e.target.checked)} />
            {t('ui.diag.enable')}
          </label>
          <p className="hint">{t('serverDiagnosticsHint')}</p>
          <p className="notice">{t('serverShared')}</p>
        </div>
      )}
      {!loaded && !failure && <p>{t('ui.loading')}</p>}
      {saved && <p role="status">{t('ui.saved')}</p>}
      <ErrorNote failure={failure} t={t}>
        <button
          onClick={() => {
            setFailure(null);
            void load();
          }}
        >
          {t('reloadServer')}
        </button>
      </ErrorNote>
      <footer className="settings-foot">
        <button onClick={onClose}>{t('close')}</button>
        <button className="primary" disabled={!loaded || busy || !idleTimeoutValid(idle)} onClick={() => void apply()}>
          {t('applyServer')}
        </button>
      </footer>
    </Modal>
  );
}
