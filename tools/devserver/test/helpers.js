'use strict';
const { createApp } = require('../src/app');
const WebSocket = require('ws');

async function start(options = {}) {
  const lines = [];
  const app = createApp({ log: (l) => lines.push(l), ...options });
  const port = await app.listen(0);
  const base = `http://127.0.0.1:${port}`;
  const call = async (method, path, body, token) => {
    const headers = {};
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    if (token) headers.Authorization = `Bearer ${token}`;
    const res = await fetch(`${base}/v1${path}`, {
      method,
      headers,
      body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
    });
    const text = await res.text();
    let json = null;
    try {
      json = JSON.parse(text);
    } catch {}
    return { status: res.status, json, text };
  };
  return { app, port, base, lines, call };
}

let counter = 0;
async function register(s, name = 'Alice') {
  counter += 1;
  const email = `${name.toLowerCase()}${counter}@example.test`;
  const password = `pw-${name}-secret`;
  const r = await s.call('POST', '/auth/register', { email, password, display_name: name });
  if (r.status !== 200) throw new Error(`register ${r.status} ${r.text}`);
  return { email, password, ...r.json };
}

// A signalling client that queues what it receives.
function connect(s, token) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${s.port}/v1/signal?token=${token}`);
    const inbox = [];
    const waiters = [];
    ws.on('message', (data) => {
      const msg = JSON.parse(data.toString());
      const w = waiters.shift();
      if (w) w(msg);
      else inbox.push(msg);
    });
    ws.on('unexpected-response', (req, res) => reject(new Error(`status ${res.statusCode}`)));
    ws.on('error', reject);
    ws.on('open', () =>
      resolve({
        ws,
        send: (msg) => ws.send(typeof msg === 'string' ? msg : JSON.stringify(msg)),
        next: () =>
          inbox.length
            ? Promise.resolve(inbox.shift())
            : new Promise((r, j) => {
                const t = setTimeout(() => j(new Error('no message within 2 s')), 2000);
                waiters.push((m) => {
                  clearTimeout(t);
                  r(m);
                });
              }),
        pending: () => inbox.length,
      }),
    );
  });
}

module.exports = { start, register, connect };
