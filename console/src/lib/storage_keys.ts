// What the console keeps in the browser: per tab in session storage, the language for good.
export const tokenKey = 'korvel-token';
export const csrfKey = 'korvel-csrf';
export const tlsOperationKey = 'korvel-tls-operation';
export const updatePendingKey = 'korvel-update-pending';
export const localeKey = 'korvel-locale';

export const authRequiredEvent = 'korvel-auth-required';
export const localeChangeEvent = 'korvel-locale-change';

// An operation id as the server makes them: 8-4-4-4-12 hexadecimal digits.
export const operationIdPattern = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/;

export function readSession(key: string): string | null {
  try {
    return window.sessionStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeSession(key: string, value: string | null): void {
  try {
    if (value === null) window.sessionStorage.removeItem(key);
    else window.sessionStorage.setItem(key, value);
  } catch {
    // Storage refused (private mode): the console works for this page only.
  }
}

export function dropCredentials(): void {
  writeSession(tokenKey, null);
  writeSession(csrfKey, null);
}
