'use strict';
// What the tests share: the libargon2 oracle, the stamp command, a private redis-server, a
// private nginx in front of a server.
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'stamp-pow-test-'));
process.on('exit', () => fs.rmSync(tmp, { recursive: true, force: true }));

// Debian's libargon2 (libargon2-dev), compiled into a one-line digest printer: the oracle that
// stamps are checked against, independent of the library under test. Null when it cannot be
// built here.
const oracleSource = String.raw`
#include <argon2.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
static std::vector<unsigned char> unhex(const std::string& s) {
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(std::stoi(s.substr(i, 2), nullptr, 16));
    return out;
}
int main(int, char** argv) {  // NONCE_HEX CLOCK RESOURCE_HEX
    std::vector<unsigned char> nonce = unhex(argv[1]), salt(8), resource = unhex(argv[3]);
    const unsigned long long clock = std::strtoull(argv[2][0] == '-' ? argv[2] + 1 : argv[2], nullptr, 10);
    const unsigned long long bits = argv[2][0] == '-' ? 0 - clock : clock;
    for (int i = 0; i < 8; ++i) salt[i] = static_cast<unsigned char>(bits >> (8 * i));
    salt.insert(salt.end(), resource.begin(), resource.end());
    unsigned char out[32];
    if (argon2id_hash_raw(1, 65536, 4, nonce.data(), nonce.size(), salt.data(), salt.size(), out, 32) != ARGON2_OK) return 1;
    for (unsigned char b : out) std::printf("%02x", b);
    std::printf("\n");
}
`;
let oracleBinary;
function oracle() {
  if (oracleBinary === undefined) {
    oracleBinary = path.join(tmp, 'oracle');
    try {
      execFileSync(
        process.env.CXX || 'c++',
        ['-O2', '-x', 'c++', '-', '-o', oracleBinary, '-largon2'],
        { input: oracleSource, stdio: ['pipe', 'ignore', 'pipe'] },
      );
    } catch {
      oracleBinary = null;
    }
  }
  return oracleBinary;
}

// The digest libargon2 derives for a stamp's nonce and clock and the resource's bytes.
function oracleDigest(stamp, resource) {
  const [, clock, nonce] = stamp.split(':');
  const bytes = Buffer.from(resource);
  return execFileSync(oracle(), [nonce, clock, bytes.toString('hex')], { encoding: 'utf8' }).trim();
}

// The stamp command (it mints for "test" at difficulty 2): $STAMP_COMMAND, or the repository's
// build/stamp when these tests run from the source tree.
function stampCommand() {
  const candidates = [
    process.env.STAMP_COMMAND,
    path.resolve(__dirname, '..', '..', 'build', 'stamp'),
  ];
  return candidates.find((p) => p && fs.existsSync(p)) || null;
}

// A redis-server of the test's own on a unix socket in a private directory; stop() ends it.
async function startRedis() {
  const dir = fs.mkdtempSync(path.join(tmp, 'redis-'));
  const socket = path.join(dir, 'redis.sock');
  const server = spawn(
    'redis-server',
    [
      '--port',
      '0',
      '--unixsocket',
      socket,
      '--unixsocketperm',
      '700',
      '--save',
      '',
      '--appendonly',
      'no',
      '--dir',
      dir,
    ],
    { stdio: ['ignore', 'ignore', 'inherit'] },
  );
  const exited = new Promise((resolve) => server.once('exit', resolve));
  server.once('error', () => {});
  for (let waited = 0; !fs.existsSync(socket); waited += 20) {
    if (server.exitCode !== null || waited > 10000) {
      server.kill();
      throw new Error('redis-server did not start');
    }
    await new Promise((r) => setTimeout(r, 20));
  }
  // As a farm's Redis that stores have used before: the loss marker is there (a store that finds
  // none takes that for a loss at that moment, refusing stamps minted before it).
  const establish = () =>
    new Promise((resolve, reject) => {
      const client = net.createConnection(socket, () =>
        client.write('SET stamp:marker "established 0"\r\n'),
      );
      client.once('data', (reply) => {
        client.end();
        resolve(String(reply).startsWith('+OK'));
      });
      client.once('error', reject);
    });
  // The socket's file is there once bound, a moment before it listens.
  for (let tries = 0; !(await establish().catch(() => false)); tries++) {
    if (tries > 100) throw new Error('redis-server did not answer');
    await new Promise((r) => setTimeout(r, 20));
  }
  return {
    socket,
    async stop() {
      if (server.exitCode === null) server.kill('SIGTERM');
      await exited;
    },
  };
}

// Debian's nginx, or null where it is not installed.
const nginx = ['/usr/sbin/nginx', '/usr/bin/nginx'].find((p) => fs.existsSync(p)) || null;

// nginx of the test's own on a free port of 127.0.0.1, in front of http://127.0.0.1:UPSTREAM, with
// its configuration and logs in a private directory, appending the peer's address to
// X-Forwarded-For as a site's proxy does. Resolves to { port, stop() }.
async function startNginx(upstream) {
  const dir = fs.mkdtempSync(path.join(tmp, 'nginx-'));
  // A port nobody listens on now, for nginx to take.
  const spare = net.createServer();
  await new Promise((ok) => spare.listen(0, '127.0.0.1', ok));
  const { port } = spare.address();
  await new Promise((ok) => spare.close(ok));
  const temp = ['client_body', 'proxy', 'fastcgi', 'uwsgi', 'scgi']
    .map((t) => `${t}_temp_path ${dir}/${t};`)
    .join('\n  ');
  fs.writeFileSync(
    path.join(dir, 'nginx.conf'),
    `daemon off;
master_process off;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  ${temp}
  server {
    listen 127.0.0.1:${port};
    location / {
      proxy_pass http://127.0.0.1:${upstream};
      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
    }
  }
}
`,
  );
  const log = path.join(dir, 'error.log');
  const child = spawn(nginx, ['-p', dir, '-c', path.join(dir, 'nginx.conf'), '-e', log], {
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.once('error', () => {});
  for (let waited = 0; ; waited += 50) {
    const up = await new Promise((ok) => {
      const socket = net.connect(port, '127.0.0.1', () => ok(socket.end() && true));
      socket.on('error', () => ok(false));
    });
    if (up) break;
    if (child.exitCode !== null || waited > 10000) {
      child.kill();
      throw new Error(`nginx did not start: ${fs.readFileSync(log, 'utf8')}`);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  return {
    port,
    async stop() {
      if (child.exitCode === null) child.kill('SIGTERM');
      await exited;
    },
  };
}

module.exports = { nginx, oracle, oracleDigest, stampCommand, startNginx, startRedis, tmp };
