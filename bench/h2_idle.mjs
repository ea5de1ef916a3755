// Opens COUNT idle HTTP/2 connections to the server on 127.0.0.1:PORT (each answers one
// /health first), then prints the server's RSS (process PID) while they stay open. Not a test.
import { readFileSync } from 'node:fs';
import { connect } from 'node:http2';

const [port, count, pid] = process.argv.slice(2).map(Number);
const rss = () => readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/)[1];
const sessions = [];
for (let i = 0; i < count; i += 1) {
  const session = connect(`http://127.0.0.1:${port}`);
  session.on('error', () => {});
  await new Promise((resolve, reject) => {
    const stream = session.request({ ':path': '/health' });
    stream.on('data', () => {});
    stream.on('end', resolve);
    stream.on('error', reject);
  });
  sessions.push(session);
}
await new Promise((r) => setTimeout(r, 500));
const open = sessions.filter((s) => !s.closed && !s.destroyed).length;
console.log(`    ${open} idle connections: ${rss()} KiB`);
for (const session of sessions) session.destroy();
