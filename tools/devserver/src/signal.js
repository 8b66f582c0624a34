'use strict';
// The signalling relay: one host and its guests per session code. Identity comes only from the
// access token of the connection; every field a client sends is checked before it is relayed.

const { WebSocketServer } = require('ws');

const MAX_MESSAGE_BYTES = 256 * 1024; // an SDP offer is a few kilobytes

function isGuestId(v) {
  return Number.isSafeInteger(v) && v >= 0;
}

function isText(v) {
  return typeof v === 'string';
}

// Field checks per client message type.
const CLIENT_FIELDS = {
  host: { code: isText },
  join: { code: isText },
  rejoin: { code: isText },
  offer: { guest: isGuestId, sdp: isText },
  reject: { guest: isGuestId, reason: isText },
  answer: { sdp: isText },
  leave: {},
  ping: {},
};

function parseClientMessage(text) {
  let msg;
  try {
    msg = JSON.parse(text);
  } catch {
    return { error: 'not JSON' };
  }
  if (msg === null || typeof msg !== 'object' || Array.isArray(msg)) return { error: 'not an object' };
  const fields = Object.hasOwn(CLIENT_FIELDS, msg.type) ? CLIENT_FIELDS[msg.type] : null;
  if (!fields) return { error: 'unknown type' };
  for (const [key, check] of Object.entries(fields)) {
    if (!check(msg[key])) return { error: `bad field ${key}` };
  }
  return { msg };
}

class SignalRelay {
  constructor({ accounts, sessions, log }) {
    this.accounts = accounts;
    this.sessions = sessions; // code -> { ownerId, host: socket|null, guests: Map }
    this.log = log;
    this.nextGuest = 1;
    this.peers = new Set();
    // Test hooks only: while set, every upgrade is refused as an unreachable server would be.
    this.refusing = false;
    this.wss = new WebSocketServer({ noServer: true, maxPayload: MAX_MESSAGE_BYTES });
  }

  // Refuses a bad token with a plain HTTP reply before any upgrade.
  handleUpgrade(req, socket, head, url) {
    if (this.refusing) {
      this.log(`ws ${url.pathname} refused 503 Service Unavailable`);
      socket.end('HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    const token = url.searchParams.get('token') || '';
    const user = this.accounts.authenticate(token);
    if (url.pathname !== '/v1/signal' || !user) {
      const status = url.pathname !== '/v1/signal' ? '404 Not Found' : '401 Unauthorized';
      this.log(`ws ${url.pathname} refused ${status}`);
      socket.end(`HTTP/1.1 ${status}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
      return;
    }
    this.wss.handleUpgrade(req, socket, head, (ws) => this.serve(ws, user));
  }

  serve(ws, user) {
    const peer = { ws, user, role: null, code: null, guest: null };
    this.log(`ws open user ${user.id}`);
    this.peers.add(peer);
    ws.on('message', (data, isBinary) => {
      if (isBinary) return;
      this.onMessage(peer, data.toString('utf8'));
    });
    ws.on('close', () => {
      this.peers.delete(peer);
      this.depart(peer);
    });
    ws.on('error', () => this.depart(peer));
  }

  send(ws, msg) {
    if (ws && ws.readyState === ws.OPEN) ws.send(JSON.stringify(msg));
  }

  fail(peer, code, message) {
    this.send(peer.ws, { type: 'error', code, message });
  }

  onMessage(peer, text) {
    const { msg, error } = parseClientMessage(text);
    if (!msg) {
      this.fail(peer, 'bad_message', `Message invalide (${error}).`);
      return;
    }
    switch (msg.type) {
      case 'ping':
        this.send(peer.ws, { type: 'pong' });
        return;
      case 'host':
        return this.host(peer, msg.code);
      case 'join':
      case 'rejoin':
        return this.join(peer, msg.code, msg.type === 'rejoin');
      case 'offer':
      case 'reject':
        return this.toGuest(peer, msg);
      case 'answer':
        return this.answer(peer, msg.sdp);
      case 'leave':
        return this.depart(peer);
    }
  }

  host(peer, code) {
    const session = this.sessions.get(code);
    if (peer.role !== null) return this.fail(peer, 'bad_state', 'Déjà dans une session.');
    if (!session || session.ownerId !== peer.user.id) {
      return this.fail(peer, 'unknown_session', 'Session inconnue.');
    }
    if (session.host) return this.fail(peer, 'already_hosted', 'Session déjà ouverte.');
    session.host = peer;
    peer.role = 'host';
    peer.code = code;
    this.send(peer.ws, { type: 'hosting', code });
  }

  join(peer, code, again) {
    const session = this.sessions.get(code);
    if (peer.role !== null) return this.fail(peer, 'bad_state', 'Déjà dans une session.');
    if (!session || !session.host) return this.fail(peer, 'unknown_session', 'Session introuvable.');
    if (session.ownerId === peer.user.id) {
      return this.fail(peer, 'own_session', 'Vous êtes l’hôte de cette session.');
    }
    const guest = this.nextGuest++;
    peer.role = 'guest';
    peer.code = code;
    peer.guest = guest;
    session.guests.set(guest, peer);
    this.send(session.host.ws, {
      type: again ? 'rejoin_request' : 'join_request',
      guest,
      name: peer.user.display_name,
      user_id: peer.user.id,
    });
    this.send(peer.ws, { type: 'waiting', host_name: session.host.user.display_name });
  }

  // "offer" and "reject" from the host to one of its own guests.
  toGuest(peer, msg) {
    const session = peer.role === 'host' ? this.sessions.get(peer.code) : null;
    if (!session) return this.fail(peer, 'bad_state', 'Aucune session hôte.');
    const guest = session.guests.get(msg.guest);
    if (!guest) return this.fail(peer, 'unknown_guest', 'Invité inconnu.');
    if (msg.type === 'offer') {
      this.send(guest.ws, { type: 'offer', sdp: msg.sdp });
      return;
    }
    session.guests.delete(msg.guest);
    guest.role = null;
    guest.code = null;
    this.send(guest.ws, { type: 'rejected', reason: msg.reason });
  }

  answer(peer, sdp) {
    const session = peer.role === 'guest' ? this.sessions.get(peer.code) : null;
    if (!session || !session.host || session.guests.get(peer.guest) !== peer) {
      return this.fail(peer, 'bad_state', 'Aucune session.');
    }
    this.send(session.host.ws, { type: 'answer', guest: peer.guest, sdp });
  }

  // "leave" or a closed socket: a host ends its session, a guest is gone from it.
  depart(peer) {
    const session = peer.code === null ? null : this.sessions.get(peer.code);
    const role = peer.role;
    peer.role = null;
    peer.code = null;
    if (!session) return;
    if (role === 'host' && session.host === peer) {
      for (const guest of session.guests.values()) {
        this.send(guest.ws, { type: 'session_ended' });
        guest.role = null;
        guest.code = null;
      }
      session.guests.clear();
      session.host = null;
      this.sessions.delete(this.codeOf(session));
      return;
    }
    if (role === 'guest' && session.guests.get(peer.guest) === peer) {
      session.guests.delete(peer.guest);
      if (session.host) this.send(session.host.ws, { type: 'guest_gone', guest: peer.guest });
    }
  }

  // Test hooks only: cuts the connections of one role ("host", "guest") or all of them at once,
  // without a close frame, as a lost network would.
  drop(role) {
    let dropped = 0;
    for (const peer of [...this.peers]) {
      if (role && peer.role !== role) continue;
      peer.ws.terminate();
      dropped++;
    }
    return dropped;
  }

  codeOf(session) {
    for (const [code, s] of this.sessions) if (s === session) return code;
    return null;
  }

  close() {
    for (const ws of this.wss.clients) ws.terminate();
    this.wss.close();
  }
}

module.exports = { SignalRelay, parseClientMessage, MAX_MESSAGE_BYTES };
