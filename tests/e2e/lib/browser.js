// Debian's headless chromium, driven by playwright-core, for the tests of the web front-ends.
// `openBrowser` starts one browser (closed with `close()`); `openPage` gives a page in a fresh
// context (its own storage) with a language and a window size, and records what must never
// happen: uncaught errors and content-security-policy refusals. Screenshots go to the build
// folder (console-screenshots/).
import assert from 'node:assert/strict';
import { createHash, X509Certificate } from 'node:crypto';
import { accessSync, constants, mkdirSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { delimiter, join } from 'node:path';
import { chromium } from 'playwright-core';
import { buildDir } from './server.js';

export const screenshotDir = join(buildDir, 'console-screenshots');

export const desktop = { width: 1280, height: 860 };
export const narrow = { width: 390, height: 844 };

// The chromium program on PATH.
export function chromiumProgram() {
  for (const dir of (process.env.PATH ?? '').split(delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = join(dir, name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {
        // Not here.
      }
    }
  }
  throw new Error('chromium is not on PATH (scripts/deps installs it)');
}

// `trust`: the SPKI SHA-256 digests (base64) of certificates chromium accepts although no
// authority it knows signed them (the test authority's server certificates). `hosts`: names
// the browser resolves to 127.0.0.1 instead of asking the resolver.
export async function openBrowser({ trust = [], hosts = [] } = {}) {
  const args = [];
  if (hosts.length > 0) args.push(`--host-resolver-rules=${hosts.map((h) => `MAP ${h} 127.0.0.1`).join(', ')}`);
  // Chromium's sandbox refuses to run as root; as any other user it stays on.
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  if (trust.length > 0) args.push(`--ignore-certificate-errors-spki-list=${trust.join(',')}`);
  return chromium.launch({ executablePath: chromiumProgram(), headless: true, args });
}

// A page whose browser speaks `locale` (navigator.languages), at `viewport`. `page.faults`
// lists uncaught errors and CSP refusals as they happen.
export async function openPage(browser, { locale = 'en-US', viewport = desktop } = {}) {
  const context = await browser.newContext({ locale, viewport, serviceWorkers: 'block' });
  const page = await context.newPage();
  page.faults = [];
  page.on('pageerror', (error) => page.faults.push(`uncaught: ${error.message}`));
  page.on('console', (message) => {
    if (/Content Security Policy|Refused to (load|execute|apply|connect)/i.test(message.text()))
      page.faults.push(`csp: ${message.text()}`);
  });
  page.closeAll = () => context.close();
  return page;
}

// The SPKI SHA-256 digest (base64) of a PEM certificate's key, as `trust` takes it.
export function spkiDigest(certFile) {
  const der = new X509Certificate(readFileSync(certFile)).publicKey.export({ type: 'spki', format: 'der' });
  return createHash('sha256').update(der).digest('base64');
}

export async function screenshot(page, name) {
  mkdirSync(screenshotDir, { recursive: true });
  const path = join(screenshotDir, `${name}.png`);
  await page.screenshot({ path, fullPage: true });
  return path;
}

const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

// axe-core's findings on the page for the rules that keep a page usable without sight or a
// mouse: every control and link has a name, labels belong to their fields, ARIA is valid.
// The script goes in through the debugging protocol, which the page's CSP does not govern.
export async function accessibilityFindings(page) {
  await page.evaluate(axeSource);
  return page.evaluate(async () => {
    const result = await window.axe.run(document, {
      runOnly: { type: 'tag', values: ['wcag2a', 'wcag21a'] },
      rules: { 'color-contrast': { enabled: false } },
    });
    return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  });
}

// A page for test `t` that must end it without an uncaught error or a CSP refusal.
export async function checkedPage(t, browser, options) {
  const page = await openPage(browser, options);
  t.after(async () => {
    assert.deepEqual(page.faults, [], 'no uncaught error and no CSP refusal');
    await page.closeAll();
  });
  return page;
}

// Signs in on the console's login screen (the password of lib/security.js by default).
export async function signIn(page, user = 'admin', secret = 'correct horse battery') {
  await page.getByRole('heading', { name: 'Sign in' }).waitFor();
  await page.locator('input[name="username"]').fill(user);
  await page.locator('input[name="password"]').fill(secret);
  await page.getByRole('button', { name: 'Sign in' }).click();
}
