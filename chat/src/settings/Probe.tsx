// A short test generation on one model. The request id is fixed for the dialog, so a stop
// (and the stop when the dialog closes) reaches the request it started.
import { useEffect, useState } from 'react';
import type { Translate } from '../i18n/texts';
import { ErrorNote, Modal, useAlive } from './common';
import { failureOf, type Failure } from './rules';
import type { Manage } from './ServerScreen';

interface ProbeResult {
  text?: unknown;
  status?: unknown;
  input_tokens?: unknown;
}

export function ProbeDialog(props: { model: string; manage: Manage; t: Translate; onClose: () => void }) {
  const { model, manage, t } = props;
  const [requestId] = useState(() => crypto.randomUUID());
  const [prompt, setPrompt] = useState('OK');
  const [running, setRunning] = useState(false);
  const [result, setResult] = useState<ProbeResult | null>(null);
  const [failure, setFailure] = useState<Failure | null>(null);
  const alive = useAlive();
  const stop = () => manage('stop_probe', { request_id: requestId }).catch(() => undefined);
  // Closing always stops whatever may still run.
  useEffect(() => () => void stop(), []);

  const run = async () => {
    setRunning(true);
    setFailure(null);
    setResult(null);
    try {
      const answer = await manage<ProbeResult>('probe', { model, text: prompt, request_id: requestId });
      if (alive.current) setResult(answer ?? {});
    } catch (rejection) {
      if (alive.current) setFailure(failureOf(rejection));
    } finally {
      if (alive.current) setRunning(false);
    }
  };

  const text = typeof result?.text === 'string' ? result.text : '';
  return (
    <Modal label={t('ui.test')} onClose={props.onClose}>
      <h2>{`${t('ui.test')} · ${model}`}</h2>
      <label className="settings-form">
        {t('ui.prompt')}
        <textarea aria-label={t('ui.prompt')} value={prompt} onChange={(e) => setPrompt(e.target.value)} />
      </label>
      {result && (
        <div className="probe-result">
          <p className="text">{text === '' ? t('responseEmpty') : text}</p>
          <dl>
            <dt>{t('ui.status')}</dt>
            <dd>{typeof result.status === 'string' ? result.status : '—'}</dd>
            <dt>{t('inputTokens')}</dt>
            <dd>{typeof result.input_tokens === 'number' ? String(result.input_tokens) : '—'}</dd>
          </dl>
        </div>
      )}
      <ErrorNote failure={failure} t={t} />
      <footer className="settings-foot">
        <button onClick={props.onClose}>{t('close')}</button>
        {running ? (
          <button className="danger" onClick={() => void stop()}>
            {t('stop')}
          </button>
        ) : (
          <button className="primary" disabled={prompt.trim() === ''} onClick={() => void run()}>
            {t('ui.test')}
          </button>
        )}
      </footer>
    </Modal>
  );
}
