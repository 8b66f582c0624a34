#!/usr/bin/env node
'use strict';
// Local account, session and signalling server for tests and scripts/run.
//
//   node tools/devserver/server.js [--port N] [--tls-cert FILE --tls-key FILE]
//       [--access-ttl SECONDS] [--refresh-grace-ms MS] [--stun URL]...
//       [--turn-secret-file FILE --turn-url URL... [--turn-ttl SECONDS]] [--test-hooks]
//
// Listens on 127.0.0.1 only; port 0 (the default) takes any free port. The first line on
// standard output is "devserver listening on http(s)://127.0.0.1:PORT". Without --stun the
// server answers STUN itself on a free UDP port of 127.0.0.1, hands that out as its ICE list's
// STUN entry and says so on the next line, "devserver stun on 127.0.0.1:PORT"; --stun entries
// replace it. The TURN secret is read
// from a file so that it never shows in a process list. With --test-hooks the server also stops
// when its standard input ends, so a test that dies does not leave it behind.

const fs = require('node:fs');
const { createApp } = require('./src/app');
const { startStunResponder } = require('./src/stun');

const USAGE =
  'usage: server.js [--port N] [--tls-cert FILE --tls-key FILE] [--access-ttl S] ' +
  '[--refresh-grace-ms MS] [--stun URL]... [--turn-secret-file FILE --turn-url URL... ' +
  '[--turn-ttl S]] [--test-hooks]';

function parseArgs(argv) {
  const opts = { port: 0, stun: [], turnUrls: [], testHooks: false };
  const number = (name, text) => {
    const n = Number(text);
    if (!/^\d+$/.test(text ?? '') || !Number.isSafeInteger(n)) {
      throw new Error(`${name} needs a whole number`);
    }
    return n;
  };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`${arg} needs a value`);
      return argv[++i];
    };
    switch (arg) {
      case '--port':
        opts.port = number(arg, next());
        if (opts.port > 65535) throw new Error('--port is at most 65535');
        break;
      case '--tls-cert':
        opts.tlsCert = next();
        break;
      case '--tls-key':
        opts.tlsKey = next();
        break;
      case '--access-ttl':
        opts.accessTtl = number(arg, next());
        break;
      case '--refresh-grace-ms':
        opts.refreshGraceMs = number(arg, next());
        break;
      case '--stun':
        opts.stun.push(next());
        break;
      case '--turn-secret-file':
        opts.turnSecretFile = next();
        break;
      case '--turn-url':
        opts.turnUrls.push(next());
        break;
      case '--turn-ttl':
        opts.turnTtl = number(arg, next());
        break;
      case '--test-hooks':
        opts.testHooks = true;
        break;
      case '--help':
        opts.help = true;
        break;
      default:
        throw new Error(`unknown argument ${arg}`);
    }
  }
  if (!!opts.tlsCert !== !!opts.tlsKey) throw new Error('--tls-cert and --tls-key go together');
  if (!!opts.turnSecretFile !== opts.turnUrls.length > 0) {
    throw new Error('--turn-secret-file and --turn-url go together');
  }
  return opts;
}

// "turn:host:port?transport=udp" -> "host:port", the relay's address as the client shows it.
function turnServerOf(url) {
  const rest = url.replace(/^turns?:/, '').split('?')[0];
  return rest;
}

async function main() {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2));
  } catch (e) {
    process.stderr.write(`${e.message}\n${USAGE}\n`);
    process.exit(2);
  }
  if (opts.help) {
    process.stdout.write(`${USAGE}\n`);
    return;
  }
  const appOptions = {
    accessTtl: opts.accessTtl,
    refreshGraceMs: opts.refreshGraceMs,
    stun: opts.stun,
    testHooks: opts.testHooks,
  };
  if (opts.tlsCert) {
    appOptions.tls = { cert: fs.readFileSync(opts.tlsCert), key: fs.readFileSync(opts.tlsKey) };
  }
  if (opts.turnSecretFile) {
    const secret = fs.readFileSync(opts.turnSecretFile, 'utf8').trim();
    if (!secret) {
      process.stderr.write('the TURN secret file is empty\n');
      process.exit(2);
    }
    appOptions.turn = {
      secret,
      urls: opts.turnUrls,
      server: turnServerOf(opts.turnUrls[0]),
      ttl: opts.turnTtl ?? 86400,
    };
  }
  const stun = opts.stun.length === 0 ? await startStunResponder(0) : null;
  if (stun) appOptions.stun = [`127.0.0.1:${stun.port}`];
  const app = createApp(appOptions);
  const stop = () =>
    Promise.all([app.close(), stun && stun.close()]).then(() => process.exit(0));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  const port = await app.listen(opts.port);
  const scheme = opts.tlsCert ? 'https' : 'http';
  process.stdout.write(`devserver listening on ${scheme}://127.0.0.1:${port}\n`);
  if (stun) process.stdout.write(`devserver stun on 127.0.0.1:${stun.port}\n`);
  if (opts.testHooks) {
    process.stdout.write('devserver test hooks are on\n');
    // A test that dies without stopping its server closes this pipe; the server goes with it.
    process.stdin.on('end', stop).on('error', stop).resume();
  }
}

if (require.main === module) {
  main().catch((e) => {
    process.stderr.write(`devserver: ${e.message}\n`);
    process.exit(1);
  });
}

module.exports = { parseArgs, turnServerOf };
