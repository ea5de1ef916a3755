// The settings dialog, loaded the first time it opens: the preferences (General) and the
// server connection with its management (AI Server). Everything here is a draft until Save.
import { useCallback, useEffect, useRef, useState } from 'react';
import { chatCommand } from '../bridge';
import { languages, type Translate } from '../i18n/texts';
import type { Snapshot } from '../lib/types';
import { ErrorNote, Modal, Question, dropTest } from './common';
import { failureOf, outputBudgetValid, type ConnectionDraft, type Failure } from './rules';
import { LicensesButton } from '../licenses';
import { ServerScreen } from './ServerScreen';
import './settings.css';

type Preferences = Snapshot['preferences'];

export interface SettingsProps {
  snapshot: Snapshot;
  tab: 'general' | 'ai';
  t: Translate;
  // Called with the snapshot a save returned; the dialog is done.
  onSaved: (snapshot: Snapshot) => void;
  onClose: () => void;
  // Asks the window's own clear confirmation (the dialog closes first).
  onClearHistory?: () => void;
}

const samePreferences = (a: Preferences, b: Preferences) =>
  a.theme === b.theme && a.locale === b.locale && a.output_budget === b.output_budget && (a.preferred_model ?? null) === (b.preferred_model ?? null);

export default function SettingsDialog({ snapshot, tab: firstTab, t, onSaved, onClose, onClearHistory }: SettingsProps) {
  const [tab, setTab] = useState(firstTab);
  const [draft, setDraft] = useState<Preferences>({ ...snapshot.preferences, preferred_model: snapshot.preferences.preferred_model ?? null });
  const [budgetText, setBudgetText] = useState(String(snapshot.preferences.output_budget));
  const [connection, setConnection] = useState<ConnectionDraft | null>(
    snapshot.connection
      ? { connection: snapshot.connection, discovery: snapshot.discovery, remember: snapshot.connection.has_key ? snapshot.connection.remembered : true }
      : null,
  );
  const [failure, setFailure] = useState<Failure | null>(null);
  const [vaultRefused, setVaultRefused] = useState(false);
  const [saving, setSaving] = useState(false);
  const [asking, setAsking] = useState(false);
  // The ticket held by the draft, for the clean-up when the dialog goes away unsaved.
  const heldTicket = useRef<string | undefined>(undefined);
  heldTicket.current = connection?.ticket;
  const saved = useRef(false);
  useEffect(
    () => () => {
      if (!saved.current) dropTest(heldTicket.current);
    },
    [],
  );

  const budgetOk = outputBudgetValid(budgetText);
  const dirty = !samePreferences(draft, snapshot.preferences) || budgetText.trim() !== String(snapshot.preferences.output_budget) || !!connection?.ticket;
  const anyBusy = snapshot.chats.some((c) => c.busy);

  const save = async (remember: boolean) => {
    setSaving(true);
    setFailure(null);
    setVaultRefused(false);
    try {
      const fresh = await chatCommand<Snapshot>({
        op: 'save_settings',
        preferences: { ...draft, output_budget: Number(budgetText.trim()) },
        ticket: connection?.ticket ?? null,
        remember,
      });
      saved.current = true;
      onSaved(fresh);
    } catch (rejection) {
      const f = failureOf(rejection);
      setFailure(f);
      setVaultRefused(f.code === 'VAULT_UNAVAILABLE');
    } finally {
      setSaving(false);
    }
  };

  const requestClose = () => (dirty ? setAsking(true) : onClose());

  // A newly adopted connection replaces the draft; a different earlier ticket is let go.
  const adopt = useCallback((next: ConnectionDraft) => {
    setConnection((previous) => {
      if (previous?.ticket && previous.ticket !== next.ticket) dropTest(previous.ticket);
      return next;
    });
  }, []);

  return (
    <Modal label={t('settings')} onClose={requestClose} wide>
      <header className="settings-head">
        <h2>{t('settings')}</h2>
        <div role="tablist" className="tabs">
          <button role="tab" aria-selected={tab === 'general'} onClick={() => setTab('general')}>
            {t('general')}
          </button>
          <button role="tab" aria-selected={tab === 'ai'} onClick={() => setTab('ai')}>
            {t('localAI')}
          </button>
        </div>
      </header>
      <div className="settings-body">
        {tab === 'general' ? (
          <section role="tabpanel" aria-label={t('general')} className="settings-form">
            <label>
              {t('appearance')}
              <select aria-label={t('appearance')} value={draft.theme} onChange={(e) => setDraft({ ...draft, theme: e.target.value })}>
                <option value="system">{t('system')}</option>
                <option value="light">{t('light')}</option>
                <option value="dark">{t('dark')}</option>
              </select>
            </label>
            <label>
              {t('language')}
              <select aria-label={t('language')} value={draft.locale} onChange={(e) => setDraft({ ...draft, locale: e.target.value })}>
                <option value="auto">{t('autoLocale')}</option>
                {languages.map(({ code, name }) => (
                  <option key={code} value={code} lang={code}>
                    {name}
                  </option>
                ))}
              </select>
            </label>
            <label>
              {t('outputBudget')}
              <input aria-label={t('outputBudget')}
                inputMode="numeric"
                value={budgetText}
                aria-invalid={!budgetOk}
                onChange={(e) => {
                  setBudgetText(e.target.value);
                  if (outputBudgetValid(e.target.value)) setDraft({ ...draft, output_budget: Number(e.target.value.trim()) });
                }}
              />
            </label>
            <p className="hint">{t('outputHelp')}</p>
            <h3>{t('privacyTitle')}</h3>
            <p>{t('privacyBody')}</p>
            <p className="version">{`Korvel AI Chat ${snapshot.version} · Korvel Software`}</p>
            <LicensesButton t={t} />
            {onClearHistory && (
              <button
                className="danger"
                disabled={anyBusy}
                onClick={() => {
                  onClose();
                  onClearHistory();
                }}
              >
                {t('clearHistory')}
              </button>
            )}
          </section>
        ) : (
          <ServerScreen
            snapshot={snapshot}
            draft={connection}
            preferred={draft.preferred_model ?? null}
            onPreferred={(model) => setDraft({ ...draft, preferred_model: model })}
            onAdopt={adopt}
            t={t}
          />
        )}
      </div>
      <ErrorNote failure={failure} t={t}>
        {vaultRefused && (
          <button disabled={saving} onClick={() => void save(false)}>
            {t('sessionFallback')}
          </button>
        )}
      </ErrorNote>
      <footer className="settings-foot">
        <button onClick={requestClose}>{t('cancel')}</button>
        <button className="primary" disabled={!budgetOk || saving} onClick={() => void save(connection?.remember ?? true)}>
          {t('save')}
        </button>
      </footer>
      {asking && (
        <Question
          title={t('changeUnsaved')}
          text={t('connectionDraftHint')}
          yes={t('discard')}
          no={t('keepEditing')}
          danger
          onNo={() => setAsking(false)}
          onYes={() => {
            dropTest(connection?.ticket);
            heldTicket.current = undefined;
            onClose();
          }}
        />
      )}
    </Modal>
  );
}
