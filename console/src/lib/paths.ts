// The console's 19 page paths and the pages and tabs they show.
export const consolePages = [
  '/',
  '/overview',
  '/models',
  '/models/mine',
  '/models/catalog',
  '/queue',
  '/queue/history',
  '/security',
  '/settings',
  '/settings/general',
  '/settings/server',
  '/settings/https',
  '/settings/storage',
  '/settings/security',
  '/login',
  '/updates',
  '/updates/history',
  '/about',
  '/about/licenses',
] as const;

export type PageName = 'overview' | 'models' | 'queue' | 'settings' | 'updates' | 'about' | 'login';
export type SettingsTab = 'general' | 'server' | 'https' | 'storage' | 'security';

export interface Place {
  page: PageName;
  tab: string;
  path: string;
}

const places: Record<string, Omit<Place, 'path'>> = {
  '/overview': { page: 'overview', tab: '' },
  '/models': { page: 'models', tab: 'mine' },
  '/models/mine': { page: 'models', tab: 'mine' },
  '/models/catalog': { page: 'models', tab: 'catalog' },
  '/queue': { page: 'queue', tab: 'active' },
  '/queue/history': { page: 'queue', tab: 'history' },
  '/security': { page: 'settings', tab: 'security' },
  '/settings': { page: 'settings', tab: 'general' },
  '/settings/general': { page: 'settings', tab: 'general' },
  '/settings/server': { page: 'settings', tab: 'server' },
  '/settings/https': { page: 'settings', tab: 'https' },
  '/settings/storage': { page: 'settings', tab: 'storage' },
  '/settings/security': { page: 'settings', tab: 'security' },
  '/login': { page: 'login', tab: '' },
  '/updates': { page: 'updates', tab: 'active' },
  '/updates/history': { page: 'updates', tab: 'history' },
  '/about': { page: 'about', tab: 'presentation' },
  '/about/licenses': { page: 'about', tab: 'licenses' },
};

export function isConsolePage(path: string): boolean {
  return (consolePages as readonly string[]).includes(path);
}

// The path a location shows: "/" with a fragment "#/..." reads the fragment's path.
export function pathOf(location: { pathname: string; hash: string }): string {
  if (location.pathname === '/' && location.hash.startsWith('#/')) return location.hash.slice(1).split('?')[0];
  return location.pathname;
}

// "/" and every unknown path show the overview.
export function placeOf(path: string): Place {
  const known = places[path];
  return known ? { ...known, path } : { page: 'overview', tab: '', path: '/overview' };
}

// Where to go after login: a console page other than the login screen itself, else the
// overview. Nothing else is followed, so a crafted link cannot send the administrator away.
export function safeReturnTo(value: string | null): string {
  if (value === null || value === '/login' || !isConsolePage(value)) return '/overview';
  return value;
}
