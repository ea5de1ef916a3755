// Installs a model and its engine in a data directory as the server's start-up loader reads
// them: "models/<id>" and "engines/<id>" folders, each with its offer.json and its artifact
// files (real SHA-256 digests and modes), and optionally the model's profile in
// profiles.json. The engine is the stand-in engine of the build (tests/standins/llama-server)
// with its knob file beside it and its request log in the data directory, or the real CPU
// engine that scripts/engine builds, with its tiny model as the weights.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import {
  chmodSync,
  copyFileSync,
  existsSync,
  mkdirSync,
  readFileSync,
  renameSync,
  rmSync,
  statSync,
  writeFileSync,
} from 'node:fs';
import { dirname, join } from 'node:path';
import { buildDir } from './server.js';

export const standinEngine = join(buildDir, 'tests', 'standins', 'llama-server');
const sourceDir = new URL('../../..', import.meta.url).pathname;

const FILE_MODE = 0o644;
const PROGRAM_MODE = 0o755;

// SHA-256 of a file, remembered by path, size and change time: the programs are large and
// installed again and again.
const digests = new Map();
function fileSha256(path) {
  const info = statSync(path, { bigint: true });
  const key = `${path}\0${info.size}\0${info.mtimeNs}`;
  if (!digests.has(key)) digests.set(key, createHash('sha256').update(readFileSync(path)).digest('hex'));
  return digests.get(key);
}

// Puts `content` (or a copy of the file `source`) at folder/relative with `mode`; returns its
// artifact entry.
function place(folder, relative, mode, { content, source }) {
  const target = join(folder, relative);
  mkdirSync(dirname(target), { recursive: true });
  if (source !== undefined) copyFileSync(source, target);
  else writeFileSync(target, content);
  chmodSync(target, mode);
  return { path: relative, bytes: statSync(target).size, sha256: fileSha256(target), mode };
}

// Replaces `path` whole, so a program reading it never sees half a file.
function replaceFile(path, text) {
  writeFileSync(`${path}.new`, text);
  renameSync(`${path}.new`, path);
}

// An offer with every member the loader wants, in the order the server writes them.
function offer(id, kind, fields) {
  const out = {
    id,
    kind,
    name: `Installed ${id}`,
    version: '1',
    platform: null,
    architecture: null,
    backend: null,
    download_url: `https://catalog.example/${id}`,
    download_bytes: 0,
    sha256: '',
    signature: '',
    artifacts: [],
    executable: null,
    weights: null,
    projector: null,
    chat_template: null,
    compatible_engines: [],
    capabilities: [],
    context: 0,
    license: 'MIT',
    ...fields,
  };
  if (out.distribution === undefined) delete out.distribution;
  if (out.model_info === undefined) delete out.model_info;
  return out;
}

function writeOffer(folder, record) {
  record.download_bytes = record.artifacts.reduce((sum, a) => sum + a.bytes, 0);
  record.sha256 = record.artifacts[0].sha256;
  writeFileSync(join(folder, 'offer.json'), JSON.stringify(record, null, 2));
}

let realEngine;
// The folder holding the real CPU engine `llama-server` and `tiny.gguf`, made by
// scripts/engine (which builds them once per machine, so a first call may take minutes);
// null when that fails.
export function realEngineFolder() {
  if (realEngine === undefined) {
    try {
      const out = execFileSync(join(sourceDir, 'scripts', 'engine'), { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
      const folder = out.trim().split('\n').pop();
      realEngine = existsSync(join(folder, 'llama-server')) && existsSync(join(folder, 'tiny.gguf')) ? folder : null;
    } catch {
      realEngine = null;
    }
  }
  return realEngine;
}

// Installs a model and its engine in `dataDir` (created when missing) and describes what it
// wrote. Options (all optional):
//   modelId ('standin-model'), engineId ('standin-engine'), engine ('standin' or 'real'),
//   capabilities (['text']), context (4096), modelInfo, distribution,
//   projector (false: a projector file "projector/mmproj.gguf"),
//   chatTemplate (its text, as "chat_template.jinja"), engineBackend (the engine offer's
//   backend), profile (stored as the model's profile in profiles.json),
//   knobs ({}: the stand-in's knob file; "log" is set to the request log unless given),
//   program (another engine program to install in the stand-in's place, without knobs).
// An engine of the same id is installed again. Throws when a file cannot be written.
export function installModel(dataDir, options = {}) {
  const {
    modelId = 'standin-model',
    engineId = 'standin-engine',
    engine = 'standin',
    capabilities = ['text'],
    context = 4096,
    modelInfo,
    distribution,
    projector = false,
    chatTemplate,
    engineBackend = null,
    profile,
    knobs = {},
    program: otherProgram,
  } = options;

  const engineDir = join(dataDir, 'engines', engineId);
  const modelDir = join(dataDir, 'models', modelId);
  rmSync(engineDir, { recursive: true, force: true });
  rmSync(modelDir, { recursive: true, force: true });

  let program = otherProgram ?? standinEngine;
  let weights;
  if (engine === 'real') {
    const folder = realEngineFolder();
    if (folder === null) throw new Error('the real engine is not available (scripts/engine)');
    program = join(folder, 'llama-server');
    weights = join(folder, 'tiny.gguf');
  } else if (engine !== 'standin') {
    throw new Error(`unknown engine "${engine}"`);
  }

  const engineOffer = offer(engineId, 'engine', { backend: engineBackend, executable: 'bin/llama-server' });
  engineOffer.artifacts.push(place(engineDir, engineOffer.executable, PROGRAM_MODE, { source: program }));
  writeOffer(engineDir, engineOffer);

  const installed = {
    dataDir,
    model: null,
    engine: engineOffer,
    modelDir,
    engineDir,
    program: join(engineDir, engineOffer.executable),
    knobFile: null,
    requestLog: null,
    // Replaces the knob file; the request log stays where it was unless `next` names another.
    setKnobs(next) {
      replaceFile(this.knobFile, JSON.stringify({ log: this.requestLog, ...next }, null, 2));
    },
    // The entries of the request log so far, oldest first.
    requests() {
      if (!existsSync(this.requestLog)) return [];
      return readFileSync(this.requestLog, 'utf8')
        .split('\n')
        .filter((line) => line !== '')
        .map((line) => JSON.parse(line));
    },
  };
  if (engine === 'standin' && otherProgram === undefined) {
    installed.knobFile = `${installed.program}.knobs.json`;
    installed.requestLog = join(dataDir, `${engineId}-requests.jsonl`);
    installed.setKnobs(knobs);
  }

  const modelOffer = offer(modelId, 'model', {
    compatible_engines: [engineId],
    capabilities,
    context,
    distribution,
    model_info: modelInfo,
    weights: 'weights/model.gguf',
  });
  modelOffer.artifacts.push(
    weights !== undefined
      ? place(modelDir, modelOffer.weights, FILE_MODE, { source: weights })
      : place(modelDir, modelOffer.weights, FILE_MODE, { content: `GGUF stand-in weights of ${modelId}\n` }),
  );
  if (projector) {
    modelOffer.projector = 'projector/mmproj.gguf';
    modelOffer.artifacts.push(place(modelDir, modelOffer.projector, FILE_MODE, { content: 'GGUF stand-in projector\n' }));
  }
  if (chatTemplate !== undefined) {
    modelOffer.chat_template = 'chat_template.jinja';
    modelOffer.artifacts.push(place(modelDir, modelOffer.chat_template, FILE_MODE, { content: chatTemplate }));
  }
  writeOffer(modelDir, modelOffer);
  installed.model = modelOffer;

  if (profile !== undefined) {
    const file = join(dataDir, 'profiles.json');
    const profiles = existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')) : {};
    profiles[modelId] = profile;
    replaceFile(file, JSON.stringify(profiles, null, 2));
  }
  return installed;
}
