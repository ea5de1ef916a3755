import { Gauge, Save, X } from 'lucide-react';
import { useEffect, useState } from 'react';
import { ErrorLine, Facts } from '../components/common';
import { api } from '../lib/api';
import { usePoll } from '../lib/poll';
import type { Operation } from '../lib/server_data';
import { useLanguage } from '../i18n/i18n';

interface Profile {
  revision: number;
  engine: string;
  backend: string;
  device: string | null;
  gpu_layers: number;
  context: number;
  threads: number;
  batch: number;
}

interface CalibrationResult {
  gpu_layers: number;
  backend: string;
  device: string | null;
  context: number;
}

const numbers = ['gpu_layers', 'context', 'threads', 'batch'] as const;

// A model's profile: read, edited, saved with its revision, and calibrated on a draft whose
// result is taken into the form (the stored profile changes only when it is saved).
export function ProfileEditor({ model }: { model: string }) {
  const { t } = useLanguage();
  const [draft, setDraft] = useState<Profile | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [saved, setSaved] = useState(false);
  const [calibration, setCalibration] = useState<string | null>(null);
  const [progress, setProgress] = useState<Operation | null>(null);
  const [found, setFound] = useState<CalibrationResult | null>(null);
  const path = `/models/${encodeURIComponent(model)}/profile`;

  const load = async () => {
    try {
      const answer = await api<{ profile: Profile }>(path);
      setDraft(answer.profile);
    } catch (failure) {
      setError(failure);
    }
  };
  useEffect(() => {
    void load();
  }, [model]);

  usePoll(
    async (signal) => {
      if (calibration === null) return;
      const answer = await api<{ data: Operation[] }>('/operations', { signal }).catch(() => null);
      if (signal.aborted || !answer) return;
      const operation = answer.data.find((entry) => entry.id === calibration) ?? null;
      setProgress(operation);
      if (operation === null || operation.status === 'running') return;
      setCalibration(null);
      const result = (operation as Operation & { result?: CalibrationResult | null }).result;
      if (operation.status === 'completed' && result) {
        setFound(result);
        setDraft((current) =>
          current ? { ...current, gpu_layers: result.gpu_layers, backend: result.backend, device: result.device, context: result.context } : current,
        );
      } else if (operation.error) {
        setError(new Error(operation.error));
      }
    },
    1000,
    calibration,
  );

  if (!draft) return <ErrorLine error={error} />;

  const save = async () => {
    setError(null);
    setSaved(false);
    try {
      await api(path, { method: 'PUT', body: draft });
      setSaved(true);
      setFound(null);
      await load();
    } catch (failure) {
      setError(failure);
    }
  };
  const calibrate = async () => {
    setError(null);
    setFound(null);
    try {
      const answer = await api<{ id: string }>(`/models/${encodeURIComponent(model)}/calibration`, {
        method: 'POST',
        body: { profile: draft, backend: draft.backend },
      });
      setCalibration(answer.id);
    } catch (failure) {
      setError(failure);
    }
  };
  const cancel = async () => {
    if (calibration === null) return;
    try {
      await api(`/operations/${encodeURIComponent(calibration)}`, { method: 'DELETE' });
    } catch (failure) {
      setError(failure);
    }
  };

  const label = { gpu_layers: t('gpuLayers'), context: t('contextSize'), threads: t('threads'), batch: t('batch') };
  return (
    <div className="profile" aria-label={t('profile')}>
      <label>
        <span>{t('backend')}</span>
        <input name="backend" value={draft.backend} onChange={(e) => setDraft({ ...draft, backend: e.target.value })} />
      </label>
      {numbers.map((key) => (
        <label key={key}>
          <span>{label[key]}</span>
          <input name={key} inputMode="numeric" value={String(draft[key])} onChange={(e) => setDraft({ ...draft, [key]: Number(e.target.value) })} />
        </label>
      ))}
      {calibration !== null ? (
        <div className="operation" data-calibration={calibration}>
          <Facts rows={[[t('progress'), `${progress?.phase ?? '…'}`]]} />
          <button type="button" onClick={() => void cancel()}>
            <X aria-hidden size={16} /> {t('cancel')}
          </button>
        </div>
      ) : (
        <div className="actions">
          <button type="button" onClick={() => void save()}>
            <Save aria-hidden size={16} /> {t('save')}
          </button>
          <button type="button" className="quiet" onClick={() => void calibrate()}>
            <Gauge aria-hidden size={16} /> {t('calibrate')}
          </button>
        </div>
      )}
      {found ? (
        <p role="status" data-calibrated={found.gpu_layers}>
          {t('calibrationResult', { layers: found.gpu_layers, device: found.device ?? found.backend })}
        </p>
      ) : null}
      {saved ? <p role="status">{t('saved')}</p> : null}
      <ErrorLine error={error} />
    </div>
  );
}
