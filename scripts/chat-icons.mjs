#!/usr/bin/env node
// Draws the chat page's two icons, chat/public/icon.png (the application: a speech bubble)
// and chat/public/server-icon.png (the server: three rack units), as 256-pixel PNG files.
// Run it again after changing a design and commit what it writes; the build only copies them.
//   node scripts/chat-icons.mjs [output folder]
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { deflateSync } from 'node:zlib';

const size = 256;
const samples = 4; // per axis, for smooth edges

const hex = (text) => [1, 3, 5].map((at) => parseInt(text.slice(at, at + 2), 16));
const mix = (a, b, f) => a.map((v, i) => v + (b[i] - v) * f);

// Signed distance to a rounded rectangle; negative inside.
function roundedBox(x, y, left, top, right, bottom, radius) {
  const qx = Math.abs(x - (left + right) / 2) - (right - left) / 2 + radius;
  const qy = Math.abs(y - (top + bottom) / 2) - (bottom - top) / 2 + radius;
  return Math.hypot(Math.max(qx, 0), Math.max(qy, 0)) + Math.min(Math.max(qx, qy), 0) - radius;
}
const circle = (x, y, cx, cy, r) => Math.hypot(x - cx, y - cy) - r;
// Inside the triangle a, b, c (any winding).
function inTriangle(x, y, [ax, ay], [bx, by], [cx, cy]) {
  const side = (px, py, qx, qy) => (x - qx) * (py - qy) - (px - qx) * (y - qy);
  const d1 = side(ax, ay, bx, by);
  const d2 = side(bx, by, cx, cy);
  const d3 = side(cx, cy, ax, ay);
  return !((d1 < 0 || d2 < 0 || d3 < 0) && (d1 > 0 || d2 > 0 || d3 > 0));
}

// A design maps a point to its colour [r, g, b] or null (transparent), top layer first.
const tile = (x, y) => roundedBox(x, y, 8, 8, 248, 248, 56) <= 0;

function application(x, y) {
  if (!tile(x, y)) return null;
  const white = hex('#ffffff');
  const accent = hex('#2168c8');
  const inBubble = roundedBox(x, y, 52, 60, 204, 172, 36) <= 0 || inTriangle(x, y, [76, 160], [120, 168], [64, 206]);
  if (inBubble) {
    for (const cx of [92, 128, 164]) if (circle(x, y, cx, 116, 13) <= 0) return accent;
    return white;
  }
  return mix(hex('#3b86e8'), hex('#1a4f9c'), y / size);
}

function server(x, y) {
  if (!tile(x, y)) return null;
  for (const top of [58, 108, 158]) {
    if (roundedBox(x, y, 52, top, 204, top + 40, 10) > 0) continue;
    if (circle(x, y, 180, top + 20, 7) <= 0) return hex('#35b56a');
    if (roundedBox(x, y, 72, top + 17, 136, top + 23, 3) <= 0) return hex('#8a90a0');
    return hex('#e9eaf0');
  }
  return mix(hex('#4a5263'), hex('#262b35'), y / size);
}

function pixels(design) {
  const rows = Buffer.alloc(size * (1 + size * 4));
  for (let y = 0; y < size; y++) {
    const row = y * (1 + size * 4);
    rows[row] = 0; // no filter
    for (let x = 0; x < size; x++) {
      const sum = [0, 0, 0, 0];
      for (let sy = 0; sy < samples; sy++) {
        for (let sx = 0; sx < samples; sx++) {
          const colour = design(x + (sx + 0.5) / samples, y + (sy + 0.5) / samples);
          if (!colour) continue;
          for (let i = 0; i < 3; i++) sum[i] += colour[i];
          sum[3] += 1;
        }
      }
      const at = row + 1 + x * 4;
      const alpha = sum[3] / (samples * samples);
      for (let i = 0; i < 3; i++) rows[at + i] = sum[3] ? Math.round(sum[i] / sum[3]) : 0;
      rows[at + 3] = Math.round(alpha * 255);
    }
  }
  return rows;
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'latin1');
  const tail = Buffer.alloc(4);
  tail.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, tail]);
}
function png(design) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header[8] = 8; // bits per channel
  header[9] = 6; // RGBA
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(pixels(design), { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

const folder = process.argv[2] ?? new URL('../chat/public/', import.meta.url).pathname;
writeFileSync(join(folder, 'icon.png'), png(application));
writeFileSync(join(folder, 'server-icon.png'), png(server));
