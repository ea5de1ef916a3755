// The button that opens the licence notices, for the settings dialog's General tab. The
// notices load with their own chunk on the first click, not with the page.
import { Suspense, lazy, useRef, useState } from 'react';
import type { Translate } from '../i18n/texts';
import { Dialog } from '../window/Dialogs';

const Licenses = lazy(() => import('./Licenses'));

export interface LicensesButtonProps {
  t: Translate;
  className?: string;
}

export function LicensesButton({ t, className }: LicensesButtonProps) {
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  // The focus goes back where it was, not to the page's body.
  const close = () => {
    setOpen(false);
    button.current?.focus();
  };
  return (
    <>
      <button ref={button} type="button" className={className} onClick={() => setOpen(true)}>
        {t('ui.thirdPartyLicenses')}
      </button>
      {open && (
        <Suspense
          fallback={
            <Dialog title={t('ui.thirdPartyLicenses')} onEscape={close} className="licenses">
              <p role="status">{t('ui.loading')}</p>
            </Dialog>
          }
        >
          <Licenses t={t} onClose={close} />
        </Suspense>
      )}
    </>
  );
}
