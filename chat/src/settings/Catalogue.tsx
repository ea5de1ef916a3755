// The catalogue of models the server can install, and the installation plan of one offer.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { Translate } from '../i18n/texts';
import { ErrorNote, Modal } from './common';
import { failureOf, modelIdOf, shownOffers, sizeGib, type Failure, type InstalledItem, type Offer, type OperationRecord } from './rules';
import type { Manage } from './ServerScreen';

export function CatalogueDialog(props: {
  manage: Manage;
  installed: readonly InstalledItem[];
  t: Translate;
  onClose: () => void;
  onStarted: (record: OperationRecord) => void;
}) {
  const { manage, t } = props;
  const [offers, setOffers] = useState<Offer[] | null>(null);
  const [failure, setFailure] = useState<Failure | null>(null);
  const [search, setSearch] = useState('');
  const [chosen, setChosen] = useState<Offer | null>(null);
  const asked = useRef(0);

  const load = useCallback(
    async (action: 'catalog' | 'refresh_catalog') => {
      const mine = ++asked.current;
      setFailure(null);
      try {
        const answer = await manage<{ catalog?: { offers?: Offer[] } }>(action);
        if (mine === asked.current) setOffers(Array.isArray(answer?.catalog?.offers) ? answer.catalog.offers : []);
      } catch (rejection) {
        if (mine === asked.current) setFailure(failureOf(rejection));
      }
    },
    [manage],
  );
  useEffect(() => {
    void load('catalog');
    return () => {
      asked.current++;
    };
  }, [load]);

  const shown = offers ? shownOffers(offers, props.installed, search) : [];
  return (
    <Modal label={t('ui.catalog')} onClose={props.onClose}>
      <h2>{t('ui.catalog')}</h2>
      <div className="settings-form">
        <input aria-label={t('search')} type="search" placeholder={t('search')} value={search} onChange={(e) => setSearch(e.target.value)} />
      </div>
      <ErrorNote failure={failure} t={t} />
      {!offers && !failure && <p>{t('ui.loading')}</p>}
      {offers && shown.length === 0 && <p className="empty">{t('ui.empty')}</p>}
      <ul className="models" aria-label={t('ui.catalog')}>
        {shown.map((offer) => (
          <li key={offer.id} data-offer={offer.id}>
            <span className="name">{offer.name || offer.id}</span> <span>{offer.version ?? ''}</span> <code>{modelIdOf(offer)}</code>{' '}
            {offer.model_info?.quantization && <span>{offer.model_info.quantization}</span>}
            <div className="hint">
              {`${t('ui.download')}: ${sizeGib(offer.download_bytes)} · ${t('ui.mc.minimumRam')}: ${sizeGib(
                offer.memory?.minimum_ram_bytes ?? offer.model_info?.minimum_ram_bytes,
              )} · ${t('license')}: ${offer.license || '—'}`}
            </div>
            <button onClick={() => setChosen(offer)}>{t('ui.download')}</button>
          </li>
        ))}
      </ul>
      <footer className="settings-foot">
        <button onClick={() => void load('refresh_catalog')}>{t('ui.refresh')}</button>
        <button onClick={props.onClose}>{t('close')}</button>
      </footer>
      {chosen && <InstallDialog offer={chosen} manage={manage} t={t} onClose={() => setChosen(null)} onStarted={props.onStarted} />}
    </Modal>
  );
}

interface Volume {
  id?: string;
  display_name?: string;
  label?: string;
  mount_path?: string;
  available_bytes?: number;
  required_peak_additional_bytes?: number;
  locations?: { path?: string; exists?: boolean }[];
}

interface Plan {
  offer?: { id?: string } | string;
  engine?: { id?: string } | string | null;
  engines?: { id: string; name?: string; version?: string }[];
  model_download_bytes?: number;
  engine_reused?: boolean;
  engine_download_bytes?: number;
  total_download_bytes?: number;
  can_install?: boolean;
  reason?: string | null;
  plan_token?: string;
  capacity?: { state?: string; volumes?: Volume[] } | null;
}

const idOf = (value: unknown) => (typeof value === 'string' ? value : typeof (value as { id?: unknown })?.id === 'string' ? (value as { id: string }).id : undefined);

function InstallDialog(props: { offer: Offer; manage: Manage; t: Translate; onClose: () => void; onStarted: (record: OperationRecord) => void }) {
  const { offer, manage, t } = props;
  const [engine, setEngine] = useState<string | null>(null);
  const [plan, setPlan] = useState<Plan | null>(null);
  const [failure, setFailure] = useState<Failure | null>(null);
  const [starting, setStarting] = useState(false);

  useEffect(() => {
    let gone = false;
    setPlan(null);
    setFailure(null);
    manage<Plan>('preview', engine ? { offer: offer.id, engine } : { offer: offer.id }).then(
      (answer) => !gone && setPlan(answer),
      (rejection) => !gone && setFailure(failureOf(rejection)),
    );
    return () => {
      gone = true;
    };
  }, [manage, offer.id, engine]);

  const install = async () => {
    if (!plan?.plan_token) return;
    setStarting(true);
    setFailure(null);
    const planEngine = idOf(plan.engine);
    try {
      const record = await manage<OperationRecord>('install', {
        offer: offer.id,
        ...(planEngine ? { engine: planEngine } : {}),
        plan_token: plan.plan_token,
      });
      props.onStarted(record);
    } catch (rejection) {
      setFailure(failureOf(rejection));
    } finally {
      setStarting(false);
    }
  };

  const engines = Array.isArray(plan?.engines) ? plan.engines : [];
  return (
    <Modal label={t('ui.mc.downloadTitle')} onClose={props.onClose}>
      <h2>{t('ui.mc.downloadTitle')}</h2>
      <p className="name">{offer.name || offer.id}</p>
      {engines.length > 1 && (
        <label className="settings-form">
          {t('ui.engine')}
          <select aria-label={t('ui.engine')} value={engine ?? idOf(plan?.engine) ?? ''} onChange={(e) => setEngine(e.target.value)}>
            {engines.map((e) => (
              <option key={e.id} value={e.id}>
                {`${e.name || e.id} ${e.version ?? ''}`.trim()}
              </option>
            ))}
          </select>
        </label>
      )}
      {!plan && !failure && <p>{t('ui.loading')}</p>}
      {plan && (
        <>
          <dl className="plan">
            <dt>{t('model')}</dt>
            <dd>{sizeGib(plan.model_download_bytes)}</dd>
            <dt>{t('ui.engine')}</dt>
            <dd>{plan.engine_reused ? t('ui.mc.reusedEngine') : sizeGib(plan.engine_download_bytes)}</dd>
            <dt>{t('ui.mc.total')}</dt>
            <dd>{sizeGib(plan.total_download_bytes)}</dd>
          </dl>
          {plan.can_install !== true && (
            <div className="notice" role="status">
              {t(plan.reason === 'INSTALLATION_SPACE_REQUIRED' ? 'ui.mc.spaceRequired' : 'ui.mc.planChanged')}
              {plan.reason && <code>{` ${plan.reason}`}</code>}
            </div>
          )}
          <h3>{t('ui.mc.capacityTitle')}</h3>
          {plan.capacity?.state === 'unknown' || !Array.isArray(plan.capacity?.volumes) ? (
            <p>{t('ui.mc.capacityUnknown')}</p>
          ) : (
            <ul className="volumes">
              {plan.capacity.volumes.map((v, i) => (
                <li key={v.id ?? i}>
                  <strong>{`${t('ui.mc.volume')} ${v.display_name || v.label || v.mount_path || v.id || ''}`}</strong>
                  <div>{`${t('ui.mc.capacityAvailable')}: ${sizeGib(v.available_bytes)} · ${t('ui.mc.capacityBudget')}: ${sizeGib(v.required_peak_additional_bytes)}`}</div>
                  {(v.locations ?? []).map((l, j) => (
                    <div key={j} className="hint">{`${t(l.exists === false ? 'plannedPath' : 'serverPath')}: ${l.path ?? ''}`}</div>
                  ))}
                </li>
              ))}
            </ul>
          )}
        </>
      )}
      <ErrorNote failure={failure} t={t} />
      <footer className="settings-foot">
        <button onClick={props.onClose}>{t('cancel')}</button>
        <button className="primary" disabled={plan?.can_install !== true || starting} onClick={() => void install()}>
          {t('ui.download')}
        </button>
      </footer>
    </Modal>
  );
}
