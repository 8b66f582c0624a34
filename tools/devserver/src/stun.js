'use strict';
// A STUN binding responder (RFC 5389) on loopback, so that the ICE list this server hands out
// names a STUN server that really answers: without one the program falls back to public servers
// it may not reach, and its network check then blames the user's firewall.

const dgram = require('node:dgram');

const MAGIC_COOKIE = 0x2112a442;
const BINDING_REQUEST = 0x0001;
const BINDING_SUCCESS = 0x0101;
const XOR_MAPPED_ADDRESS = 0x0020;
const HEADER_BYTES = 20;

// The success response to a Binding request from `from` ({address, port}, IPv4), or null for
// anything that is not a well-formed Binding request: those are dropped without a word, as a
// STUN server does with what it cannot parse.
function bindingResponse(request, from) {
  if (request.length < HEADER_BYTES) return null;
  if ((request[0] & 0xc0) !== 0) return null;
  if (request.readUInt16BE(0) !== BINDING_REQUEST) return null;
  const length = request.readUInt16BE(2);
  if (length % 4 !== 0 || length !== request.length - HEADER_BYTES) return null;
  if (request.readUInt32BE(4) !== MAGIC_COOKIE) return null;
  const octets = from.address.split('.').map(Number);
  if (octets.length !== 4 || octets.some((o) => !Number.isInteger(o) || o < 0 || o > 255)) {
    return null;
  }
  const reply = Buffer.alloc(HEADER_BYTES + 12);
  reply.writeUInt16BE(BINDING_SUCCESS, 0);
  reply.writeUInt16BE(12, 2);
  reply.writeUInt32BE(MAGIC_COOKIE, 4);
  request.copy(reply, 8, 8, HEADER_BYTES);
  reply.writeUInt16BE(XOR_MAPPED_ADDRESS, 20);
  reply.writeUInt16BE(8, 22);
  reply.writeUInt8(0, 24);
  reply.writeUInt8(0x01, 25); // IPv4
  reply.writeUInt16BE(from.port ^ (MAGIC_COOKIE >>> 16), 26);
  const address = ((octets[0] << 24) | (octets[1] << 16) | (octets[2] << 8) | octets[3]) >>> 0;
  reply.writeUInt32BE((address ^ MAGIC_COOKIE) >>> 0, 28);
  return reply;
}

// Resolves with {port, close} once the responder listens on 127.0.0.1:`port` (0: any free port).
function startStunResponder(port = 0) {
  return new Promise((resolve, reject) => {
    const socket = dgram.createSocket('udp4');
    socket.on('message', (msg, rinfo) => {
      const reply = bindingResponse(msg, rinfo);
      if (reply) socket.send(reply, rinfo.port, rinfo.address);
    });
    socket.once('error', reject);
    socket.bind(port, '127.0.0.1', () => {
      socket.removeListener('error', reject);
      // A send to a client gone meanwhile is not the responder's failure.
      socket.on('error', () => {});
      resolve({
        port: socket.address().port,
        close: () => new Promise((done) => socket.close(done)),
      });
    });
  });
}

module.exports = { bindingResponse, startStunResponder, MAGIC_COOKIE };
