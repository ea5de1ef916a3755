// The licence notices of the packages the page is built from. This module and the notices
// travel in a chunk of their own, fetched only when the notices are opened.
import notices from 'virtual:licence-notices';
import type { Translate } from '../i18n/texts';
import { Dialog } from '../window/Dialogs';
import './licenses.css';

export interface LicensesProps {
  t: Translate;
  onClose: () => void;
}

// Every text is shown as text: a notice is never markup.
export default function Licenses({ t, onClose }: LicensesProps) {
  return (
    <Dialog title={t('ui.thirdPartyLicenses')} onEscape={onClose} className="licenses">
      {/* Scrolls on its own, so it takes the focus for the keyboard's arrows. */}
      <div className="licenses-list" tabIndex={0}>
        {notices.map((notice) => (
          <section key={`${notice.name}@${notice.version}`} className="licenses-package" aria-label={notice.name}>
            <h3>
              {notice.name} <span className="licenses-version">{notice.version}</span>
            </h3>
            {notice.license && (
              <p>
                {t('license')}: {notice.license}
              </p>
            )}
            {notice.texts.map((text) => (
              <pre key={text.file} aria-label={text.file}>
                {text.text}
              </pre>
            ))}
          </section>
        ))}
      </div>
      <div className="dialog-buttons">
        <button className="primary" onClick={onClose} data-autofocus>
          {t('close')}
        </button>
      </div>
    </Dialog>
  );
}
