'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { start, register, connect } = require('./helpers');
const { parseClientMessage } = require('../src/signal');

async function hostSession(s) {
  const host = await register(s, 'Host');
  const { code } = (await s.call('POST', '/sessions', undefined, host.access_token)).json;
  const ws = await connect(s, host.access_token);
  ws.send({ type: 'host', code });
  assert.deepEqual(await ws.next(), { type: 'hosting', code });
  return { host, code, ws };
}

test('relay between a host and two guests', async (t) => {
  const s = await start();
  t.after(() => s.app.close());
  const { host, code, ws: h } = await hostSession(s);
  const g1 = await register(s, 'Gina');
  const g2 = await register(s, 'Gus');
  const w1 = await connect(s, g1.access_token);
  const w2 = await connect(s, g2.access_token);

  w1.send({ type: 'join', code });
  const req1 = await h.next();
  assert.equal(req1.type, 'join_request');
  assert.deepEqual([req1.name, req1.user_id], ['Gina', g1.user.id]);
  assert.ok(Number.isSafeInteger(req1.guest) && req1.guest >= 0);
  assert.deepEqual(await w1.next(), { type: 'waiting', host_name: 'Host' });

  w2.send({ type: 'rejoin', code });
  const req2 = await h.next();
  assert.deepEqual([req2.type, req2.user_id], ['rejoin_request', g2.user.id]);
  assert.notEqual(req2.guest, req1.guest);
  assert.deepEqual(await w2.next(), { type: 'waiting', host_name: 'Host' });

  const sdp = 'v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\n';
  h.send({ type: 'offer', guest: req1.guest, sdp });
  assert.deepEqual(await w1.next(), { type: 'offer', sdp });
  w1.send({ type: 'answer', sdp: 'answer-sdp' });
  assert.deepEqual(await h.next(), { type: 'answer', guest: req1.guest, sdp: 'answer-sdp' });

  h.send({ type: 'reject', guest: req2.guest, reason: 'Complet' });
  assert.deepEqual(await w2.next(), { type: 'rejected', reason: 'Complet' });
  w2.send({ type: 'answer', sdp: 'late' });
  assert.equal((await w2.next()).code, 'bad_state', 'a rejected guest cannot answer');

  w1.send({ type: 'ping' });
  assert.deepEqual(await w1.next(), { type: 'pong' });
  w1.send({ type: 'leave' });
  assert.deepEqual(await h.next(), { type: 'guest_gone', guest: req1.guest });

  const w3 = await connect(s, g1.access_token);
  w3.send({ type: 'join', code });
  const req3 = await h.next();
  await w3.next();
  h.ws.close();
  assert.deepEqual(await w3.next(), { type: 'session_ended' });
  const w4 = await connect(s, g2.access_token);
  w4.send({ type: 'join', code });
  assert.equal((await w4.next()).code, 'unknown_session', 'the session ends with its host');
  assert.ok(req3.guest > req2.guest);
  void host;
});

test('refusals', async (t) => {
  const s = await start();
  t.after(() => s.app.close());
  await assert.rejects(connect(s, 'bogus'), /status 401/);
  await assert.rejects(connect(s, ''), /status 401/);

  const { code, ws: h } = await hostSession(s);
  const other = await register(s, 'Mallory');
  const m = await connect(s, other.access_token);
  const cases = [
    [{ type: 'host', code }, 'unknown_session'], // not the owner's session
    [{ type: 'join', code: 'ZZZ-999' }, 'unknown_session'],
    [{ type: 'offer', guest: 1, sdp: 'x' }, 'bad_state'], // not a host
    [{ type: 'answer', sdp: 'x' }, 'bad_state'], // not a guest
    [{ type: 'join', code: 7 }, 'bad_message'],
    [{ type: 'offer', guest: -1, sdp: 'x' }, 'bad_message'],
    [{ type: 'Join', code }, 'bad_message'],
    ['not json', 'bad_message'],
    ['[1,2]', 'bad_message'],
  ];
  for (const [msg, want] of cases) {
    m.send(msg);
    const r = await m.next();
    assert.deepEqual([r.type, r.code], ['error', want], JSON.stringify(msg));
    assert.equal(typeof r.message, 'string');
  }
  h.send({ type: 'offer', guest: 12345, sdp: 'x' });
  assert.equal((await h.next()).code, 'unknown_guest');
  h.send({ type: 'join', code });
  assert.equal((await h.next()).code, 'bad_state', 'a host cannot also be a guest');
  const h2 = await connect(s, (await s.call('POST', '/auth/login', {
    email: other.email, password: other.password })).json.access_token);
  h2.send({ type: 'join', code });
  await h.next();
  await h2.next();
  h2.send({ type: 'answer', sdp: 'y'.repeat(300 * 1024) }); // beyond the message limit
  await new Promise((resolve) => h2.ws.on('close', resolve));
  assert.equal((await h.next()).type, 'guest_gone');
});

test('client message checks', () => {
  assert.ok(parseClientMessage('{"type":"offer","guest":0,"sdp":""}').msg);
  for (const text of ['{"type":"offer","guest":1.5,"sdp":""}', '{"type":"offer","guest":"1","sdp":""}',
    '{"type":"reject","guest":1}', '{"type":"toString"}', '{"type":"__proto__"}', 'null']) {
    assert.ok(parseClientMessage(text).error, text);
  }
});

test('test hooks cut signalling connections and turn new ones away', async (t) => {
  const s = await start({ testHooks: true });
  t.after(() => s.app.close());
  const { code, ws: h } = await hostSession(s);
  const g = await register(s, 'Gina');
  const w = await connect(s, g.access_token);
  w.send({ type: 'join', code });
  const req = await h.next();
  await w.next();

  // Only the guest's connection goes: the host hears it gone and keeps its session.
  const closed = new Promise((resolve) => w.ws.on('close', resolve));
  const r = await s.call('POST', '/test/signal/drop', { role: 'guest' });
  assert.deepEqual([r.status, r.json], [200, { dropped: 1 }]);
  await closed;
  assert.deepEqual(await h.next(), { type: 'guest_gone', guest: req.guest });

  assert.equal((await s.call('POST', '/test/signal/refuse', { refuse: true })).status, 204);
  await assert.rejects(connect(s, g.access_token), /status 503/);
  assert.equal((await s.call('POST', '/test/signal/refuse', { refuse: false })).status, 204);
  const back = await connect(s, g.access_token);
  back.send({ type: 'rejoin', code });
  assert.equal((await h.next()).type, 'rejoin_request');

  // Bad hook requests are refused, and without the role every connection goes.
  assert.equal((await s.call('POST', '/test/signal/drop', { role: 'admin' })).status, 400);
  assert.equal((await s.call('POST', '/test/signal/refuse', { refuse: 'yes' })).status, 400);
  assert.equal((await s.call('POST', '/test/signal/drop', '')).json.dropped, 2);
});

test('signalling hooks do not exist without --test-hooks', async (t) => {
  const s = await start();
  t.after(() => s.app.close());
  assert.equal((await s.call('POST', '/test/signal/drop', {})).status, 404);
  assert.equal((await s.call('POST', '/test/signal/refuse', { refuse: true })).status, 404);
});
