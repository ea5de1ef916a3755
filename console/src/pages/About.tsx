import { useEffect, useState } from 'react';
import type { PageProps } from '../App';
import { Tabs } from '../components/common';
import { useLanguage } from '../i18n/i18n';

interface Notice {
  name: string;
  version: string;
  license: string | null;
  texts: { file: string; text: string }[];
}

// Written by the build next to the bundle (scripts/licence-notices.mjs).
const noticesPath = '/assets/third-party-licenses.json';

export function About({ place, navigate, data }: PageProps) {
  const { t } = useLanguage();
  return (
    <section>
      <h1>{t('navAbout')}</h1>
      <Tabs
        current={place.tab}
        navigate={navigate}
        tabs={[
          { path: '/about', tab: 'presentation', label: t('navAbout') },
          { path: '/about/licenses', tab: 'licenses', label: t('licenses') },
        ]}
      />
      {place.tab === 'licenses' ? (
        <Licences />
      ) : (
        <div className="card">
          <h2>{t('appName')}</h2>
          <p>{t('aboutText')}</p>
          <p>
            {t('version')}: {data.status?.version ?? '–'}
          </p>
        </div>
      )}
    </section>
  );
}

function Licences() {
  const { t } = useLanguage();
  const [notices, setNotices] = useState<Notice[] | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    const controller = new AbortController();
    fetch(noticesPath, { signal: controller.signal })
      .then((response) => (response.ok ? (response.json() as Promise<Notice[]>) : Promise.reject(new Error('notices'))))
      .then(setNotices, () => {
        if (!controller.signal.aborted) setFailed(true);
      });
    return () => controller.abort();
  }, []);
  if (failed) return <p className="problem">{t('error', { code: 'NETWORK_ERROR' })}</p>;
  if (!notices) return <p>{t('loading')}</p>;
  return (
    <div className="licences">
      <h2>{t('thirdParty')}</h2>
      {notices.map((notice) => (
        <details key={`${notice.name}@${notice.version}`} data-package={notice.name}>
          <summary>
            {notice.name} {notice.version} — {notice.license ?? '–'}
          </summary>
          {notice.texts.map((text) => (
            <pre key={text.file}>{text.text}</pre>
          ))}
        </details>
      ))}
    </div>
  );
}
