// The console's frame: the access check, the address, the header with its connection
// indicator, and the page the address names.
import { Activity, Box, Cpu, Info, ListOrdered, LogOut, RefreshCw, Settings as SettingsIcon } from 'lucide-react';
import { useCallback, useEffect, useState, type MouseEvent, type ReactNode } from 'react';
import { api, ApiError } from './lib/api';
import { connectionState, recordOutcome, type ConnectionFacts, type ConnectionState } from './lib/connection';
import { pathOf, placeOf, safeReturnTo, type Place } from './lib/paths';
import { usePoll } from './lib/poll';
import { noServerData, pollIntervalMs, statusTimeoutMs, type SecurityStatus, type ServerData } from './lib/server_data';
import type { Status } from './lib/overview';
import type { Operation } from './lib/server_data';
import { authRequiredEvent, dropCredentials } from './lib/storage_keys';
import { languageNames } from './i18n/dictionaries';
import { useLanguage } from './i18n/i18n';
import { locales } from './lib/locale';
import { Login } from './pages/Login';
import { Overview } from './pages/Overview';
import { Models } from './pages/Models';
import { Queue } from './pages/Queue';
import { SettingsPage } from './pages/Settings';
import { Updates } from './pages/Updates';
import { About } from './pages/About';

export type Navigate = (path: string) => void;

export interface PageProps {
  place: Place;
  navigate: Navigate;
  data: ServerData;
  refresh: () => void;
  recheckAccess: () => void;
}

type Access = 'checking' | 'failed' | 'login' | 'granted';

function currentPath(): string {
  return pathOf(window.location);
}

function returnToParam(): string | null {
  return new URLSearchParams(window.location.search).get('returnTo');
}

export function App() {
  const { t } = useLanguage();
  const [path, setPath] = useState(currentPath);
  const [access, setAccess] = useState<Access>('checking');
  const [data, setData] = useState<ServerData>(noServerData);
  const [facts, setFacts] = useState<ConnectionFacts>({ lastSuccessAt: null, last: null });
  const [now, setNow] = useState(() => Date.now());
  const [refreshes, setRefreshes] = useState(0);

  const navigate = useCallback<Navigate>((next) => {
    window.history.pushState(null, '', next);
    setPath(next);
  }, []);

  useEffect(() => {
    const follow = () => setPath(currentPath());
    window.addEventListener('popstate', follow);
    return () => window.removeEventListener('popstate', follow);
  }, []);

  // Refused: forget the session, keep the page to return to, and show the login screen.
  const requireLogin = useCallback(() => {
    dropCredentials();
    const here = currentPath();
    const back = here === '/login' ? safeReturnTo(returnToParam()) : safeReturnTo(here);
    const target = `/login?returnTo=${encodeURIComponent(back)}`;
    if (`${window.location.pathname}${window.location.search}` !== target) window.history.replaceState(null, '', target);
    setPath('/login');
    setAccess('login');
  }, []);

  const checkAccess = useCallback(async () => {
    setAccess('checking');
    try {
      const security = await api<SecurityStatus>('/security');
      setData((previous) => ({ ...previous, security }));
      if (security.admin_password_enabled && !security.administrator_authenticated) {
        requireLogin();
        return;
      }
      if (currentPath() === '/login') {
        const back = safeReturnTo(returnToParam());
        window.history.replaceState(null, '', back);
        setPath(back);
      }
      setAccess('granted');
    } catch {
      setAccess('failed');
    }
  }, [requireLogin]);

  useEffect(() => {
    void checkAccess();
  }, [checkAccess]);

  useEffect(() => {
    const refused = () => requireLogin();
    window.addEventListener(authRequiredEvent, refused);
    return () => window.removeEventListener(authRequiredEvent, refused);
  }, [requireLogin]);

  useEffect(() => {
    const tick = setInterval(() => setNow(Date.now()), 1000);
    const visible = () => {
      if (document.visibilityState === 'visible') setRefreshes((n) => n + 1);
    };
    document.addEventListener('visibilitychange', visible);
    return () => {
      clearInterval(tick);
      document.removeEventListener('visibilitychange', visible);
    };
  }, []);

  const place = placeOf(path);
  const polling = access === 'granted';

  usePoll(
    async (signal) => {
      if (!polling || document.visibilityState === 'hidden') return;
      const status = api<Status>('/status', { signal, timeoutMs: statusTimeoutMs }).then(
        (value) => {
          setFacts((previous) => recordOutcome(previous, 'success', Date.now()));
          return value;
        },
        (error: unknown) => {
          if (signal.aborted) return null;
          const unauthorized = error instanceof ApiError && error.status === 401;
          setFacts((previous) => recordOutcome(previous, unauthorized ? 'unauthorized' : 'failure', Date.now()));
          return null;
        },
      );
      const quiet = <T,>(call: Promise<T>) => call.catch(() => null);
      const [statusValue, security, installed, operations] = await Promise.all([
        status,
        quiet(api<SecurityStatus>('/security', { signal })),
        quiet(api<{ data: ServerData['installed'] }>('/installed', { signal })),
        quiet(api<{ data: Operation[] }>('/operations', { signal })),
      ]);
      if (signal.aborted) return;
      setData((previous) => ({
        status: statusValue,
        security: security ?? previous.security,
        installed: installed?.data ?? previous.installed,
        operations: operations?.data ?? previous.operations,
        operationsAt: operations ? Date.now() : previous.operationsAt,
      }));
    },
    pollIntervalMs,
    `${polling}:${place.path}:${refreshes}`,
  );

  const refresh = useCallback(() => setRefreshes((n) => n + 1), []);

  const signOut = async () => {
    try {
      await api('/security/logout', { method: 'POST' });
    } catch {
      // The session ends here either way.
    }
    dropCredentials();
    void checkAccess();
  };

  if (access === 'checking' && data.security === null) return <Screen>{t('loading')}</Screen>;
  if (access === 'failed')
    return (
      <Screen>
        <p role="alert">{t('accessCheckFailed')}</p>
        <button type="button" onClick={() => void checkAccess()}>
          <RefreshCw aria-hidden size={16} /> {t('retry')}
        </button>
      </Screen>
    );
  if (access === 'login' || place.page === 'login')
    return (
      <Screen>
        <Login onSignedIn={() => void checkAccess()} />
      </Screen>
    );

  const props: PageProps = { place, navigate, data, refresh, recheckAccess: () => void checkAccess() };
  const connection = connectionState(facts, now);
  const signedIn = data.security?.admin_password_enabled === true && data.security.administrator_authenticated;

  return (
    <div className="frame">
      <header className="top">
        <div className="brand">
          <Box aria-hidden size={20} />
          <span>{t('appName')}</span>
          {data.status ? <span className="server-name">{data.status.name}</span> : null}
        </div>
        <ConnectionIndicator state={connection} />
        <LanguageChoice />
        {signedIn ? (
          <button type="button" className="quiet" onClick={() => void signOut()}>
            <LogOut aria-hidden size={16} /> {t('signOut')}
          </button>
        ) : null}
      </header>
      <nav className="side" aria-label={t('appName')}>
        <NavLink to="/overview" current={place.page === 'overview'} navigate={navigate} icon={<Activity aria-hidden size={16} />}>
          {t('navOverview')}
        </NavLink>
        <NavLink to="/models" current={place.page === 'models'} navigate={navigate} icon={<Box aria-hidden size={16} />}>
          {t('navModels')}
        </NavLink>
        <NavLink to="/queue" current={place.page === 'queue'} navigate={navigate} icon={<ListOrdered aria-hidden size={16} />}>
          {t('navQueue')}
        </NavLink>
        <NavLink to="/settings" current={place.page === 'settings'} navigate={navigate} icon={<SettingsIcon aria-hidden size={16} />}>
          {t('navSettings')}
        </NavLink>
        <NavLink to="/updates" current={place.page === 'updates'} navigate={navigate} icon={<Cpu aria-hidden size={16} />}>
          {t('navUpdates')}
        </NavLink>
        <NavLink to="/about" current={place.page === 'about'} navigate={navigate} icon={<Info aria-hidden size={16} />}>
          {t('navAbout')}
        </NavLink>
      </nav>
      <main className="content">
        {place.page === 'overview' ? <Overview {...props} /> : null}
        {place.page === 'models' ? <Models {...props} /> : null}
        {place.page === 'queue' ? <Queue {...props} /> : null}
        {place.page === 'settings' ? <SettingsPage {...props} /> : null}
        {place.page === 'updates' ? <Updates {...props} /> : null}
        {place.page === 'about' ? <About {...props} /> : null}
      </main>
    </div>
  );
}

function Screen({ children }: { children: ReactNode }) {
  return <main className="screen">{children}</main>;
}

export function NavLink({
  to,
  current,
  navigate,
  icon,
  children,
}: {
  to: string;
  current: boolean;
  navigate: Navigate;
  icon?: ReactNode;
  children: ReactNode;
}) {
  const follow = (event: MouseEvent<HTMLAnchorElement>) => {
    if (event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return;
    event.preventDefault();
    navigate(to);
  };
  return (
    <a href={to} onClick={follow} aria-current={current ? 'page' : undefined} className={current ? 'current' : undefined}>
      {icon}
      {children}
    </a>
  );
}

function ConnectionIndicator({ state }: { state: ConnectionState }) {
  const { t } = useLanguage();
  const label = {
    connected: t('connConnected'),
    checking: t('connChecking'),
    authentication: t('connAuthentication'),
    disconnected: t('connDisconnected'),
  }[state];
  return (
    <span className={`connection ${state}`} role="status" data-state={state}>
      {label}
    </span>
  );
}

export function LanguageChoice() {
  const { t, stored, choose } = useLanguage();
  return (
    <label className="language">
      <span>{t('language')}</span>
      <select value={stored} onChange={(event) => choose(event.target.value)}>
        <option value="auto">{t('languageAuto')}</option>
        {locales.map((code) => (
          <option key={code} value={code}>
            {languageNames[code]}
          </option>
        ))}
      </select>
    </label>
  );
}
