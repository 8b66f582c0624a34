'use strict';
// Accounts and tokens, in memory. Passwords are kept only as scrypt hashes; tokens are random
// base64url texts (URL-safe, since the access token travels unescaped in the signalling URL).

const crypto = require('node:crypto');

const SCRYPT_KEYLEN = 32;
// Small cost: the fixture hashes on every login of every test; still a real memory-hard hash.
const SCRYPT_OPTIONS = { N: 1024, r: 8, p: 1 };

function randomToken(bytes = 32) {
  return crypto.randomBytes(bytes).toString('base64url');
}

function hashPassword(password) {
  const salt = crypto.randomBytes(16);
  const hash = crypto.scryptSync(password, salt, SCRYPT_KEYLEN, SCRYPT_OPTIONS);
  return { salt, hash };
}

function checkPassword(record, password) {
  const hash = crypto.scryptSync(password, record.salt, SCRYPT_KEYLEN, SCRYPT_OPTIONS);
  return crypto.timingSafeEqual(hash, record.hash);
}

class Accounts {
  // accessTtl: seconds an access token lives; refreshGraceMs: how long a rotated refresh token
  // is still honoured, so that two refreshes racing with the same token both succeed.
  constructor({ accessTtl = 900, refreshGraceMs = 10000, now = () => Date.now() } = {}) {
    this.accessTtl = accessTtl;
    this.refreshGraceMs = refreshGraceMs;
    this.now = now;
    this.users = new Map(); // id -> user
    this.byEmail = new Map(); // lower-case email -> id
    this.access = new Map(); // token -> { userId, expiresAt }
    this.refresh = new Map(); // token -> { userId, family, rotatedAt }
    this.resetTokens = new Map(); // token -> { userId, expiresAt }
    this.nextId = 1;
  }

  register(email, password, displayName) {
    const key = email.toLowerCase();
    if (this.byEmail.has(key)) return null;
    const id = `u${this.nextId++}`;
    const user = { id, email, display_name: displayName, ...hashPassword(password) };
    this.users.set(id, user);
    this.byEmail.set(key, id);
    return user;
  }

  findByEmail(email) {
    // Exact but for letter case: the client decides what to trim, and tests check that it does.
    const id = this.byEmail.get(email.toLowerCase());
    return id === undefined ? null : this.users.get(id);
  }

  login(email, password) {
    const user = this.findByEmail(email);
    if (!user || !checkPassword(user, password)) return null;
    return user;
  }

  verifyPassword(user, password) {
    return checkPassword(user, password);
  }

  me(user) {
    return { id: user.id, email: user.email, display_name: user.display_name };
  }

  issue(user, family = randomToken(8)) {
    const accessToken = randomToken();
    const refreshToken = randomToken();
    this.access.set(accessToken, { userId: user.id, expiresAt: this.now() + this.accessTtl * 1000 });
    this.refresh.set(refreshToken, { userId: user.id, family, rotatedAt: null });
    return {
      access_token: accessToken,
      expires_in: this.accessTtl,
      refresh_token: refreshToken,
      user: this.me(user),
    };
  }

  // The user behind a valid access token, or null.
  authenticate(accessToken) {
    const entry = this.access.get(accessToken);
    if (!entry) return null;
    if (entry.expiresAt <= this.now()) {
      this.access.delete(accessToken);
      return null;
    }
    return this.users.get(entry.userId) || null;
  }

  // Rotation: a refresh token is good once, plus a short grace; a reuse after the grace is taken
  // as theft and ends every token of its family.
  rotate(refreshToken) {
    const entry = this.refresh.get(refreshToken);
    if (!entry) return null;
    const user = this.users.get(entry.userId);
    if (!user) return null;
    const now = this.now();
    if (entry.rotatedAt !== null && now - entry.rotatedAt > this.refreshGraceMs) {
      this.revokeFamily(entry.family);
      return null;
    }
    if (entry.rotatedAt === null) entry.rotatedAt = now;
    return this.issue(user, entry.family);
  }

  revokeFamily(family) {
    for (const [token, e] of this.refresh) if (e.family === family) this.refresh.delete(token);
  }

  logout(accessToken, refreshToken) {
    const entry = this.refresh.get(refreshToken);
    if (entry) this.revokeFamily(entry.family);
    this.access.delete(accessToken);
  }

  revokeUser(userId) {
    for (const [token, e] of this.refresh) if (e.userId === userId) this.refresh.delete(token);
    for (const [token, e] of this.access) if (e.userId === userId) this.access.delete(token);
  }

  expireAccessTokens() {
    for (const e of this.access.values()) e.expiresAt = 0;
  }

  createResetToken(user) {
    const token = randomToken(16);
    this.resetTokens.set(token, { userId: user.id, expiresAt: this.now() + 3600 * 1000 });
    return token;
  }

  resetTokenValid(token) {
    const entry = this.resetTokens.get(token);
    return !!entry && entry.expiresAt > this.now() && this.users.has(entry.userId);
  }

  resetPassword(token, password) {
    const entry = this.resetTokens.get(token);
    this.resetTokens.delete(token);
    if (!entry || entry.expiresAt <= this.now()) return false;
    const user = this.users.get(entry.userId);
    if (!user) return false;
    Object.assign(user, hashPassword(password));
    this.revokeUser(user.id);
    return true;
  }

  changeEmail(user, newEmail) {
    const key = newEmail.toLowerCase();
    const owner = this.byEmail.get(key);
    if (owner !== undefined && owner !== user.id) return false;
    this.byEmail.delete(user.email.toLowerCase());
    user.email = newEmail;
    this.byEmail.set(key, user.id);
    return true;
  }

  changePassword(user, password) {
    Object.assign(user, hashPassword(password));
  }

  remove(user) {
    this.revokeUser(user.id);
    this.byEmail.delete(user.email.toLowerCase());
    this.users.delete(user.id);
    for (const [token, e] of this.resetTokens) if (e.userId === user.id) this.resetTokens.delete(token);
  }
}

module.exports = { Accounts, randomToken };
