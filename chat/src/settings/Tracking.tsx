// Following one long server operation (an installation or a calibration): asked at once, then
// 1200 ms after each answer or failure until its status is final; cancel, resume and dismiss.
import { useCallback, useEffect, useState } from 'react';
import type { MessageKey, Translate } from '../i18n/texts';
import { ErrorNote, Modal, Question, useAlive } from './common';
import { failureOf, isFinalOperation, operationStatusKey, progressPercent, wholeIn, type Failure, type OperationRecord } from './rules';
import type { Manage } from './ServerScreen';

export const trackingPollMs = 1200;

interface Operation {
  status?: string;
  phase?: string | null;
  bytes?: number | null;
  total?: number | null;
  result?: Record<string, unknown> | null;
  error?: unknown;
}

const phases: Record<string, MessageKey> = {
  preparing: 'ui.mc.preparing',
  downloading: 'ui.mc.downloading',
  verifying: 'ui.mc.verifying',
  installing: 'ui.mc.installing',
  publishing: 'ui.mc.publishing',
};

export function TrackingDialog(props: {
  record: OperationRecord;
  manage: Manage;
  t: Translate;
  onClose: () => void;
  onForgotten: () => void;
  // Given for a calibration started from the profile dialog.
  onUseResult?: (result: unknown) => void;
}) {
  const { record, manage, t } = props;
  const [operation, setOperation] = useState<Operation | null>(null);
  const [status, setStatus] = useState(record.status);
  const [failure, setFailure] = useState<Failure | null>(null);
  const [cancelling, setCancelling] = useState(false);
  const [asking, setAsking] = useState(false);
  const [round, setRound] = useState(0);
  const alive = useAlive();
  const withReference = { reference: record.reference };
  const final = isFinalOperation(status);

  useEffect(() => {
    if (!record.operation_id) return;
    let gone = false;
    let timer = 0;
    const ask = async () => {
      let next: string | undefined;
      try {
        const answer = await manage<{ operation?: Operation; record?: OperationRecord }>('track', {}, withReference);
        if (gone) return;
        setFailure(null);
        setOperation(answer?.operation ?? null);
        next = answer?.operation?.status ?? answer?.record?.status;
        if (typeof next === 'string') setStatus(next);
      } catch (rejection) {
        if (gone) return;
        setFailure(failureOf(rejection));
      }
      if (!gone && !isFinalOperation(next)) timer = window.setTimeout(() => void ask(), trackingPollMs);
    };
    void ask();
    return () => {
      gone = true;
      window.clearTimeout(timer);
    };
    // The reference and the connection stay the same while the dialog is open.
  }, [record.operation_id, round]);

  const restart = () => setRound((n) => n + 1);

  const cancel = async () => {
    try {
      const answer = await manage<{ accepted?: unknown }>('cancel_operation', {}, withReference);
      if (!alive.current) return;
      if (answer?.accepted !== true) setFailure({ code: 'CANCELLATION_NOT_CONFIRMED', status: 0 });
      else setCancelling(true);
    } catch (rejection) {
      if (alive.current) setFailure(failureOf(rejection));
    }
  };

  const resume = useCallback(async () => {
    try {
      await manage('resume_operation', {}, withReference);
      if (!alive.current) return;
      setFailure(null);
      restart();
    } catch (rejection) {
      if (alive.current) setFailure(failureOf(rejection));
    }
  }, [manage, record.reference]);

  const forget = async () => {
    setAsking(false);
    try {
      await manage('forget_operation', {}, withReference);
      if (alive.current) props.onForgotten();
    } catch (rejection) {
      if (alive.current) setFailure(failureOf(rejection));
    }
  };

  const running = status === 'running';
  const percent = progressPercent(operation?.bytes, operation?.total);
  const result = operation?.result ?? null;
  const calibration = record.kind === 'calibration';
  const candidate = result?.candidate;
  const phaseKey = operation?.phase ? phases[operation.phase] : undefined;

  return (
    <Modal label={t('ui.progress')} onClose={props.onClose}>
      <h2>{t('ui.progress')}</h2>
      <dl className="tracking">
        <dt>{t('ui.name')}</dt>
        <dd>{record.target ?? record.reference}</dd>
        <dt>{t('url')}</dt>
        <dd>{record.origin ?? '—'}</dd>
        <dt>{t('ui.status')}</dt>
        <dd data-status={status}>{cancelling && !final ? t('ui.mc.cancelling') : t(operationStatusKey(status))}</dd>
      </dl>
      {running && phaseKey && <p className="phase">{t(phaseKey)}</p>}
      {running && percent !== null && (
        <div className="progress">
          <progress className="progress-bar" max={100} value={percent} aria-label={t('ui.progress')} />
          <span>{percent === 100 ? t('ui.mc.verifying') : `${percent} %`}</span>
        </div>
      )}
      {calibration && running && wholeIn(candidate, 0, 999) && <p>{t('ui.cfg.candidate', { layers: candidate as number })}</p>}
      {calibration && status === 'completed' && result && (
        <p className="calibration-result">{`${t('ui.cfg.result')}: ${t('ui.gpuLayers')} ${String(result.gpu_layers ?? '—')} · ${t('ui.context')} ${String(result.context ?? '—')}`}</p>
      )}
      {!final && <p className="hint">{t('operationContinues')}</p>}
      {cancelling && !final && <p className="notice">{t('cancelUnconfirmed')}</p>}
      <ErrorNote failure={failure} t={t}>
        {failure?.code === 'OPERATION_CONNECTION_REQUIRED' && <button onClick={() => void resume()}>{t('resumeTracking')}</button>}
        {record.operation_id && <button onClick={restart}>{t('retry')}</button>}
      </ErrorNote>
      <footer className="settings-foot">
        <button onClick={props.onClose}>{t('close')}</button>
        {running && record.operation_id && !cancelling && (
          <button className="danger" onClick={() => void cancel()}>
            {t('cancel')}
          </button>
        )}
        {(final || status === 'admission_unknown') && <button onClick={() => setAsking(true)}>{t('dismissTracking')}</button>}
        {props.onUseResult && calibration && status === 'completed' && (
          <button className="primary" onClick={() => props.onUseResult?.(result)}>
            {t('useResult')}
          </button>
        )}
      </footer>
      {asking && (
        <Question
          title={t(status === 'admission_unknown' ? 'operationUncertain' : 'localOnly')}
          text={t('operationContinues')}
          yes={t('dismissTracking')}
          no={t('cancel')}
          onNo={() => setAsking(false)}
          onYes={() => void forget()}
        />
      )}
    </Modal>
  );
}
