import { KeyRound, Save, Trash2 } from 'lucide-react';
import { useState, type FormEvent } from 'react';
import { LanguageChoice, type PageProps } from '../App';
import { ErrorLine, Tabs } from '../components/common';
import { api } from '../lib/api';
import { usePoll } from '../lib/poll';
import { dropCredentials } from '../lib/storage_keys';
import { useLanguage } from '../i18n/i18n';
import { HttpsTab } from './HttpsTab';
import { NetworkCheck } from './NetworkCheck';
import { StorageTab } from './StorageTab';
import type { StorageLayout } from '../lib/storage_change';

type SettingsRecord = Record<string, unknown> & {
  revision: number;
  name: string;
  port: number;
  access: string;
  require_client_keys: boolean;
  diagnostic_logs: boolean;
  result_retention_seconds: number;
  idle_timeout_seconds: number;
};

interface ClientKey {
  id: string;
  name: string;
  scopes: string[];
  revoked: boolean;
  created_at: number;
}

export function SettingsPage(props: PageProps) {
  const { t } = useLanguage();
  const [settings, setSettings] = useState<SettingsRecord | null>(null);
  const [clients, setClients] = useState<ClientKey[]>([]);
  const [storage, setStorage] = useState<StorageLayout | null>(null);
  const [error, setError] = useState<unknown>(null);

  const load = async (signal?: AbortSignal) => {
    const [s, c, st] = await Promise.all([
      api<SettingsRecord>('/settings', { signal }).catch((failure: unknown) => {
        setError(failure);
        return null;
      }),
      api<{ data: ClientKey[] }>('/clients', { signal }).catch(() => null),
      api<StorageLayout>('/component-storage', { signal }).catch(() => null),
    ]);
    if (signal?.aborted) return;
    if (s) {
      setSettings(s);
      setError(null);
    }
    if (c) setClients(c.data ?? []);
    if (st) setStorage(st);
  };
  usePoll((signal) => load(signal), 4000, props.place.tab);

  const tab = props.place.tab;
  return (
    <section>
      <h1>{t('navSettings')}</h1>
      <Tabs
        current={tab}
        navigate={props.navigate}
        tabs={[
          { path: '/settings/general', tab: 'general', label: t('tabGeneral') },
          { path: '/settings/server', tab: 'server', label: t('tabServer') },
          { path: '/settings/https', tab: 'https', label: t('tabHttps') },
          { path: '/settings/storage', tab: 'storage', label: t('tabStorage') },
          { path: '/settings/security', tab: 'security', label: t('tabSecurity') },
        ]}
      />
      <ErrorLine error={error} />
      {tab === 'general' ? <LanguageChoice /> : null}
      {tab === 'server' && settings ? <ServerTab settings={settings} saved={() => void load()} /> : null}
      {tab === 'https' ? <HttpsTab {...props} /> : null}
      {tab === 'storage' ? <StorageTab {...props} storage={storage} changed={() => void load()} /> : null}
      {tab === 'security' ? (
        <SecurityTab {...props} settings={settings} clients={clients} changed={() => void load()} />
      ) : null}
    </section>
  );
}

function ServerTab({ settings, saved }: { settings: SettingsRecord; saved: () => void }) {
  const { t } = useLanguage();
  const [draft, setDraft] = useState({
    name: settings.name,
    port: String(settings.port),
    access: settings.access,
    diagnostic_logs: settings.diagnostic_logs,
    result_retention_seconds: String(settings.result_retention_seconds),
    idle_timeout_seconds: String(settings.idle_timeout_seconds),
  });
  const [review, setReview] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [done, setDone] = useState(false);

  const next = {
    ...settings,
    name: draft.name,
    port: Number(draft.port),
    access: draft.access,
    diagnostic_logs: draft.diagnostic_logs,
    result_retention_seconds: Number(draft.result_retention_seconds),
    idle_timeout_seconds: Number(draft.idle_timeout_seconds),
  };
  const listenerChanges = next.port !== settings.port || next.access !== settings.access;

  const store = async () => {
    setError(null);
    setDone(false);
    try {
      await api('/settings', { method: 'PUT', body: next });
      setReview(false);
      setDone(true);
      saved();
    } catch (failure) {
      setError(failure);
    }
  };
  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (listenerChanges && !review) setReview(true);
    else void store();
  };

  return (
    <>
    <form className="card" onSubmit={submit}>
      <label>
        <span>{t('serverName')}</span>
        <input value={draft.name} onChange={(e) => setDraft({ ...draft, name: e.target.value })} />
      </label>
      <label>
        <span>{t('port')}</span>
        <input name="port" inputMode="numeric" value={draft.port} onChange={(e) => setDraft({ ...draft, port: e.target.value })} />
      </label>
      <label>
        <span>{t('access')}</span>
        <select value={draft.access} onChange={(e) => setDraft({ ...draft, access: e.target.value })}>
          <option value="local">{t('accessLocal')}</option>
          <option value="network">{t('accessNetwork')}</option>
        </select>
      </label>
      {review ? (
        <div className="review" role="alertdialog" aria-label={t('reviewChange')}>
          <p>{t('reviewListener', { port: next.port, access: next.access === 'network' ? t('accessNetwork') : t('accessLocal') })}</p>
          <button type="submit">{t('confirm')}</button>
          <button type="button" className="quiet" onClick={() => setReview(false)}>
            {t('cancel')}
          </button>
        </div>
      ) : (
        <button type="submit">
          <Save aria-hidden size={16} /> {listenerChanges ? t('reviewChange') : t('save')}
        </button>
      )}
      {done ? <p role="status">{t('saved')}</p> : null}
      <ErrorLine error={error} />
    </form>
    <NetworkCheck proposed={listenerChanges ? next : null} />
    </>
  );
}

const allScopes = ['read', 'inference', 'download', 'configure', 'admin'];

function SecurityTab({
  data,
  settings,
  clients,
  changed,
  recheckAccess,
}: PageProps & { settings: SettingsRecord | null; clients: ClientKey[]; changed: () => void }) {
  const { t } = useLanguage();
  const security = data.security;
  const [enabled, setEnabled] = useState(security?.admin_password_enabled ?? false);
  const [username, setUsername] = useState(security?.admin_username ?? 'admin');
  const [password, setPassword] = useState('');
  const [repeat, setRepeat] = useState('');
  const [problem, setProblem] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [keyName, setKeyName] = useState('');
  const [keyScopes, setKeyScopes] = useState<string[]>(['inference']);
  const [created, setCreated] = useState<string | null>(null);

  const checkPassword = (): string | null => {
    if (!enabled) return null;
    const name = username.trim();
    if (name.length < 1 || [...name].length > 254) return t('usernameInvalid');
    if (password !== '' || !security?.admin_password_enabled) {
      if ([...password].length < 8) return t('passwordTooShort');
      if (password !== repeat) return t('passwordMismatch');
    }
    return null;
  };

  const savePassword = async (event: FormEvent) => {
    event.preventDefault();
    const refused = checkPassword();
    setProblem(refused);
    if (refused) return;
    if (!confirming) {
      setConfirming(true);
      return;
    }
    setConfirming(false);
    try {
      const body: Record<string, unknown> = { revision: security?.revision ?? 0, enabled };
      if (enabled) {
        body.username = username.trim();
        if (password !== '') body.password = password;
      }
      await api('/security/password', { method: 'PUT', body });
      dropCredentials();
      recheckAccess();
    } catch (failure) {
      setError(failure);
    }
  };

  const toggleRequireKeys = async () => {
    if (!settings) return;
    try {
      await api('/settings', { method: 'PUT', body: { ...settings, require_client_keys: !settings.require_client_keys } });
      changed();
    } catch (failure) {
      setError(failure);
    }
  };

  const createKey = async (event: FormEvent) => {
    event.preventDefault();
    setCreated(null);
    try {
      const answer = await api<{ key: string }>('/clients', { method: 'POST', body: { name: keyName, scopes: keyScopes }, timeoutMs: 15000 });
      setCreated(answer.key);
      setKeyName('');
      changed();
    } catch (failure) {
      setError(failure);
    }
  };

  const revoke = async (id: string) => {
    try {
      await api(`/clients/${encodeURIComponent(id)}`, { method: 'DELETE' });
      changed();
    } catch (failure) {
      setError(failure);
    }
  };

  return (
    <>
      <ErrorLine error={error} />
      <form className="card" onSubmit={(event) => void savePassword(event)} aria-label={t('passwordProtection')}>
        <h2>{t('passwordProtection')}</h2>
        <label className="check">
          <input type="checkbox" checked={enabled} onChange={(e) => setEnabled(e.target.checked)} />
          <span>{t('passwordEnabled')}</span>
        </label>
        {enabled ? (
          <>
            <label>
              <span>{t('username')}</span>
              <input name="new-username" autoComplete="username" maxLength={254} value={username} onChange={(e) => setUsername(e.target.value)} />
            </label>
            <label>
              <span>{t('newPassword')}</span>
              <input name="new-password" type="password" autoComplete="new-password" value={password} onChange={(e) => setPassword(e.target.value)} />
            </label>
            <label>
              <span>{t('repeatPassword')}</span>
              <input name="repeat-password" type="password" autoComplete="new-password" value={repeat} onChange={(e) => setRepeat(e.target.value)} />
            </label>
          </>
        ) : null}
        {problem ? (
          <p className="problem" role="alert">
            {problem}
          </p>
        ) : null}
        {confirming ? (
          <div className="review" role="alertdialog" aria-label={t('confirmPasswordChange')}>
            <p>{t('confirmPasswordChange')}</p>
            <button type="submit">{t('confirm')}</button>
            <button type="button" className="quiet" onClick={() => setConfirming(false)}>
              {t('cancel')}
            </button>
          </div>
        ) : (
          <button type="submit">
            <Save aria-hidden size={16} /> {t('save')}
          </button>
        )}
      </form>

      {settings ? (
        <label className="check card">
          <input type="checkbox" checked={settings.require_client_keys} onChange={() => void toggleRequireKeys()} />
          <span>{t('requireClientKeys')}</span>
        </label>
      ) : null}

      <form className="card" onSubmit={(event) => void createKey(event)} aria-label={t('clientKeys')}>
        <h2>{t('clientKeys')}</h2>
        <label>
          <span>{t('keyName')}</span>
          <input name="key-name" required maxLength={128} value={keyName} onChange={(e) => setKeyName(e.target.value)} />
        </label>
        <fieldset>
          <legend>{t('scopes')}</legend>
          {allScopes.map((scope) => (
            <label key={scope} className="check">
              <input
                type="checkbox"
                checked={keyScopes.includes(scope)}
                onChange={(e) => setKeyScopes(e.target.checked ? [...keyScopes, scope] : keyScopes.filter((s) => s !== scope))}
              />
              <span>{scope}</span>
            </label>
          ))}
        </fieldset>
        <button type="submit">
          <KeyRound aria-hidden size={16} /> {t('createKey')}
        </button>
        {created ? (
          <div className="created-key" role="status">
            <p>{t('keyShownOnce')}</p>
            <code className="mono" data-created-key>
              {created}
            </code>
          </div>
        ) : null}
      </form>

      {clients.length === 0 ? (
        <p>{t('noKeys')}</p>
      ) : (
        <table>
          <thead>
            <tr>
              <th scope="col">{t('keyName')}</th>
              <th scope="col">{t('scopes')}</th>
              <th scope="col">{t('status')}</th>
            </tr>
          </thead>
          <tbody>
            {clients.map((client) => (
              <tr key={client.id} data-client={client.id}>
                <td>{client.name}</td>
                <td>{client.scopes.join(', ')}</td>
                <td>
                  {client.revoked ? (
                    t('revoked')
                  ) : (
                    <button type="button" className="danger" onClick={() => void revoke(client.id)}>
                      <Trash2 aria-hidden size={16} /> {t('revoke')}
                    </button>
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </>
  );
}
