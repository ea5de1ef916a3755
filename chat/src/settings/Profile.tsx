// A model's inference profile: engine, backend, device, GPU placement and the advanced
// numbers, saved against the server's revision, with automatic GPU calibration.
import { useEffect, useState } from 'react';
import type { Translate } from '../i18n/texts';
import { ErrorNote, Modal, Question, useAlive } from './common';
import {
  calibrationLayers,
  deriveGpuSettings,
  failureOf,
  profileValid,
  reconciled,
  wholeIn,
  type Failure,
  type GpuSettings,
  type InstalledItem,
  type OperationRecord,
  type Profile,
} from './rules';
import type { Manage } from './ServerScreen';
import { TrackingDialog } from './Tracking';

interface Backend {
  backend: string;
  availability?: string;
  devices?: unknown[];
  reason?: string | null;
}

type Gpu = 'cuda' | 'vulkan';
const backendNames = ['auto', 'cpu', 'cuda', 'vulkan'];

// The editable form of a profile: numbers as typed text.
interface Form {
  engine: string;
  backend: string;
  device: string | null;
  context: string;
  threadsAuto: boolean;
  threads: string;
  batch: string;
  gpu: Record<Gpu, { mode: 'maximum' | 'custom'; layers: string }>;
}

function formOf(profile: Profile): Form {
  const gpu = deriveGpuSettings(profile);
  return {
    engine: profile.engine ?? '',
    backend: profile.backend ?? 'auto',
    device: profile.device ?? null,
    context: String(profile.context ?? ''),
    threadsAuto: !profile.threads,
    threads: profile.threads ? String(profile.threads) : '',
    batch: String(profile.batch ?? ''),
    gpu: {
      cuda: { mode: gpu.cuda.mode, layers: String(gpu.cuda.layers) },
      vulkan: { mode: gpu.vulkan.mode, layers: String(gpu.vulkan.layers) },
    },
  };
}

// The form over the loaded profile; gpu_layers follows the chosen GPU backend's placement.
function profileOf(form: Form, base: Profile): Profile {
  const number = (text: string) => (/^\d+$/.test(text.trim()) ? Number(text.trim()) : NaN);
  const gpu_settings: GpuSettings = {
    cuda: { mode: form.gpu.cuda.mode, layers: form.gpu.cuda.mode === 'maximum' ? 999 : number(form.gpu.cuda.layers) },
    vulkan: { mode: form.gpu.vulkan.mode, layers: form.gpu.vulkan.mode === 'maximum' ? 999 : number(form.gpu.vulkan.layers) },
  };
  const own = form.backend === 'cuda' || form.backend === 'vulkan' ? gpu_settings[form.backend] : null;
  return {
    ...base,
    engine: form.engine,
    backend: form.backend,
    device: form.device,
    context: number(form.context),
    threads: form.threadsAuto ? 0 : number(form.threads),
    batch: number(form.batch),
    gpu_settings,
    gpu_layers: own ? own.layers : base.gpu_layers,
  };
}

function formValid(form: Form, profile: Profile): boolean {
  return profileValid(profile) && (form.threadsAuto || wholeIn(form.threads, 1, 512));
}

export function ProfileDialog(props: { item: InstalledItem; engines: InstalledItem[]; manage: Manage; t: Translate; onClose: () => void }) {
  const { item, manage, t } = props;
  const [base, setBase] = useState<Profile | null>(null);
  const [form, setForm] = useState<Form | null>(null);
  const [loadedForm, setLoadedForm] = useState<string>('');
  const [backends, setBackends] = useState<Backend[] | null>(null);
  const [editGpu, setEditGpu] = useState<Gpu>('cuda');
  const [failure, setFailure] = useState<Failure | null>(null);
  const [conflict, setConflict] = useState<Profile | null>(null);
  const [notice, setNotice] = useState<'saved' | 'draftOnly' | null>(null);
  const [busy, setBusy] = useState(false);
  const [asking, setAsking] = useState(false);
  const [tracking, setTracking] = useState<{ record: OperationRecord; backend: string; from: string; context: number; engine: string } | null>(null);
  const alive = useAlive();

  const take = (profile: Profile) => {
    const next = formOf(profile);
    setBase(profile);
    setForm(next);
    setLoadedForm(JSON.stringify(next));
    if (profile.backend === 'vulkan') setEditGpu('vulkan');
  };

  const load = async () => {
    const answer = await manage<{ profile?: Profile }>('profile', { model: item.id });
    if (!answer?.profile || typeof answer.profile !== 'object') throw { code: 'INVALID_SERVER_RESPONSE', status: 0 };
    return answer.profile;
  };

  useEffect(() => {
    load().then(
      (profile) => alive.current && take(profile),
      (rejection) => alive.current && setFailure(failureOf(rejection)),
    );
  }, []);

  const engine = form?.engine;
  useEffect(() => {
    if (engine === undefined) return;
    let gone = false;
    setBackends(null);
    manage<{ backends?: Backend[] }>('backends', engine ? { model: item.id, engine } : { model: item.id }).then(
      (answer) => !gone && setBackends(Array.isArray(answer?.backends) ? answer.backends : []),
      (rejection) => !gone && setFailure(failureOf(rejection)),
    );
    return () => {
      gone = true;
    };
  }, [engine, item.id, manage]);

  if (!form || !base) {
    return (
      <Modal label={t('ui.configure')} onClose={props.onClose}>
        <h2>{t('ui.configure')}</h2>
        {!failure && <p>{t('ui.loading')}</p>}
        <ErrorNote failure={failure} t={t} />
        <footer className="settings-foot">
          <button onClick={props.onClose}>{t('close')}</button>
        </footer>
      </Modal>
    );
  }

  const draft = profileOf(form, base);
  const valid = formValid(form, draft);
  const dirty = JSON.stringify(form) !== loadedForm;
  const availability = (name: string) => backends?.find((b) => b.backend === name)?.availability;
  const stateKey = (name: string) => (availability(name) === 'available' ? 'ui.ready' : availability(name) === 'unavailable' ? 'ui.disabled' : 'unknown');
  const calibrated: string | null = form.backend === 'cuda' || form.backend === 'vulkan' ? form.backend : form.backend === 'auto' ? editGpu : null;
  const shownGpu: Gpu | null = form.backend === 'cuda' || form.backend === 'vulkan' ? form.backend : form.backend === 'auto' ? editGpu : null;
  const compatible = Array.isArray(item.compatible_engines) ? item.compatible_engines : [];
  const engineChoices = props.engines.filter((e) => compatible.length === 0 || compatible.includes(e.id)).map((e) => e.id);
  if (form.engine && !engineChoices.includes(form.engine)) engineChoices.push(form.engine);
  const devices = new Set<string>();
  if (form.device) devices.add(form.device);
  for (const d of backends?.find((b) => b.backend === form.backend)?.devices ?? []) if (typeof d === 'string') devices.add(d);

  const set = (change: Partial<Form>) => {
    setForm({ ...form, ...change });
    setNotice(null);
  };
  const setGpu = (gpu: Gpu, change: Partial<Form['gpu'][Gpu]>) => set({ gpu: { ...form.gpu, [gpu]: { ...form.gpu[gpu], ...change } } });

  const apply = async () => {
    setBusy(true);
    setFailure(null);
    setConflict(null);
    try {
      await manage('save_profile', { model: item.id, profile: draft });
      const fresh = await load();
      if (!alive.current) return;
      take(fresh);
      setNotice('saved');
    } catch (rejection) {
      if (!alive.current) return;
      const f = failureOf(rejection);
      setFailure(f);
      if (f.code === 'REVISION_CONFLICT') load().then((server) => alive.current && setConflict(server), () => undefined);
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  const calibrate = async () => {
    if (!calibrated) return;
    setFailure(null);
    const from = JSON.stringify(form);
    try {
      const record = await manage<OperationRecord>('calibrate', { model: item.id, profile: draft, backend: calibrated });
      if (alive.current) setTracking({ record, backend: calibrated, from, context: draft.context, engine: draft.engine ?? '' });
    } catch (rejection) {
      if (alive.current) setFailure(failureOf(rejection));
    }
  };

  const useResult = (result: unknown) => {
    if (!tracking) return;
    const layers = calibrationLayers(result, tracking, JSON.stringify(form) === tracking.from);
    setTracking(null);
    if (layers === 'CALIBRATION_INCONCLUSIVE') {
      setFailure({ code: layers, status: 0 });
      return;
    }
    setFailure(null);
    setGpu(tracking.backend as Gpu, { mode: 'custom', layers: String(layers) });
    setNotice('draftOnly');
  };

  const close = () => (dirty ? setAsking(true) : props.onClose());
  const canCalibrate = valid && !!calibrated && availability(calibrated) === 'available';

  return (
    <Modal label={t('ui.configure')} onClose={close}>
      <h2>{`${t('ui.configure')} · ${item.name || item.id}`}</h2>
      <div className="settings-form">
        <label>
          {t('ui.engine')}
          <select aria-label={t('ui.engine')} value={form.engine} onChange={(e) => set({ engine: e.target.value })}>
            {engineChoices.map((id) => (
              <option key={id} value={id}>
                {id}
              </option>
            ))}
          </select>
        </label>
        <label>
          {t('ui.cfg.backend')}
          <select aria-label={t('ui.cfg.backend')} value={form.backend} onChange={(e) => set({ backend: e.target.value, device: null })}>
            {backendNames.map((name) => (
              <option key={name} value={name} disabled={name !== 'auto' && availability(name) === 'unavailable'}>
                {`${name === 'auto' ? t('ui.cfg.automatic') : name === 'cpu' ? t('ui.cfg.cpu') : name.toUpperCase()}${name === 'auto' ? '' : ` · ${t(stateKey(name))}`}`}
              </option>
            ))}
          </select>
        </label>
        {form.backend === 'auto' && (
          <label>
            {t('ui.cfg.gpuFor')}
            <select aria-label={t('ui.cfg.gpuFor')} value={editGpu} onChange={(e) => setEditGpu(e.target.value as Gpu)}>
              <option value="cuda">CUDA</option>
              <option value="vulkan">Vulkan</option>
            </select>
          </label>
        )}
        <label>
          {t('ui.device')}
          <select aria-label={t('ui.device')} value={form.device ?? ''} onChange={(e) => set({ device: e.target.value === '' ? null : e.target.value })}>
            <option value="">{t('ui.cfg.automatic')}</option>
            {[...devices].map((d) => (
              <option key={d} value={d}>
                {d}
              </option>
            ))}
          </select>
        </label>
        {shownGpu && (
          <fieldset>
            <legend>{shownGpu === 'cuda' ? 'CUDA' : 'Vulkan'}</legend>
            <label className="check">
              <input type="radio" name="placement" checked={form.gpu[shownGpu].mode === 'maximum'} onChange={() => setGpu(shownGpu, { mode: 'maximum' })} />
              {t('ui.cfg.maximum')}
            </label>
            <label className="check">
              <input type="radio" name="placement" checked={form.gpu[shownGpu].mode === 'custom'} onChange={() => setGpu(shownGpu, { mode: 'custom' })} />
              {t('ui.cfg.custom')}
            </label>
            {form.gpu[shownGpu].mode === 'custom' && (
              <label>
                {t('ui.gpuLayers')}
                <input
                  aria-label={t('ui.gpuLayers')}
                  inputMode="numeric"
                  value={form.gpu[shownGpu].layers}
                  onChange={(e) => setGpu(shownGpu, { layers: e.target.value })}
                />
              </label>
            )}
            <p className="hint">{t('ui.cfg.layersHelp')}</p>
          </fieldset>
        )}
        <details>
          <summary>{t('ui.cfg.advanced')}</summary>
          <label>
            {t('ui.cfg.defaultContext')}
            <input aria-label={t('ui.cfg.defaultContext')} inputMode="numeric" value={form.context} onChange={(e) => set({ context: e.target.value })} />
          </label>
          <p className="hint">{t('profileContextHint')}</p>
          <fieldset>
            <legend>{t('ui.cfg.cpuThreadsMode')}</legend>
            <label className="check">
              <input type="checkbox" checked={form.threadsAuto} onChange={(e) => set({ threadsAuto: e.target.checked })} />
              {t('ui.cfg.threadsAutomatic')}
            </label>
            {!form.threadsAuto && (
              <label>
                {t('ui.threads')}
                <input aria-label={t('ui.threads')} inputMode="numeric" value={form.threads} onChange={(e) => set({ threads: e.target.value })} />
              </label>
            )}
            <p className="hint">{t('ui.cfg.cpuThreadsHelp')}</p>
          </fieldset>
          <label>
            {t('ui.batch')}
            <input aria-label={t('ui.batch')} inputMode="numeric" value={form.batch} onChange={(e) => set({ batch: e.target.value })} />
          </label>
        </details>
      </div>
      {notice === 'saved' && (
        <p role="status">
          {t('ui.saved')} {t('futureJobs')}
        </p>
      )}
      {notice === 'draftOnly' && <p role="status">{t('draftOnly')}</p>}
      <ErrorNote failure={failure} t={t} />
      {conflict && (
        <div className="conflict" role="group" aria-label={t('reloadServer')}>
          <table>
            <thead>
              <tr>
                <th />
                <th>{t('localAI')}</th>
                <th>{t('ui.settings.unsavedTitle')}</th>
              </tr>
            </thead>
            <tbody>
              {(['revision', 'backend', 'context', 'threads', 'gpu_settings'] as const).map((field) => (
                <tr key={field}>
                  <th>{field}</th>
                  <td>{JSON.stringify(conflict[field] ?? null)}</td>
                  <td>{JSON.stringify(draft[field] ?? null)}</td>
                </tr>
              ))}
            </tbody>
          </table>
          <button
            onClick={() => {
              take(conflict);
              setConflict(null);
              setFailure(null);
            }}
          >
            {t('reloadServer')}
          </button>
          <button
            onClick={() => {
              const merged = reconciled(conflict, draft);
              setBase(merged);
              setForm(formOf(merged));
              setLoadedForm(JSON.stringify(formOf(conflict)));
              setConflict(null);
              setFailure(null);
            }}
          >
            {t('reconcileDraft')}
          </button>
        </div>
      )}
      <footer className="settings-foot">
        <button onClick={close}>{t('close')}</button>
        <button disabled={!canCalibrate} onClick={() => void calibrate()}>
          {t('ui.cfg.determine')}
        </button>
        <button className="primary" disabled={!valid || busy} onClick={() => void apply()}>
          {t('applyServer')}
        </button>
      </footer>
      {tracking && (
        <TrackingDialog
          record={tracking.record}
          manage={manage}
          t={t}
          onClose={() => setTracking(null)}
          onForgotten={() => setTracking(null)}
          onUseResult={useResult}
        />
      )}
      {asking && (
        <Question
          title={t('changeUnsaved')}
          yes={t('discard')}
          no={t('keepEditing')}
          danger
          onNo={() => setAsking(false)}
          onYes={props.onClose}
        />
      )}
    </Modal>
  );
}
