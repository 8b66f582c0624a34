'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const { spawn } = require('node:child_process');
const path = require('node:path');

const SERVER = path.join(__dirname, '..', 'server.js');

// The server runs as a child so that a fault that would kill it shows as an exit, not as a
// failure of the test runner itself.
function startServer() {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [SERVER, '--test-hooks'], {
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = /:(\d+)\n/.exec(out);
      if (m) resolve({ child, port: Number(m[1]) });
    });
    child.on('exit', (code) => reject(new Error(`server exited with ${code}`)));
  });
}

// Sends raw request bytes and resolves with the status line of the answer.
function rawRequest(port, text) {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1', () => s.write(text));
    let got = '';
    s.on('data', (d) => {
      got += d;
      if (got.includes('\r\n')) {
        resolve(got.split('\r\n')[0]);
        s.destroy();
      }
    });
    s.on('error', reject);
    s.on('close', () => resolve(got.split('\r\n')[0]));
  });
}

test('a malformed request target is answered 400 and the server keeps serving', async (t) => {
  const { child, port } = await startServer();
  let exited = null;
  child.on('exit', (code) => (exited = code));
  t.after(() => child.kill('SIGTERM'));
  const upgrade = 'Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n' +
    'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n';
  // Each target is accepted by the HTTP parser but is no URL: a port that is not a number, an
  // unclosed IPv6 literal.
  for (const target of ['//x:abc', '//[::', 'http://[']) {
    for (const extra of ['', upgrade]) {
      const line = await rawRequest(port,
        `GET ${target} HTTP/1.1\r\nHost: 127.0.0.1\r\n${extra || 'Connection: close\r\n'}\r\n`);
      assert.match(line, /^HTTP\/1\.1 400 /, `${target} ${extra ? 'upgrade' : 'http'}`);
    }
  }
  const health = await fetch(`http://127.0.0.1:${port}/v1/health`);
  assert.equal(health.status, 200);
  assert.equal(exited, null);
});

test('an absurd Content-Length is answered 413 or 400, never 500', { timeout: 30_000 }, async (t) => {
  const { child, port } = await startServer();
  t.after(() => child.kill('SIGTERM'));
  const cases = [
    ['99999999999999999999', /^HTTP\/1\.1 (400|413) /],
    ['18446744073709551615', /^HTTP\/1\.1 (400|413) /],
    ['1000000000000', /^HTTP\/1\.1 413 /],
    ['-1', /^HTTP\/1\.1 400 /],
    ['12abc', /^HTTP\/1\.1 400 /],
  ];
  for (const [length, expected] of cases) {
    const line = await rawRequest(port,
      `POST /v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n` +
      `Content-Length: ${length}\r\n\r\n{}`);
    assert.match(line, expected, length);
  }
  const health = await fetch(`http://127.0.0.1:${port}/v1/health`);
  assert.equal(health.status, 200);
});
