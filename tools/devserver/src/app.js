'use strict';
// The HTTP side: every account and session endpoint under "/v1", the signalling upgrade, and,
// only when switched on, the test hooks under "/v1/test/". Logs carry method, path and status,
// never a query string, a header or a body, so no token, password or credential reaches them.

const crypto = require('node:crypto');
const http = require('node:http');
const https = require('node:https');

const { Accounts } = require('./accounts');
const { SignalRelay } = require('./signal');

const MAX_BODY_BYTES = 64 * 1024;

class HttpError extends Error {
  constructor(status, code, message) {
    super(message);
    this.status = status;
    this.code = code;
  }
}

const invalidRequest = () => new HttpError(400, 'invalid_request', 'Requête invalide.');
const unauthorized = () => new HttpError(401, 'unauthorized', 'Session expirée, reconnectez-vous.');
const wrongPassword = () => new HttpError(403, 'invalid_password', 'Mot de passe incorrect.');

function readBody(req) {
  return new Promise((resolve, reject) => {
    // A body announced beyond the limit is refused before a byte of it is waited for: reading
    // and dropping a terabyte would hold the request for ever.
    const declared = req.headers['content-length'];
    if (declared !== undefined && !(Number(declared) <= MAX_BODY_BYTES)) {
      reject(new HttpError(413, 'too_large', 'Requête trop volumineuse.'));
      return;
    }
    const chunks = [];
    let size = 0;
    // Past the limit the rest is read and dropped, so that the client still gets its answer.
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size <= MAX_BODY_BYTES) chunks.push(chunk);
    });
    req.on('end', () => {
      if (size > MAX_BODY_BYTES) reject(new HttpError(413, 'too_large', 'Requête trop volumineuse.'));
      else resolve(Buffer.concat(chunks).toString('utf8'));
    });
    req.on('error', reject);
  });
}

function jsonObject(text) {
  let body;
  try {
    body = JSON.parse(text);
  } catch {
    throw invalidRequest();
  }
  if (body === null || typeof body !== 'object' || Array.isArray(body)) throw invalidRequest();
  return body;
}

// The body as an object whose listed keys are all strings.
function stringFields(text, keys) {
  const body = jsonObject(text);
  for (const key of keys) if (typeof body[key] !== 'string') throw invalidRequest();
  return body;
}

function sessionCode(taken) {
  for (;;) {
    const letters = Array.from(crypto.randomBytes(3), (b) => String.fromCharCode(65 + (b % 26)));
    const digits = String(crypto.randomInt(0, 1000)).padStart(3, '0');
    const code = `${letters.join('')}-${digits}`;
    if (!taken.has(code)) return code;
  }
}

// TURN REST credentials as coturn's use-auth-secret checks them.
function turnCredentials(turn, userId, nowSeconds) {
  const username = `${nowSeconds + turn.ttl}:${userId}`;
  const credential = crypto.createHmac('sha1', turn.secret).update(username).digest('base64');
  return { server: turn.server, username, credential, ttl: turn.ttl, urls: turn.urls };
}

function createApp(options = {}) {
  const log = options.log || ((line) => process.stdout.write(`${line}\n`));
  const accounts = new Accounts({
    accessTtl: options.accessTtl ?? 900,
    refreshGraceMs: options.refreshGraceMs ?? 10000,
    now: options.now, // tests hand in their own clock
  });
  const sessions = new Map();
  const relay = new SignalRelay({ accounts, sessions, log });
  const hooks = options.testHooks
    ? { faults: [], requests: [] }
    : null;

  function authenticate(req) {
    const header = req.headers.authorization || '';
    const match = /^Bearer (\S+)$/.exec(header);
    const user = match ? accounts.authenticate(match[1]) : null;
    if (!user) throw unauthorized();
    return { user, token: match[1] };
  }

  const routes = {
    'POST /auth/register': async (req, body) => {
      const b = stringFields(body, ['email', 'password', 'display_name']);
      if (!b.email.includes('@') || b.password.length < 8) {
        throw new HttpError(400, 'invalid_request', 'E-mail ou mot de passe invalide.');
      }
      const user = accounts.register(b.email, b.password, b.display_name);
      if (!user) throw new HttpError(409, 'email_taken', 'Cette adresse est déjà utilisée.');
      return [200, accounts.issue(user)];
    },
    'POST /auth/login': async (req, body) => {
      const b = stringFields(body, ['email', 'password']);
      const user = accounts.login(b.email, b.password);
      if (!user) {
        throw new HttpError(401, 'invalid_credentials', 'E-mail ou mot de passe incorrect.');
      }
      return [200, accounts.issue(user)];
    },
    'POST /auth/refresh': async (req, body) => {
      const b = stringFields(body, ['refresh_token']);
      const reply = accounts.rotate(b.refresh_token);
      if (!reply) throw new HttpError(401, 'invalid_token', 'Session expirée, reconnectez-vous.');
      return [200, reply];
    },
    'POST /auth/logout': async (req, body) => {
      const b = stringFields(body, ['refresh_token']);
      const match = /^Bearer (\S+)$/.exec(req.headers.authorization || '');
      accounts.logout(match ? match[1] : '', b.refresh_token);
      return [204, null];
    },
    'POST /auth/password/forgot': async (req, body) => {
      const b = stringFields(body, ['email']);
      const user = accounts.findByEmail(b.email);
      // The same answer whether the address is known or not; the token would go out by e-mail.
      if (user && hooks) hooks.resetToken = { email: user.email, token: accounts.createResetToken(user) };
      return [204, null];
    },
    'POST /auth/password/reset': async (req, body) => {
      const b = stringFields(body, ['token', 'password']);
      // The interface tells a dead link ("invalid_reset_token") from a refused session token
      // ("invalid_token"); a short password leaves the link usable for a second try.
      if (!accounts.resetTokenValid(b.token)) {
        throw new HttpError(400, 'invalid_reset_token', 'Lien invalide ou expiré. Demandez un nouveau lien.');
      }
      if (b.password.length < 8) {
        throw new HttpError(400, 'weak_password', 'Le mot de passe doit contenir au moins 8 caractères.');
      }
      accounts.resetPassword(b.token, b.password);
      return [204, null];
    },
    'POST /account/email': async (req, body) => {
      const { user } = authenticate(req);
      const b = stringFields(body, ['password', 'new_email']);
      if (!accounts.verifyPassword(user, b.password)) throw wrongPassword();
      if (!b.new_email.includes('@')) throw invalidRequest();
      if (!accounts.changeEmail(user, b.new_email)) {
        throw new HttpError(409, 'email_taken', 'Cette adresse est déjà utilisée.');
      }
      return [200, accounts.me(user)];
    },
    'POST /account/password': async (req, body) => {
      const { user } = authenticate(req);
      const b = stringFields(body, ['current_password', 'new_password']);
      if (!accounts.verifyPassword(user, b.current_password)) throw wrongPassword();
      if (b.new_password.length < 8) throw invalidRequest();
      accounts.changePassword(user, b.new_password);
      return [204, null];
    },
    'POST /account/delete': async (req, body) => {
      const { user } = authenticate(req);
      const b = stringFields(body, ['password']);
      if (!accounts.verifyPassword(user, b.password)) throw wrongPassword();
      for (const [code, s] of sessions) if (s.ownerId === user.id && !s.host) sessions.delete(code);
      accounts.remove(user);
      return [204, null];
    },
    'GET /me': async (req) => [200, accounts.me(authenticate(req).user)],
    'POST /sessions': async (req) => {
      const { user } = authenticate(req);
      const code = sessionCode(sessions);
      sessions.set(code, { ownerId: user.id, host: null, guests: new Map() });
      return [200, { code }];
    },
    'GET /ice': async (req) => {
      const { user } = authenticate(req);
      const turn = options.turn
        ? turnCredentials(options.turn, user.id, Math.floor(Date.now() / 1000))
        : null;
      return [200, { stun: options.stun || [], turn }];
    },
    'GET /health': async () => [200, { status: 'ok' }],
  };

  const testRoutes = {
    // Queues a fault for the next requests to a path: a status with a raw body, a delay, a
    // reply that never comes, a connection closed before the reply, or a body cut short.
    'POST /test/fault': async (req, body) => {
      let f;
      try {
        f = JSON.parse(body);
      } catch {
        throw invalidRequest();
      }
      if (!f || typeof f.path !== 'string') throw invalidRequest();
      hooks.faults.push({ count: 1, ...f });
      return [204, null];
    },
    'POST /test/clear': async () => {
      hooks.faults = [];
      hooks.requests = [];
      return [204, null];
    },
    'GET /test/requests': async () => [200, hooks.requests],
    'POST /test/expire-access': async () => {
      accounts.expireAccessTokens();
      return [204, null];
    },
    'GET /test/reset-token': async () => [200, hooks.resetToken || null],
    // Cuts signalling connections: {"role": "host"|"guest"} or every one without a role.
    'POST /test/signal/drop': async (req, body) => {
      const b = body ? jsonObject(body) : {};
      if (b.role !== undefined && b.role !== 'host' && b.role !== 'guest') throw invalidRequest();
      return [200, { dropped: relay.drop(b.role) }];
    },
    // {"refuse": true} turns new signalling connections away until {"refuse": false}.
    'POST /test/signal/refuse': async (req, body) => {
      const b = jsonObject(body);
      if (typeof b.refuse !== 'boolean') throw invalidRequest();
      relay.refusing = b.refuse;
      return [204, null];
    },
  };

  function takeFault(path) {
    const i = hooks.faults.findIndex((f) => f.path === path);
    if (i < 0) return null;
    const f = hooks.faults[i];
    if (--f.count <= 0) hooks.faults.splice(i, 1);
    return f;
  }

  function send(res, status, value) {
    if (value === null) {
      res.writeHead(status).end();
      return;
    }
    const text = JSON.stringify(value);
    const headers = {
      'Content-Type': 'application/json',
      'Content-Length': Buffer.byteLength(text),
    };
    // The body that was refused may still be on its way: the connection cannot serve another
    // request after it.
    if (status === 413) headers.Connection = 'close';
    res.writeHead(status, headers);
    res.end(text);
  }

  async function playFault(fault, res) {
    if (fault.delay_ms) await new Promise((r) => setTimeout(r, fault.delay_ms));
    if (fault.hang) return true;
    if (fault.close) {
      res.socket.destroy();
      return true;
    }
    if (fault.partial) {
      res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': 100000 });
      res.write('{"id":"');
      return true;
    }
    if (fault.status !== undefined) {
      res.writeHead(fault.status, { 'Content-Type': 'application/json' });
      // `pad` adds that many bytes to the body: a huge reply without a huge fault request.
      res.end((fault.body ?? '') + 'x'.repeat(Math.min(fault.pad ?? 0, 64 << 20)));
      return true;
    }
    return false; // a delay alone: the real handler answers afterwards
  }

  // A request target the HTTP parser accepts can still be no URL ("//x:abc"); such a request is
  // answered 400 instead of throwing outside the handler's error handling.
  function requestUrl(req) {
    try {
      return new URL(req.url, 'http://127.0.0.1');
    } catch {
      return null;
    }
  }

  async function handle(req, res) {
    const url = requestUrl(req);
    if (!url) {
      const e = invalidRequest();
      send(res, e.status, { code: e.code, message: e.message });
      log(`${req.method} (malformed target) 400`);
      return;
    }
    const path = url.pathname.startsWith('/v1/') ? url.pathname.slice(3) : null;
    const key = `${req.method} ${path}`;
    let status = 500;
    try {
      const body = await readBody(req);
      const testRoute = hooks && path && path.startsWith('/test/') ? testRoutes[key] : null;
      if (!testRoute && hooks && path) {
        hooks.requests.push({
          method: req.method,
          path,
          authorized: !!req.headers.authorization,
          user_agent: req.headers['user-agent'] ?? null,
          content_type: req.headers['content-type'] ?? null,
        });
        const fault = takeFault(path);
        if (fault && (await playFault(fault, res))) {
          status = fault.status ?? 'fault';
          return;
        }
      }
      const route = testRoute || (path && !path.startsWith('/test/') ? routes[key] : null);
      if (!route) throw new HttpError(404, 'not_found', 'Ressource introuvable.');
      const [code, value] = await route(req, body);
      status = code;
      send(res, code, value);
    } catch (e) {
      if (e instanceof HttpError) {
        status = e.status;
        send(res, e.status, { code: e.code, message: e.message });
      } else {
        status = 500;
        send(res, 500, { code: 'internal', message: 'Erreur interne.' });
        log(`internal error on ${req.method} ${url.pathname}: ${e && e.name}`);
      }
    } finally {
      log(`${req.method} ${url.pathname} ${status}`);
    }
  }

  const server = options.tls
    ? https.createServer({ cert: options.tls.cert, key: options.tls.key }, handle)
    : http.createServer(handle);
  const sockets = new Set();
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  server.on('upgrade', (req, socket, head) => {
    const url = requestUrl(req);
    if (!url) {
      log('ws (malformed target) refused 400 Bad Request');
      socket.end('HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    relay.handleUpgrade(req, socket, head, url);
  });

  return {
    server,
    accounts,
    // Loopback only: the fixture holds accounts and mints relay credentials.
    listen(port) {
      return new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(port, '127.0.0.1', () => resolve(server.address().port));
      });
    },
    close() {
      relay.close();
      for (const s of sockets) s.destroy();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}

module.exports = { createApp, turnCredentials, sessionCode };
