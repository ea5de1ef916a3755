// A server run as a program of its own, for tests that place it in another network
// namespace: `node recording_server.js ADDRESS CERT KEY` listens for http and https on
// ADDRESS and for http on 127.0.0.1 (ports chosen by the system), prints
// {"http": port, "https": port, "loopback": port} and then one JSON line per request
// ({ listener, method, path, headers: [[name, value], ...] }). Every request is answered
// with a list of one model.
import { createServer } from 'node:http';
import { createServer as createTlsServer } from 'node:https';
import { readFileSync } from 'node:fs';

const [address, certFile, keyFile] = process.argv.slice(2);

const handler = (listener) => (request, response) => {
  request.resume();
  request.on('end', () => {
    const headers = [];
    for (let i = 0; i < request.rawHeaders.length; i += 2) headers.push([request.rawHeaders[i], request.rawHeaders[i + 1]]);
    process.stdout.write(`${JSON.stringify({ listener, method: request.method, path: request.url, headers })}\n`);
    response.writeHead(200, { 'content-type': 'application/json' });
    response.end(JSON.stringify({ object: 'list', data: [{ id: `${listener}-model`, object: 'model', created: 1, owned_by: 'local' }] }));
  });
};

const listen = (server, host) => new Promise((resolve) => server.listen(0, host, () => resolve(server.address().port)));
const ports = {
  http: await listen(createServer(handler('http')), address),
  https: await listen(createTlsServer({ cert: readFileSync(certFile), key: readFileSync(keyFile) }, handler('https')), address),
  loopback: await listen(createServer(handler('loopback')), '127.0.0.1'),
};
process.stdout.write(`${JSON.stringify(ports)}\n`);
