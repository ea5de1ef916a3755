// Choosing and testing a server connection. A test leaves a ticket in the program; the ticket
// is handed to the settings dialog by "Use" or let go ("drop_test") whenever it can no longer
// be used: a newer test, an edit of what was tested, or closing the dialog.
import { useEffect, useRef, useState } from 'react';
import { chatCommand } from '../bridge';
import type { Translate } from '../i18n/texts';
import { ErrorNote, Modal, dropTest } from './common';
import { failureOf, isLoopbackUrl, localModeUrl, sameOrigin, type ConnectionDraft, type Failure, type StoredConnection } from './rules';

interface Tested {
  ticket: string;
  connection: StoredConnection;
  discovery: unknown;
}

export function ConnectionDialog(props: { draft: ConnectionDraft | null; t: Translate; onUse: (draft: ConnectionDraft) => void; onClose: () => void }) {
  const { draft, t } = props;
  const current = draft?.connection ?? null;
  const [url, setUrl] = useState(current?.url ?? '');
  const [mode, setMode] = useState<'local' | 'remote'>(isLoopbackUrl(current?.url ?? '') ? 'local' : 'remote');
  const [key, setKey] = useState('');
  const [keepKey, setKeepKey] = useState(!!current?.has_key);
  const [remember, setRemember] = useState(draft?.remember ?? true);
  const [tested, setTested] = useState<Tested | null>(null);
  const [testing, setTesting] = useState(false);
  const [failure, setFailure] = useState<Failure | null>(null);
  // Each test and each edit takes a new number; an answer for an older one is let go.
  const round = useRef(0);
  // The ticket of the last good test until "Use" hands it over.
  const unused = useRef<string | undefined>(undefined);
  useEffect(
    () => () => {
      round.current++;
      dropTest(unused.current);
    },
    [],
  );

  const keepKeyUsable = !!current?.has_key && url === current.url && key === '';
  const keeping = keepKey && keepKeyUsable;

  // Anything that changes what would be tested makes the last result worthless.
  const edited = () => {
    round.current++;
    dropTest(unused.current);
    unused.current = undefined;
    setTested(null);
    setTesting(false);
    setFailure(null);
  };
  const changeUrl = (next: string) => {
    if (!sameOrigin(next, url)) setKey('');
    setUrl(next);
    edited();
  };
  const chooseLocal = () => {
    setMode('local');
    setUrl(localModeUrl);
    setKey('');
    setKeepKey(false);
    edited();
  };

  const test = async () => {
    edited();
    const mine = round.current;
    setTesting(true);
    try {
      const result = await chatCommand<Tested>({
        op: 'test_connection',
        url: url.trim(),
        key: keeping ? null : key,
        keep_key: keeping,
        base_ticket: draft?.ticket ?? null,
      });
      if (mine !== round.current) {
        dropTest(result?.ticket);
        return;
      }
      unused.current = result.ticket;
      setTested(result);
    } catch (rejection) {
      if (mine === round.current) setFailure(failureOf(rejection));
    } finally {
      if (mine === round.current) setTesting(false);
    }
  };

  return (
    <Modal label={t('connectionChange')} onClose={props.onClose}>
      <h2>{current ? t('connectionChange') : t('newConnection')}</h2>
      <div className="settings-form">
        <div role="radiogroup" className="choice">
          <label>
            <input type="radio" name="connection-mode" checked={mode === 'local'} onChange={chooseLocal} />
            {t('localMode')}
          </label>
          <label>
            <input type="radio" name="connection-mode" checked={mode === 'remote'} onChange={() => setMode('remote')} />
            {t('remoteMode')}
          </label>
        </div>
        <label>
          {t('url')}
          <input aria-label={t('url')} value={url} spellCheck={false} onChange={(e) => changeUrl(e.target.value)} />
        </label>
        <label>
          {t('key')}
          <input aria-label={t('key')}
            type="password"
            autoComplete="off"
            value={key}
            onChange={(e) => {
              setKey(e.target.value);
              edited();
            }}
          />
        </label>
        <p className="hint">{t('keyHint')}</p>
        {current?.has_key && (
          <label className="check">
            <input
              type="checkbox"
              checked={keeping}
              disabled={!keepKeyUsable}
              onChange={(e) => {
                setKeepKey(e.target.checked);
                edited();
              }}
            />
            {t('keepKey')}
          </label>
        )}
        <label className="check">
          <input type="checkbox" checked={remember} onChange={(e) => setRemember(e.target.checked)} />
          {t('remember')}
        </label>
      </div>
      {tested && (
        <p className="notice" role="status">
          {t('connectionSuccess')}
        </p>
      )}
      <ErrorNote failure={failure} t={t} />
      <footer className="settings-foot">
        <button onClick={props.onClose}>{t('close')}</button>
        <button disabled={testing || url.trim() === ''} onClick={() => void test()}>
          {t('testConnection')}
        </button>
        <button
          className="primary"
          disabled={!tested}
          onClick={() => {
            if (!tested) return;
            unused.current = undefined;
            props.onUse({ ticket: tested.ticket, connection: tested.connection, discovery: tested.discovery, remember });
          }}
        >
          {t('useConnection')}
        </button>
      </footer>
    </Modal>
  );
}
