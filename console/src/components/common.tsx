// Small pieces the pages share.
import type { ReactNode } from 'react';
import { NavLink, type Navigate } from '../App';
import { ApiError } from '../lib/api';
import { useLanguage } from '../i18n/i18n';

export function Tabs({ tabs, current, navigate }: { tabs: { path: string; tab: string; label: string }[]; current: string; navigate: Navigate }) {
  return (
    <nav className="tabs">
      {tabs.map((entry) => (
        <NavLink key={entry.path} to={entry.path} current={entry.tab === current} navigate={navigate}>
          {entry.label}
        </NavLink>
      ))}
    </nav>
  );
}

export function Facts({ rows }: { rows: [string, ReactNode][] }) {
  return (
    <dl className="facts">
      {rows.map(([label, value]) => (
        <div key={label}>
          <dt>{label}</dt>
          <dd>{value}</dd>
        </div>
      ))}
    </dl>
  );
}

export function ErrorLine({ error }: { error: unknown }) {
  const { t } = useLanguage();
  if (error === null || error === undefined) return null;
  const code = error instanceof ApiError ? error.code : 'NETWORK_ERROR';
  return (
    <p className="problem" role="alert">
      {t('error', { code })}
    </p>
  );
}

export function bytesText(bytes: number | null | undefined): string {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes)) return '–';
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value.toFixed(unit === 0 ? 0 : 1)} ${units[unit]}`;
}

export function Progress({ bytes, total }: { bytes: number; total: number }) {
  const fraction = total > 0 ? Math.min(1, bytes / total) : 0;
  return <progress max={1} value={fraction} />;
}

// An operation's state in the page's language while it is over; its phase (server text) while
// it runs.
export function useOperationState(): (operation: { status: string; phase: string }) => string {
  const { t } = useLanguage();
  return (operation) => {
    if (operation.status === 'completed') return t('operationCompleted');
    if (operation.status === 'failed') return t('operationFailed');
    if (operation.status === 'cancelled') return t('operationCancelled');
    return operation.phase;
  };
}
