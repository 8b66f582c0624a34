'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const https = require('node:https');
const os = require('node:os');
const path = require('node:path');
const { parseArgs } = require('../server');

const SERVER = path.join(__dirname, '..', 'server.js');

test('command line checks', () => {
  assert.deepEqual(parseArgs([]).port, 0);
  assert.equal(parseArgs(['--port', '8080', '--test-hooks']).testHooks, true);
  for (const bad of [['--port', '70000'], ['--port', '-1'], ['--port'], ['--bogus'],
    ['--tls-cert', 'c'], ['--turn-url', 'turn:127.0.0.1'], ['--access-ttl', '1.5']]) {
    assert.throws(() => parseArgs(bad), undefined, bad.join(' '));
  }
});

// Starts server.js and resolves with its first line and the child.
function startServer(args) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [SERVER, ...args], { stdio: ['pipe', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const line = out.split('\n')[0];
      if (out.includes('\n')) resolve({ child, line });
    });
    child.on('exit', (code) => reject(new Error(`server exited with ${code}`)));
  });
}

test('TLS on loopback with the given certificate, port printed on start', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kt-devserver-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const cert = path.join(dir, 'cert.pem');
  const key = path.join(dir, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256',
    '-nodes', '-keyout', key, '-out', cert, '-days', '1', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1'], { stdio: 'ignore' });
  const { child, line } = await startServer(['--port', '0', '--tls-cert', cert, '--tls-key', key]);
  t.after(() => child.kill('SIGTERM'));
  const match = /^devserver listening on https:\/\/127\.0\.0\.1:(\d+)$/.exec(line);
  assert.ok(match, line);
  const status = await new Promise((resolve, reject) => {
    https.get({ host: '127.0.0.1', port: Number(match[1]), path: '/v1/health',
      ca: fs.readFileSync(cert) }, (res) => { res.resume(); resolve(res.statusCode); })
      .on('error', reject);
  });
  assert.equal(status, 200);
});

test('with test hooks the server stops when its input ends', async () => {
  const { child } = await startServer(['--test-hooks']);
  const exited = new Promise((resolve) => child.on('exit', resolve));
  child.stdin.end();
  assert.equal(await exited, 0);
});
