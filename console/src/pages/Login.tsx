import { LogIn } from 'lucide-react';
import { useState, type FormEvent } from 'react';
import { api, ApiError, keepCredentials } from '../lib/api';
import { useLanguage } from '../i18n/i18n';
import { LanguageChoice } from '../App';

export function Login({ onSignedIn }: { onSignedIn: () => void }) {
  const { t } = useLanguage();
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [problem, setProblem] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    setBusy(true);
    setProblem(null);
    try {
      const answer = await api<{ token?: unknown; csrf?: unknown }>('/security/login', {
        method: 'POST',
        body: { username: username.trim(), password },
      });
      keepCredentials(answer);
      onSignedIn();
    } catch (error) {
      const status = error instanceof ApiError ? error.status : 0;
      setProblem(status === 401 ? t('invalidCredentials') : status === 429 ? t('tooManyAttempts') : t('connectionError'));
    } finally {
      setBusy(false);
    }
  };

  return (
    <form className="card login" onSubmit={(event) => void submit(event)}>
      <h1>{t('loginTitle')}</h1>
      <label>
        <span>{t('username')}</span>
        <input name="username" autoComplete="username" required maxLength={254} value={username} onChange={(e) => setUsername(e.target.value)} />
      </label>
      <label>
        <span>{t('password')}</span>
        <input name="password" type="password" autoComplete="current-password" required value={password} onChange={(e) => setPassword(e.target.value)} />
      </label>
      {problem ? (
        <p className="problem" role="alert">
          {problem}
        </p>
      ) : null}
      <button type="submit" disabled={busy}>
        <LogIn aria-hidden size={16} /> {t('signIn')}
      </button>
      <LanguageChoice />
    </form>
  );
}
