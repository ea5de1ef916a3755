import { AlertTriangle } from 'lucide-react';
import { useState } from 'react';
import type { PageProps } from '../App';
import { Facts, bytesText } from '../components/common';
import { api } from '../lib/api';
import { overviewState, securityWarnings } from '../lib/overview';
import { usePoll } from '../lib/poll';
import { useLanguage } from '../i18n/i18n';
import type { MessageKey } from '../i18n/en';

interface Hardware {
  cpu?: string | null;
  threads?: number;
  memory_bytes?: number;
  available_memory_bytes?: number;
  accelerators?: { name?: string | null; memory_bytes?: number | null }[];
}

const stateText: Record<ReturnType<typeof overviewState>, MessageKey> = {
  disconnected: 'stateDisconnected',
  maintenance: 'stateMaintenance',
  inferenceBusy: 'stateInferenceBusy',
  noModel: 'stateNoModel',
  ready: 'stateReady',
  configurationRequired: 'stateConfigurationRequired',
};

export function Overview({ data }: PageProps) {
  const { t } = useLanguage();
  const [rate, setRate] = useState<number | null>(null);
  const [hardware, setHardware] = useState<Hardware | null>(null);
  const [historyPoints, setHistoryPoints] = useState<number | null>(null);

  usePoll(async (signal) => {
    const answer = await api<{ tokens_per_second: number | null }>('/generation', { signal, timeoutMs: 1500 }).catch(() => null);
    if (!signal.aborted) setRate(answer?.tokens_per_second ?? null);
  }, 1000);
  usePoll(async (signal) => {
    const answer = await api<Hardware>('/hardware', { signal }).catch(() => null);
    if (!signal.aborted && answer) setHardware(answer);
  }, 4000);
  usePoll(async (signal) => {
    const answer = await api<{ samples?: unknown[]; data?: unknown[] }>('/hardware/history', { signal, timeoutMs: 10000 }).catch(() => null);
    if (!signal.aborted && answer) setHistoryPoints((answer.samples ?? answer.data ?? []).length);
  }, 60000);

  const status = data.status;
  const state = overviewState(status, data.installed);
  const warnings = securityWarnings(status);
  return (
    <section>
      <h1>{t('navOverview')}</h1>
      <p className={`state ${state}`} data-state={state}>
        {t(stateText[state])}
      </p>
      {warnings.map((warning) => (
        <p key={warning} className="warning" data-warning={warning}>
          <AlertTriangle aria-hidden size={16} /> {t(warning === 'noPassword' ? 'warningNoPassword' : 'warningClientKeysOptional')}
        </p>
      ))}
      {status ? (
        <Facts
          rows={[
            [t('version'), status.version],
            [t('access'), status.access === 'network' ? t('accessNetwork') : t('accessLocal')],
            [t('port'), String(status.port)],
            [t('defaultModel'), status.default_model ?? t('none')],
            [t('residentModel'), status.resident?.model ?? t('none')],
            [t('queueLength'), String(status.queue)],
            [t('generation'), rate === null ? t('idle') : t('tokensPerSecond', { n: rate.toFixed(1) })],
          ]}
        />
      ) : null}
      {hardware ? (
        <>
          <h2>{t('hardware')}</h2>
          <Facts
            rows={[
              [t('processors'), `${hardware.cpu ?? '–'} (${hardware.threads ?? '–'})`],
              [t('memory'), `${bytesText(hardware.available_memory_bytes)} / ${bytesText(hardware.memory_bytes)}`],
              [t('accelerators'), (hardware.accelerators ?? []).map((device) => device.name ?? '–').join(', ') || t('none')],
              [t('history'), historyPoints === null ? '–' : String(historyPoints)],
            ]}
          />
        </>
      ) : null}
    </section>
  );
}
