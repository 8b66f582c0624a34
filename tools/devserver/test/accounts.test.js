'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { start, register } = require('./helpers');

test('account endpoints', async (t) => {
  const s = await start({ testHooks: true });
  t.after(() => s.app.close());

  await t.test('register gives strict snake_case records and URL-safe tokens', async () => {
    const a = await register(s);
    assert.deepEqual(Object.keys(a.user), ['id', 'email', 'display_name']);
    assert.equal(typeof a.expires_in, 'number');
    assert.match(a.access_token, /^[A-Za-z0-9_-]+$/);
    assert.match(a.refresh_token, /^[A-Za-z0-9_-]+$/);
    const again = await s.call('POST', '/auth/register', {
      email: a.email, password: 'another-password', display_name: 'X' });
    assert.deepEqual([again.status, again.json.code], [409, 'email_taken']);
  });

  await t.test('login, me, wrong password, bad bodies', async () => {
    const a = await register(s, 'Bob');
    const ok = await s.call('POST', '/auth/login', { email: a.email, password: a.password });
    assert.equal(ok.status, 200);
    const me = await s.call('GET', '/me', undefined, ok.json.access_token);
    assert.deepEqual(me.json, a.user);
    const cases = [
      [{ email: a.email, password: 'nope-nope' }, 401, 'invalid_credentials'],
      [{ email: a.email, password: 12345678 }, 400, 'invalid_request'],
      ['not json', 400, 'invalid_request'],
      [[a.email, a.password], 400, 'invalid_request'],
    ];
    for (const [body, status, code] of cases) {
      const r = await s.call('POST', '/auth/login', body);
      assert.deepEqual([r.status, r.json.code], [status, code], JSON.stringify(body));
      assert.equal(typeof r.json.message, 'string');
    }
    const big = await s.call('POST', '/auth/login', JSON.stringify({ email: 'x'.repeat(70000) }));
    assert.equal(big.status, 413);
  });

  await t.test('authorised endpoints refuse a missing or unknown token', async () => {
    for (const [method, path] of [['GET', '/me'], ['GET', '/ice'], ['POST', '/sessions'],
      ['POST', '/account/email'], ['POST', '/account/password'], ['POST', '/account/delete']]) {
      for (const token of [undefined, 'bogus']) {
        const r = await s.call(method, path, method === 'POST' ? {} : undefined, token);
        assert.deepEqual([r.status, r.json.code], [401, 'unauthorized'], `${method} ${path}`);
      }
    }
  });

  await t.test('sessions give codes of the form ABC-123; health answers', async () => {
    const a = await register(s);
    const r = await s.call('POST', '/sessions', undefined, a.access_token);
    assert.match(r.json.code, /^[A-Z]{3}-[0-9]{3}$/);
    const h = await s.call('GET', '/health');
    assert.equal(h.status, 200);
  });

  await t.test('email, password and delete', async () => {
    const a = await register(s, 'Carol');
    const tok = a.access_token;
    const wrong = await s.call('POST', '/account/email', { password: 'wrong', new_email: 'c@x.test' }, tok);
    assert.deepEqual([wrong.status, wrong.json.code], [403, 'invalid_password']);
    const mail = await s.call('POST', '/account/email', { password: a.password, new_email: 'carol@new.test' }, tok);
    assert.deepEqual(mail.json, { ...a.user, email: 'carol@new.test' });
    const pw = await s.call('POST', '/account/password',
      { current_password: a.password, new_password: 'new-password-1' }, tok);
    assert.equal(pw.status, 204);
    const login = await s.call('POST', '/auth/login', { email: 'carol@new.test', password: 'new-password-1' });
    assert.equal(login.status, 200);
    const del = await s.call('POST', '/account/delete', { password: 'new-password-1' }, tok);
    assert.equal(del.status, 204);
    const after = await s.call('POST', '/auth/login', { email: 'carol@new.test', password: 'new-password-1' });
    assert.equal(after.status, 401);
    const meAfter = await s.call('GET', '/me', undefined, login.json.access_token);
    assert.equal(meAfter.status, 401);
  });

  await t.test('forgot and reset password, with the token from the test hook', async () => {
    const a = await register(s, 'Dan');
    const unknown = await s.call('POST', '/auth/password/forgot', { email: 'nobody@x.test' });
    assert.equal(unknown.status, 204);
    const f = await s.call('POST', '/auth/password/forgot', { email: a.email });
    assert.equal(f.status, 204);
    const { token } = (await s.call('GET', '/test/reset-token')).json;
    const bad = await s.call('POST', '/auth/password/reset', { token: 'nope', password: 'whatever-123' });
    assert.deepEqual([bad.status, bad.json.code], [400, 'invalid_reset_token']);
    const short = await s.call('POST', '/auth/password/reset', { token, password: 'short' });
    assert.deepEqual([short.status, short.json.code], [400, 'weak_password']);
    const ok = await s.call('POST', '/auth/password/reset', { token, password: 'reset-password-1' });
    assert.equal(ok.status, 204);
    const reused = await s.call('POST', '/auth/password/reset', { token, password: 'reset-password-2' });
    assert.deepEqual([reused.status, reused.json.code], [400, 'invalid_reset_token']);
    const old = await s.call('POST', '/auth/refresh', { refresh_token: a.refresh_token });
    assert.equal(old.status, 401, 'a reset ends the sessions of the account');
    const login = await s.call('POST', '/auth/login', { email: a.email, password: 'reset-password-1' });
    assert.equal(login.status, 200);
  });

  await t.test('logout ends the refresh token', async () => {
    const a = await register(s);
    const out = await s.call('POST', '/auth/logout', { refresh_token: a.refresh_token }, a.access_token);
    assert.equal(out.status, 204);
    const r = await s.call('POST', '/auth/refresh', { refresh_token: a.refresh_token });
    assert.deepEqual([r.status, r.json.code], [401, 'invalid_token']);
    const me = await s.call('GET', '/me', undefined, a.access_token);
    assert.equal(me.status, 401);
  });

  await t.test('unknown paths and methods', async () => {
    assert.equal((await s.call('GET', '/nothing')).status, 404);
    assert.equal((await s.call('GET', '/auth/login')).status, 404);
  });
});

test('refresh tokens rotate with a short grace for a racing reuse', async (t) => {
  let now = 1_000_000;
  const s = await start({ refreshGraceMs: 150, now: () => now });
  t.after(() => s.app.close());
  const a = await register(s);
  const first = await s.call('POST', '/auth/refresh', { refresh_token: a.refresh_token });
  assert.equal(first.status, 200);
  assert.notEqual(first.json.refresh_token, a.refresh_token);
  assert.notEqual(first.json.access_token, a.access_token);
  now += 150;
  const racing = await s.call('POST', '/auth/refresh', { refresh_token: a.refresh_token });
  assert.equal(racing.status, 200, 'within the grace the rotated token still works');
  now += 1;
  const late = await s.call('POST', '/auth/refresh', { refresh_token: a.refresh_token });
  assert.deepEqual([late.status, late.json.code], [401, 'invalid_token']);
  const successor = await s.call('POST', '/auth/refresh', { refresh_token: first.json.refresh_token });
  assert.equal(successor.status, 401, 'a reuse after the grace ends the whole family');
});

test('a reset link expires after an hour with the code the interface expects', async (t) => {
  let now = 1_000_000;
  const s = await start({ testHooks: true, now: () => now });
  t.after(() => s.app.close());
  const a = await register(s);
  await s.call('POST', '/auth/password/forgot', { email: a.email });
  const { token } = (await s.call('GET', '/test/reset-token')).json;
  now += 3600 * 1000;
  const late = await s.call('POST', '/auth/password/reset', { token, password: 'too-late-123' });
  assert.deepEqual([late.status, late.json.code], [400, 'invalid_reset_token']);
});

test('access tokens expire after their lifetime', async (t) => {
  let now = 1_000_000;
  const s = await start({ accessTtl: 60, now: () => now });
  t.after(() => s.app.close());
  const a = await register(s);
  assert.equal(a.expires_in, 60);
  now += 59_999;
  assert.equal((await s.call('GET', '/me', undefined, a.access_token)).status, 200);
  now += 1;
  assert.equal((await s.call('GET', '/me', undefined, a.access_token)).status, 401);
});

test('ice gives STUN and coturn REST credentials', async (t) => {
  const secret = 'test-secret';
  const s = await start({ stun: ['stun:127.0.0.1:3478'],
    turn: { secret, urls: ['turn:127.0.0.1:3478?transport=udp'], server: '127.0.0.1:3478', ttl: 600 } });
  t.after(() => s.app.close());
  const a = await register(s);
  const r = await s.call('GET', '/ice', undefined, a.access_token);
  assert.deepEqual(r.json.stun, ['stun:127.0.0.1:3478']);
  const turn = r.json.turn;
  const [expiry, user] = turn.username.split(':');
  assert.equal(user, a.user.id);
  assert.ok(Math.abs(Number(expiry) - (Date.now() / 1000 + 600)) < 5);
  assert.equal(turn.credential,
    crypto.createHmac('sha1', secret).update(turn.username).digest('base64'));
  assert.equal(turn.ttl, 600);
  assert.deepEqual(turn.urls, ['turn:127.0.0.1:3478?transport=udp']);
  const plain = await start();
  t.after(() => plain.app.close());
  const b = await register(plain);
  assert.deepEqual((await plain.call('GET', '/ice', undefined, b.access_token)).json, { stun: [], turn: null });
});

test('test hooks: off by default, faults when on', async (t) => {
  const off = await start();
  t.after(() => off.app.close());
  assert.equal((await off.call('POST', '/test/fault', { path: '/health', status: 500 })).status, 404);
  assert.equal((await off.call('GET', '/test/requests')).status, 404);

  const s = await start({ testHooks: true });
  t.after(() => s.app.close());
  await s.call('POST', '/test/fault', { path: '/health', status: 503, body: 'down', count: 2 });
  assert.deepEqual([(await s.call('GET', '/health')).status, (await s.call('GET', '/health')).text],
    [503, 'down']);
  assert.equal((await s.call('GET', '/health')).status, 200);
  const started = Date.now();
  await s.call('POST', '/test/fault', { path: '/health', delay_ms: 200 });
  assert.equal((await s.call('GET', '/health')).status, 200);
  assert.ok(Date.now() - started >= 190);
  await s.call('POST', '/test/fault', { path: '/health', close: true });
  await assert.rejects(s.call('GET', '/health'));
  const log = (await s.call('GET', '/test/requests')).json;
  assert.deepEqual(log.at(-1), { method: 'GET', path: '/health', authorized: false,
    user_agent: 'node', content_type: null });
});

test('fixture security: loopback only, hashed passwords, no secrets in the log', async (t) => {
  const s = await start({ testHooks: true });
  t.after(() => s.app.close());
  assert.equal(s.app.server.address().address, '127.0.0.1');
  const a = await register(s, 'Eve');
  const stored = s.app.accounts.findByEmail(a.email);
  assert.ok(!JSON.stringify(stored).includes(a.password));
  assert.ok(Buffer.isBuffer(stored.hash) && stored.hash.length === 32);
  await s.call('POST', '/auth/login', { email: a.email, password: a.password });
  await s.call('GET', '/me', undefined, a.access_token);
  await s.call('POST', '/auth/refresh', { refresh_token: a.refresh_token });
  await s.call('POST', '/auth/password/forgot', { email: a.email });
  const { token } = (await s.call('GET', '/test/reset-token')).json;
  const WebSocket = require('ws');
  await new Promise((resolve) => {
    const ws = new WebSocket(`ws://127.0.0.1:${s.port}/v1/signal?token=${a.access_token}`);
    ws.on('open', () => { ws.close(); resolve(); });
  });
  const text = s.lines.join('\n');
  assert.ok(s.lines.length > 5);
  for (const secret of [a.password, a.access_token, a.refresh_token, token]) {
    assert.ok(!text.includes(secret), 'a secret reached the log');
  }
});
