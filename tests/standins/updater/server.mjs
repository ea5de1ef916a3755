#!/usr/bin/env node
// The stand-in updater: listens on a control socket and speaks the updater's framed messages
// (a 4-byte big-endian length, then 1 to 32768 bytes of JSON, one request and one reply per
// connection), written here from the message formats alone so that a drift in the shared
// contract code shows. It keeps one scripted transaction and a request log; a plain-HTTP
// control server on 127.0.0.1 lets a test set the script, refusals and faults.
//
//   server.mjs --socket PATH [--control 0]
//
// Prints "UPDATER_READY control=<port>" once both listen.
//
// The transaction: `stage` makes one (phase `stagePhase`, "downloading" by default, total
// `total`) unless one is open (UPDATE_IN_PROGRESS) or the version is not newer than
// `previousVersion`, the installed one (UPDATE_DOWNGRADE_REFUSED); each `status` poll moves "downloading" to "ready" once `readyAfterPolls` polls
// have seen it, and, after `apply`, takes the next phase of `afterApply` unless `hold` is set.
// `cancel` is accepted in "downloading" and "ready" only, `apply` in "ready" only.
//
// Control routes: GET /state; POST /state {config?: {...}, transaction?: object or null}
// (config members merge); POST /phase {phase, error?}; GET /log (one entry per connection:
// {command, request, bytes, closed}); DELETE /log.
// Config: stagePhase, total, previousVersion, readyAfterPolls, afterApply (phases), hold,
// refusals {command: code} (answered as that error), faults {command: fault} where a fault
// is "short" (declares 100 bytes, sends 60, closes), "zero" (declares 0), "huge" (declares
// 32769), "protocol1" (a reply with protocol 1), "silent" (never answers), "text" (free text
// as error), "both" (an error and the transaction), "drop" (closes without a reply).
import { randomUUID } from 'node:crypto';
import { createServer as createHttpServer } from 'node:http';
import { createServer } from 'node:net';
import { rmSync } from 'node:fs';
import { parseArgs } from 'node:util';

const { values: args } = parseArgs({
  options: { socket: { type: 'string' }, control: { type: 'string', default: '0' } },
});
if (args.socket === undefined) {
  process.stderr.write('server.mjs: --socket is required\n');
  process.exit(2);
}

const TERMINAL = new Set(['completed', 'recovered', 'cancelled', 'failed']);
let config = {
  stagePhase: 'downloading',
  total: 4096,
  previousVersion: '1.0.4',
  readyAfterPolls: 1,
  afterApply: ['applying', 'restarting', 'completed'],
  hold: false,
  refusals: {},
  faults: {},
};
let transaction = null;
let steps = [];
let downloadingPolls = 0;
let log = [];

const now = () => Math.floor(Date.now() / 1000);

// The sixteen members in their order.
function shaped(t) {
  return {
    id: t.id,
    previous_version: t.previous_version,
    version: t.version,
    channel: t.channel,
    phase: t.phase,
    error: t.error ?? null,
    bytes: t.bytes,
    total: t.total,
    created_at: t.created_at,
    updated_at: t.updated_at,
    health_timeout_seconds: t.health_timeout_seconds,
    install_started: t.install_started,
    rollback_attempted: t.rollback_attempted,
    rollback_installed: t.rollback_installed,
    rollback_restored: t.rollback_restored,
    worker_pid: t.worker_pid ?? null,
  };
}

function setPhase(phase, error = null) {
  transaction.phase = phase;
  transaction.error = error;
  transaction.updated_at = now();
  if (phase === 'ready') transaction.bytes = transaction.total;
}

const reply = (t, error = null) => ({ protocol: 2, transaction: t ? shaped(t) : null, error });

// Semantic-version order, enough for the versions the tests stage: the three numbers, then a
// version with a pre-release part below the same version without one; build metadata last.
function newer(version, than) {
  const split = (v) => {
    const [core, build = ''] = v.split('+');
    const [numbers, pre = ''] = core.split(/-(.*)/s);
    return { numbers: numbers.split('.').map(Number), pre, build };
  };
  const a = split(version);
  const b = split(than);
  for (let i = 0; i < 3; i += 1) if (a.numbers[i] !== b.numbers[i]) return a.numbers[i] > b.numbers[i];
  if (a.pre !== b.pre) return a.pre === '' || (b.pre !== '' && a.pre > b.pre);
  return a.build > b.build;
}

function handle(request) {
  if (request === null || typeof request !== 'object' || request.protocol !== 2) return reply(null, 'UPDATER_PROTOCOL_INVALID');
  const command = request.request ?? {};
  const word = command.command;
  if (config.refusals[word]) return reply(null, config.refusals[word]);
  switch (word) {
    case 'probe':
      return reply(transaction);
    case 'stage': {
      if (transaction && !TERMINAL.has(transaction.phase)) return reply(null, 'UPDATE_IN_PROGRESS');
      if (typeof command.version !== 'string' || !newer(command.version, config.previousVersion)) return reply(null, 'UPDATE_DOWNGRADE_REFUSED');
      const time = now();
      transaction = {
        id: randomUUID(),
        previous_version: config.previousVersion,
        version: command.version,
        channel: command.channel,
        phase: config.stagePhase,
        error: null,
        bytes: 0,
        total: config.total,
        created_at: time,
        updated_at: time,
        health_timeout_seconds: command.health_timeout_seconds,
        install_started: false,
        rollback_attempted: false,
        rollback_installed: false,
        rollback_restored: false,
        worker_pid: null,
      };
      steps = [];
      downloadingPolls = 0;
      return reply(transaction);
    }
    case 'status':
      if (transaction?.phase === 'downloading' && ++downloadingPolls >= config.readyAfterPolls) setPhase('ready');
      else if (transaction && steps.length > 0 && !config.hold) setPhase(steps.shift());
      return reply(transaction);
    case 'cancel':
      if (!transaction || command.id !== transaction.id) return reply(null, 'UPDATE_TRANSACTION_UNKNOWN');
      if (transaction.phase !== 'downloading' && transaction.phase !== 'ready') return reply(null, 'UPDATE_CANNOT_CANCEL');
      setPhase('cancelled');
      steps = [];
      return reply(transaction);
    case 'apply':
      if (!transaction || command.id !== transaction.id) return reply(null, 'UPDATE_TRANSACTION_UNKNOWN');
      if (transaction.phase !== 'ready') return reply(null, 'UPDATE_NOT_READY');
      setPhase('applying');
      transaction.worker_pid = 0;
      steps = config.afterApply.filter((phase) => phase !== 'applying');
      return reply(transaction);
    case 'reconcile_network':
      return reply(null);
    default:
      return reply(null, 'UPDATER_PROTOCOL_INVALID');
  }
}

function frame(body) {
  const bytes = Buffer.from(body);
  const head = Buffer.alloc(4);
  head.writeUInt32BE(bytes.length);
  return Buffer.concat([head, bytes]);
}

function answer(socket, word, value) {
  const fault = config.faults[word];
  switch (fault) {
    case 'silent':
      return;
    case 'drop':
      return socket.destroy();
    case 'short': {
      const head = Buffer.alloc(4);
      head.writeUInt32BE(100);
      return socket.end(Buffer.concat([head, Buffer.alloc(60, 0x20)]));
    }
    case 'zero':
      return socket.end(Buffer.alloc(4));
    case 'huge': {
      const head = Buffer.alloc(4);
      head.writeUInt32BE(32769);
      return socket.end(head);
    }
    case 'protocol1':
      return socket.end(frame(JSON.stringify({ ...value, protocol: 1 })));
    case 'text':
      return socket.end(frame(JSON.stringify({ protocol: 2, transaction: null, error: 'the updater could not do that' })));
    case 'both':
      return socket.end(frame(JSON.stringify({ protocol: 2, transaction: transaction && shaped(transaction), error: 'UPDATE_FAILED' })));
    default:
      return socket.end(frame(JSON.stringify(value)));
  }
}

rmSync(args.socket, { force: true });
const service = createServer((socket) => {
  const entry = { command: null, request: null, bytes: 0, closed: false };
  log.push(entry);
  socket.on('close', () => (entry.closed = true));
  let received = Buffer.alloc(0);
  let done = false;
  socket.on('error', () => {});
  socket.on('data', (chunk) => {
    if (done) return;
    entry.bytes += chunk.length;
    received = Buffer.concat([received, chunk]);
    if (received.length < 4) return;
    const length = received.readUInt32BE(0);
    if (length === 0 || length > 32768) {
      done = true;
      return socket.end(frame(JSON.stringify(reply(null, 'UPDATER_MESSAGE_TOO_LARGE'))));
    }
    if (received.length < 4 + length) return;
    done = true;
    let request = null;
    try {
      request = JSON.parse(received.subarray(4, 4 + length).toString('utf8'));
    } catch {
      return answer(socket, null, reply(null, 'UPDATER_PROTOCOL_INVALID'));
    }
    entry.request = request;
    entry.command = request?.request?.command ?? null;
    answer(socket, entry.command, handle(request));
  });
});

async function control(req, res) {
  const send = (status, value) => {
    const text = value === undefined ? '' : JSON.stringify(value);
    res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
    res.end(text);
  };
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  const body = chunks.length ? JSON.parse(Buffer.concat(chunks).toString('utf8')) : {};
  const route = `${req.method} ${req.url}`;
  if (route === 'GET /state') return send(200, { config, transaction: transaction && shaped(transaction), steps });
  if (route === 'POST /state') {
    if (body.config) config = { ...config, ...body.config };
    if ('transaction' in body) {
      transaction = body.transaction;
      steps = [];
    }
    return send(204);
  }
  if (route === 'POST /phase') {
    if (!transaction) return send(409, { error: 'no transaction' });
    setPhase(body.phase, body.error ?? null);
    if (body.phase === 'applying') steps = config.afterApply.filter((phase) => phase !== 'applying');
    return send(204);
  }
  if (route === 'GET /log') return send(200, log);
  if (route === 'DELETE /log') {
    log = [];
    return send(204);
  }
  return send(404, { error: 'no such route' });
}

const controller = createHttpServer((req, res) => {
  control(req, res).catch(() => res.destroy());
});

service.listen(args.socket, () => {
  controller.listen(Number(args.control), '127.0.0.1', () => {
    process.stdout.write(`UPDATER_READY control=${controller.address().port}\n`);
  });
});
for (const signal of ['SIGTERM', 'SIGINT']) {
  process.on(signal, () => {
    rmSync(args.socket, { force: true });
    process.exit(0);
  });
}
