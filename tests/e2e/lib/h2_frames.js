// Raw HTTP/2 frames over a plain socket, for what a client library will not send: floods,
// cut prefaces, headers split across many CONTINUATION frames. Header blocks use HPACK
// literals without indexing, which every decoder takes.
import { connect } from 'node:net';

export const preface = Buffer.from('PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n');

export const type = { data: 0, headers: 1, rst: 3, settings: 4, ping: 6, goaway: 7, window: 8, continuation: 9 };
export const flag = { endStream: 1, ack: 1, endHeaders: 4 };
export const code = { noError: 0, protocol: 1, refused: 7, cancel: 8, calm: 11 };

export function frame(kind, flags, stream, payload = Buffer.alloc(0)) {
  const head = Buffer.alloc(9);
  head.writeUIntBE(payload.length, 0, 3);
  head[3] = kind;
  head[4] = flags;
  head.writeUInt32BE(stream & 0x7fffffff, 5);
  return Buffer.concat([head, payload]);
}

function hpackLength(n, prefixBits, first) {
  const max = (1 << prefixBits) - 1;
  if (n < max) return Buffer.from([first | n]);
  const out = [first | max];
  n -= max;
  while (n >= 128) {
    out.push((n % 128) + 128);
    n = Math.floor(n / 128);
  }
  out.push(n);
  return Buffer.from(out);
}

// A header block of [name, value] pairs, each a literal without indexing.
export function headerBlock(fields) {
  const parts = [];
  for (const [name, value] of fields) {
    const n = Buffer.from(name);
    const v = Buffer.from(value);
    parts.push(Buffer.from([0]), hpackLength(n.length, 7, 0), n, hpackLength(v.length, 7, 0), v);
  }
  return Buffer.concat(parts);
}

export function request(stream, port, { method = 'GET', path = '/health', extra = [], end = true } = {}) {
  const block = headerBlock([
    [':method', method], [':scheme', 'http'], [':path', path], [':authority', `127.0.0.1:${port}`], ...extra,
  ]);
  return frame(type.headers, flag.endHeaders | (end ? flag.endStream : 0), stream, block);
}

export const settings = (entries = []) => {
  const payload = Buffer.alloc(6 * entries.length);
  entries.forEach(([id, value], i) => {
    payload.writeUInt16BE(id, 6 * i);
    payload.writeUInt32BE(value, 6 * i + 2);
  });
  return frame(type.settings, 0, 0, payload);
};
export const settingsAck = () => frame(type.settings, flag.ack, 0);
export const ping = () => frame(type.ping, 0, 0, Buffer.alloc(8));
export const rst = (stream, errorCode = code.cancel) => {
  const payload = Buffer.alloc(4);
  payload.writeUInt32BE(errorCode);
  return frame(type.rst, 0, stream, payload);
};

// The frames in `bytes` (after the server's side, which has no preface): { type, flags,
// stream, payload }; an unfinished last frame is left out.
export function parseFrames(bytes) {
  const frames = [];
  let at = 0;
  while (at + 9 <= bytes.length) {
    const length = bytes.readUIntBE(at, 3);
    if (at + 9 + length > bytes.length) break;
    frames.push({
      type: bytes[at + 3],
      flags: bytes[at + 4],
      stream: bytes.readUInt32BE(at + 5) & 0x7fffffff,
      payload: bytes.subarray(at + 9, at + 9 + length),
    });
    at += 9 + length;
  }
  return frames;
}

// The error code of the server's GOAWAY, if it sent one.
export function goawayCode(bytes) {
  const away = parseFrames(bytes).find((f) => f.type === type.goaway);
  return away ? away.payload.readUInt32BE(4) : undefined;
}

// A raw connection: `received` collects the server's bytes, `closed` resolves when it ends
// the connection, `write` ignores a socket the server already closed.
export function openH2(port) {
  return new Promise((resolve, reject) => {
    const socket = connect({ port, host: '127.0.0.1' });
    const conn = { socket, received: Buffer.alloc(0), ended: false };
    conn.closed = new Promise((done) => socket.on('close', () => ((conn.ended = true), done())));
    conn.write = (bytes) => new Promise((done) => {
      if (socket.destroyed) return done(false);
      socket.write(bytes, (error) => done(!error));
    });
    socket.on('data', (d) => (conn.received = Buffer.concat([conn.received, d])));
    socket.on('error', () => {});
    socket.once('connect', () => resolve(conn));
    socket.once('error', reject);
  });
}
