// Raw HTTP/1.1 exchanges over a plain socket, for what a client library hides: exact framing,
// and clients that leave early, stall or trickle.
import { connect } from 'node:net';

// Opens a raw connection to 127.0.0.1 (from the loopback address `from` when given); resolves
// once connected. `received` collects what arrives and `closed` resolves when the server ends
// the connection.
export function openRaw(port, from) {
  return new Promise((resolve, reject) => {
    const socket = connect({ port, host: '127.0.0.1', ...(from ? { localAddress: from } : {}) });
    const conn = { socket, received: Buffer.alloc(0), ended: false };
    conn.closed = new Promise((done) => socket.on('close', () => ((conn.ended = true), done())));
    socket.on('data', (d) => (conn.received = Buffer.concat([conn.received, d])));
    socket.on('error', () => {});
    socket.once('connect', () => resolve(conn));
    socket.once('error', reject);
  });
}

// The raw bytes of a POST with a JSON body, until the server closes or `until(received)`
// holds (the socket is then destroyed: the client leaves).
export function rawPost(server, key, path, body, until = () => false) {
  return new Promise((resolve) => {
    const socket = connect(server.port, '127.0.0.1');
    const text = JSON.stringify(body);
    let received = '';
    socket.on('data', (d) => {
      received += d;
      if (until(received)) socket.destroy();
    });
    socket.on('error', () => {});
    socket.on('close', () => resolve(received));
    socket.write(
      `POST ${path} HTTP/1.1\r\nHost: 127.0.0.1:${server.port}\r\nAuthorization: Bearer ${key}\r\n` +
        `Content-Type: application/json\r\nContent-Length: ${Buffer.byteLength(text)}\r\nConnection: close\r\n\r\n${text}`,
    );
  });
}

// The body of a chunked answer, joined.
export function dechunk(raw) {
  const body = raw.slice(raw.indexOf('\r\n\r\n') + 4);
  let out = '';
  let at = 0;
  for (;;) {
    const line = body.indexOf('\r\n', at);
    if (line < 0) break;
    const size = parseInt(body.slice(at, line), 16);
    if (!size) break;
    out += body.slice(line + 2, line + 2 + size);
    at = line + 2 + size + 2;
  }
  return out;
}

// A streamed chat completion read raw; `received()` is what came so far, `closed` resolves at
// the end.
export function openChatStream(server, key, request) {
  const socket = connect(server.port, '127.0.0.1');
  const body = JSON.stringify({ ...request, stream: true });
  let received = '';
  socket.on('data', (d) => (received += d));
  socket.on('error', () => {});
  const closed = new Promise((resolve) => socket.on('close', resolve));
  socket.write(
    `POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:${server.port}\r\nAuthorization: Bearer ${key}\r\n` +
      `Content-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`,
  );
  return { received: () => received, closed };
}
