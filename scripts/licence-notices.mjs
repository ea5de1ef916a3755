// The licence notices of the npm packages a front-end's bundle holds, made at build time.
//
// A Vite plugin: once the bundle is complete, it finds the package of every module that went
// into a chunk (the nearest package.json above a file under node_modules), reads that
// package's licence and notice files, and emits them as one JSON asset,
// "assets/third-party-licenses.json": [{ name, version, license, texts: [{ file, text }] }],
// sorted by name. The front-end fetches it to show the notices. A bundled package with
// neither a licence file nor a licence named in its package.json fails the build: what is
// shipped must say under which terms.
//
// `licenceNoticesModule()` gives the same list to a front-end as a module instead,
// "virtual:licence-notices" (its default export), so the notices can travel in a lazy chunk
// of their own. The module holds a placeholder until the chunks are rendered, when every
// chunk's modules are known; the chunk's hash is taken after that, so it follows the notices.
// Under the development server it lists the project's own dependencies.
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { dirname, join, sep } from 'node:path';

export const noticesFile = 'assets/third-party-licenses.json';

const noticeName = /^(licen[cs]e|copying|notice|authors)(\.|-|$)/i;

function packageRoot(file) {
  let dir = dirname(file);
  while (dir.includes(`${sep}node_modules${sep}`)) {
    const manifest = join(dir, 'package.json');
    if (existsSync(manifest)) {
      const parsed = JSON.parse(readFileSync(manifest, 'utf8'));
      // Some packages keep a package.json of their own in subfolders ("type" only).
      if (parsed.name && parsed.version) return { dir, manifest: parsed };
    }
    dir = dirname(dir);
  }
  return null;
}

export function collectNotices(moduleIds) {
  const packages = new Map();
  for (const id of moduleIds) {
    const file = id.replace(/^\0/, '').split('?')[0];
    if (!file.includes(`${sep}node_modules${sep}`)) continue;
    const found = packageRoot(file);
    if (!found) continue;
    const key = `${found.manifest.name}@${found.manifest.version}`;
    if (packages.has(key)) continue;
    const texts = readdirSync(found.dir)
      .filter((name) => noticeName.test(name))
      .sort()
      .map((name) => ({ file: name, text: readFileSync(join(found.dir, name), 'utf8') }));
    const license =
      typeof found.manifest.license === 'string' ? found.manifest.license : found.manifest.license?.type ?? null;
    if (texts.length === 0 && !license) throw new Error(`${key} names no licence`);
    packages.set(key, { name: found.manifest.name, version: found.manifest.version, license, texts });
  }
  return [...packages.values()].sort((a, b) => a.name.localeCompare(b.name) || a.version.localeCompare(b.version));
}

export const noticesModule = 'virtual:licence-notices';
const resolvedModule = `\0${noticesModule}`;
const placeholder = '__KORVEL_LICENCE_NOTICES__';

function bundledModules(chunks) {
  const ids = new Set();
  for (const chunk of chunks) for (const id of chunk.moduleIds ?? Object.keys(chunk.modules)) ids.add(id);
  return ids;
}

export function licenceNoticesModule() {
  let root = process.cwd();
  let building = false;
  return {
    name: 'korvel-licence-notices-module',
    configResolved(config) {
      root = config.root;
      building = config.command === 'build';
    },
    resolveId(id) {
      return id === noticesModule ? resolvedModule : null;
    },
    load(id) {
      if (id !== resolvedModule) return null;
      if (building) return `export default JSON.parse(${JSON.stringify(placeholder)});`;
      const manifest = JSON.parse(readFileSync(join(root, 'package.json'), 'utf8'));
      const ids = Object.keys(manifest.dependencies ?? {}).map((name) => join(root, 'node_modules', name, 'package.json'));
      return `export default ${JSON.stringify(collectNotices(ids))};`;
    },
    renderChunk(code, chunk, _options, meta) {
      if (!chunk.moduleIds.includes(resolvedModule)) return null;
      const notices = JSON.stringify(collectNotices(bundledModules(Object.values(meta.chunks))));
      // The minifier may have chosen other quotes; the placeholder itself has nothing to escape.
      const literal = new RegExp(`(["'\`])${placeholder}\\1`);
      if (!literal.test(code)) throw new Error(`the licence notices' placeholder is missing from ${chunk.fileName}`);
      return { code: code.replace(literal, () => JSON.stringify(notices)), map: null };
    },
  };
}

export function licenceNotices() {
  return {
    name: 'korvel-licence-notices',
    apply: 'build',
    generateBundle(_options, bundle) {
      const ids = new Set();
      for (const output of Object.values(bundle)) {
        if (output.type === 'chunk') for (const id of output.moduleIds ?? Object.keys(output.modules)) ids.add(id);
      }
      this.emitFile({ type: 'asset', fileName: noticesFile, source: JSON.stringify(collectNotices(ids)) });
    },
  };
}
