'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const dgram = require('node:dgram');
const { spawn } = require('node:child_process');
const path = require('node:path');
const { bindingResponse, startStunResponder, MAGIC_COOKIE } = require('../src/stun');

const SERVER = path.join(__dirname, '..', 'server.js');

function request({ type = 0x0001, cookie = MAGIC_COOKIE, attributes = Buffer.alloc(0) } = {}) {
  const header = Buffer.alloc(20);
  header.writeUInt16BE(type, 0);
  header.writeUInt16BE(attributes.length, 2);
  header.writeUInt32BE(cookie >>> 0, 4);
  Buffer.from('0123456789ab').copy(header, 8);
  return Buffer.concat([header, attributes]);
}

// The address XOR-MAPPED-ADDRESS carries, decoded as RFC 5389 says.
function mapped(reply) {
  assert.equal(reply.readUInt16BE(0), 0x0101);
  assert.equal(reply.readUInt16BE(2), reply.length - 20);
  assert.equal(reply.readUInt16BE(20), 0x0020);
  const port = reply.readUInt16BE(26) ^ (MAGIC_COOKIE >>> 16);
  const n = (reply.readUInt32BE(28) ^ MAGIC_COOKIE) >>> 0;
  return { address: [n >>> 24, (n >>> 16) & 255, (n >>> 8) & 255, n & 255].join('.'), port };
}

test('a binding request is answered with the sender as seen, the rest is dropped', () => {
  const from = { address: '192.0.2.7', port: 54321 };
  const reply = bindingResponse(request(), from);
  assert.deepEqual(mapped(reply), from);
  assert.deepEqual(reply.subarray(8, 20), Buffer.from('0123456789ab'), 'transaction id');
  // An attribute the responder does not know (SOFTWARE) does not stop the answer.
  const software = Buffer.from([0x80, 0x22, 0, 4, 0x6b, 0x74, 0x6b, 0x74]);
  assert.ok(bindingResponse(request({ attributes: software }), from));

  const truncated = request({ attributes: software }).subarray(0, 24);
  const topBits = request();
  topBits[0] |= 0x40;
  const cases = [
    ['shorter than a header', request().subarray(0, 19)],
    ['a success response, not a request', request({ type: 0x0101 })],
    ['an Allocate request', request({ type: 0x0003 })],
    ['no magic cookie (RFC 3489)', request({ cookie: 0 })],
    ['length field beyond the datagram', truncated],
    ['channel data or RTP (top bits set)', topBits],
  ];
  for (const [what, bytes] of cases) assert.equal(bindingResponse(bytes, from), null, what);
});

function exchange(port, bytes) {
  return new Promise((resolve, reject) => {
    const client = dgram.createSocket('udp4');
    client.on('error', reject);
    client.on('message', (msg) => {
      const local = client.address();
      client.close();
      resolve({ msg, local });
    });
    client.bind(0, '127.0.0.1', () => client.send(bytes, port, '127.0.0.1'));
  });
}

test('the responder answers over loopback with the client socket address', async (t) => {
  const stun = await startStunResponder(0);
  t.after(() => stun.close());
  const { msg, local } = await exchange(stun.port, request());
  assert.deepEqual(mapped(msg), { address: '127.0.0.1', port: local.port });
});

// Lines of server.js's output until `count` have come, with the child.
function startServer(args, count) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [SERVER, ...args], { stdio: ['pipe', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const lines = out.split('\n');
      if (lines.length > count) resolve({ child, lines: lines.slice(0, count) });
    });
    child.on('exit', (code) => reject(new Error(`server exited with ${code}`)));
  });
}

async function iceOf(base) {
  const email = `stun${process.pid}@example.test`;
  const reg = await fetch(`${base}/v1/auth/register`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ email, password: 'stun-secret-pw', display_name: 'Stun' }),
  }).then((r) => r.json());
  return fetch(`${base}/v1/ice`, {
    headers: { Authorization: `Bearer ${reg.access_token}` },
  }).then((r) => r.json());
}

test('the server hands out its own responder unless given STUN servers', async (t) => {
  const own = await startServer(['--test-hooks'], 3);
  t.after(() => own.child.stdin.end());
  const base = own.lines[0].replace('devserver listening on ', '');
  const match = /^devserver stun on (127\.0\.0\.1):(\d+)$/.exec(own.lines[1]);
  assert.ok(match, own.lines[1]);
  const ice = await iceOf(base);
  assert.deepEqual(ice.stun, [`127.0.0.1:${match[2]}`]);
  const { msg, local } = await exchange(Number(match[2]), request());
  assert.equal(mapped(msg).port, local.port);

  const given = await startServer(['--test-hooks', '--stun', '127.0.0.1:3478'], 2);
  t.after(() => given.child.stdin.end());
  assert.equal(given.lines[1], 'devserver test hooks are on');
  const iceGiven = await iceOf(given.lines[0].replace('devserver listening on ', ''));
  assert.deepEqual(iceGiven.stun, ['127.0.0.1:3478']);
});
