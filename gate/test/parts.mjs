// The real parts the gate's end-to-end tests and its benchmark start: stamp-gate itself, Debian's
// nginx (the example configuration, its ports and root replaced), redis-server, the stamps
// minted by stamptool, and a plain HTTP client that sends exactly the headers it is given.
import { execFile, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync, mkdirSync } from 'node:fs';
import { request as httpRequest } from 'node:http';
import { createServer, connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

export const repoDir = resolve(fileURLToPath(new URL('../..', import.meta.url)));
export const buildDir = process.env.STAMP_BUILD || join(repoDir, 'build');
export const gateBinary = process.env.STAMP_GATE || join(buildDir, 'gate', 'stamp-gate');
export const stamptool = process.env.STAMPTOOL || join(buildDir, 'stamptool', 'stamptool');
export const assetsDir = process.env.STAMP_GATE_ASSETS || join(repoDir, 'web', 'dist');

export function tempDir(name) {
  return mkdtempSync(join(tmpdir(), `stamp-gate-${name}-`));
}

export async function freePort() {
  const server = createServer();
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address();
  await new Promise((ok) => server.close(ok));
  return port;
}

async function waitForPort(port, what, child) {
  const deadline = Date.now() + 10000;
  while (Date.now() < deadline) {
    if (child && child.exitCode !== null) throw new Error(`${what} exited: ${child.exitCode}`);
    const ok = await new Promise((done) => {
      const s = connect(port, '127.0.0.1', () => {
        s.destroy();
        done(true);
      });
      s.on('error', () => done(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`${what} did not listen on ${port}`);
}

// A gate on its own ports, with a key file and a configuration file of `config`'s text.
export async function startGate({ config = '', key, args = [], env = {} } = {}) {
  const dir = tempDir('gate');
  const port = await freePort();
  const metricsPort = await freePort();
  const keyFile = join(dir, 'key');
  writeFileSync(keyFile, key ?? 'a test key, thirty-two bytes or more\n');
  const configFile = join(dir, 'gate.conf');
  writeFileSync(configFile, config);
  const child = spawn(
    gateBinary,
    [
      '--listen',
      `127.0.0.1:${port}`,
      '--metrics',
      `127.0.0.1:${metricsPort}`,
      '--key-file',
      keyFile,
      '--config',
      configFile,
      '--assets',
      assetsDir,
      ...args,
    ],
    { stdio: ['ignore', 'ignore', 'pipe'], env: { ...process.env, ...env } },
  );
  let log = '';
  child.stderr.on('data', (d) => (log += d));
  const exited = new Promise((ok) => child.on('exit', (code, signal) => ok({ code, signal })));
  await waitForPort(port, 'stamp-gate', child);
  return {
    port,
    metricsPort,
    dir,
    keyFile,
    configFile,
    child,
    exited,
    log: () => log,
    // The log's lines arrive on a pipe of their own, after the answer may have: wait for one.
    async waitForLog(pattern, ms = 5000) {
      const deadline = Date.now() + ms;
      while (!pattern.test(log) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
      return log;
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await exited;
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Debian's nginx with examples/gate/nginx.conf, in front of the gate on `gatePort` and of a
// static site in `root`. `workers` worker processes. `confText`, when given, is the http
// context's server blocks instead, listening on `port`.
export async function startNginx({ gatePort, root, workers = 1, confText, port: given }) {
  const dir = tempDir('nginx');
  const port = given ?? (await freePort());
  let site = readFileSync(join(repoDir, 'examples', 'gate', 'nginx.conf'), 'utf8');
  site = site
    .replace('server 127.0.0.1:8090;', `server 127.0.0.1:${gatePort};`)
    .replace('listen 80;', `listen 127.0.0.1:${port};`)
    .replace('root /var/www/html;', `root ${root};`);
  for (const [from, to] of [
    [`server 127.0.0.1:${gatePort};`, 'the gate'],
    [`listen 127.0.0.1:${port};`, 'the port'],
    [`root ${root};`, 'the root'],
  ])
    if (!site.includes(from)) throw new Error(`nginx.conf: ${to} not found`);
  mkdirSync(join(dir, 'logs'));
  const user = process.getuid && process.getuid() === 0 ? 'user root;\n' : '';
  writeFileSync(
    join(dir, 'nginx.conf'),
    `${user}worker_processes ${workers};\npid ${dir}/nginx.pid;\nerror_log ${dir}/logs/error.log warn;\n` +
      `events { worker_connections 16384; }\nhttp {\n  access_log off;\n` +
      `  client_body_temp_path ${dir}/body; proxy_temp_path ${dir}/proxy;\n` +
      `  fastcgi_temp_path ${dir}/fcgi; uwsgi_temp_path ${dir}/uwsgi; scgi_temp_path ${dir}/scgi;\n` +
      `  include /etc/nginx/mime.types;\n  keepalive_requests 1000000;\n` +
      `${confText ?? site}\n}\n`,
  );
  const child = spawn('nginx', ['-p', dir, '-c', join(dir, 'nginx.conf'), '-g', 'daemon off;'], {
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let log = '';
  child.stderr.on('data', (d) => (log += d));
  const exited = new Promise((ok) => child.on('exit', ok));
  await waitForPort(port, `nginx (${log})`, child);
  return {
    port,
    dir,
    child,
    async stop() {
      if (child.exitCode === null) child.kill('SIGQUIT');
      await exited;
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Debian's Caddy with examples/gate/Caddyfile, its site address, root and gate replaced, and
// neither an admin endpoint nor automatic HTTPS (a private port, plain HTTP).
export async function startCaddy({ gatePort, root }) {
  const dir = tempDir('caddy');
  const port = await freePort();
  let site = readFileSync(join(repoDir, 'examples', 'gate', 'Caddyfile'), 'utf8');
  for (const [from, to] of [
    ['example.org {', `http://127.0.0.1:${port} {`],
    ['root * /var/www/html', `root * ${root}`],
    ['127.0.0.1:8090', `127.0.0.1:${gatePort}`],
  ]) {
    if (!site.includes(from)) throw new Error(`Caddyfile: ${from} not found`);
    site = site.replaceAll(from, to);
  }
  writeFileSync(join(dir, 'Caddyfile'), `{\n\tadmin off\n\tauto_https off\n}\n${site}`);
  const child = spawn('caddy', ['run', '--config', join(dir, 'Caddyfile'), '--adapter', 'caddyfile'], {
    stdio: ['ignore', 'ignore', 'pipe'],
    env: { ...process.env, HOME: dir, XDG_DATA_HOME: dir, XDG_CONFIG_HOME: dir },
  });
  let log = '';
  child.stderr.on('data', (d) => (log += d));
  const exited = new Promise((ok) => child.on('exit', ok));
  await waitForPort(port, 'caddy', child).catch((e) => {
    throw new Error(`${e.message}: ${log}`);
  });
  return {
    port,
    async stop() {
      if (child.exitCode === null) child.kill('SIGTERM');
      await exited;
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

export async function startRedis() {
  const dir = tempDir('redis');
  const socket = join(dir, 'redis.sock');
  const child = spawn(
    'redis-server',
    [
      '--port',
      '0',
      '--unixsocket',
      socket,
      '--save',
      '',
      '--appendonly',
      'no',
      '--maxmemory-policy',
      'noeviction',
      '--dir',
      dir,
    ],
    { stdio: 'ignore' },
  );
  const exited = new Promise((ok) => child.on('exit', ok));
  const deadline = Date.now() + 10000;
  for (;;) {
    const ok = await new Promise((done) => {
      const s = connect(socket, () => {
        s.destroy();
        done(true);
      });
      s.on('error', () => done(false));
    });
    if (ok) break;
    if (Date.now() > deadline) throw new Error('redis-server did not start');
    await new Promise((r) => setTimeout(r, 50));
  }
  // As a Redis the farm used before: on a new one, the store takes the absent loss marker for a
  // loss at its first use, refusing stamps minted before.
  await new Promise((done, fail) => {
    const s = connect(socket, () => s.write('SET stamp:marker "established 0"\r\n'));
    s.once('data', () => {
      s.destroy();
      done();
    });
    s.once('error', fail);
  });
  return {
    url: `unix:${socket}`,
    async stop() {
      child.kill('SIGTERM');
      await exited;
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

export async function mint(resource, difficulty) {
  const { stdout } = await promisify(execFile)(stamptool, [
    'mint',
    '-q',
    '-d',
    String(difficulty),
    '--timeout',
    '120',
    resource,
  ]);
  return stdout.trim();
}

// One HTTP/1.1 request on a fresh connection; the answer's status, headers and body.
export function request(port, { method = 'GET', path = '/', headers = {}, body } = {}) {
  return new Promise((ok, fail) => {
    const req = httpRequest(
      { host: '127.0.0.1', port, method, path, headers, agent: false },
      (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (d) => (text += d));
        res.on('end', () => ok({ status: res.statusCode, headers: res.headers, body: text }));
      },
    );
    req.on('error', fail);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// The challenge the gate hands out for `returnTo`, a stamp minted for it, and the form that
// /.stamp/verify takes.
export async function solve(port, { returnTo = '/', headers = {} } = {}) {
  const res = await request(port, {
    path: `/.stamp/challenge?return=${encodeURIComponent(returnTo)}`,
    headers,
  });
  if (res.status !== 200) throw new Error(`challenge: ${res.status}`);
  const { challenge, difficulty } = JSON.parse(res.body);
  const stamp = await mint(challenge, difficulty);
  const body = new URLSearchParams({ stamp, 'stamp-challenge': challenge, return: returnTo });
  return { stamp, challenge, difficulty, body: body.toString() };
}

export function verify(port, body, headers = {}) {
  return request(port, {
    method: 'POST',
    path: '/.stamp/verify',
    headers: { 'content-type': 'application/x-www-form-urlencoded', ...headers },
    body,
  });
}

// The pass cookie's "name=value" from a Set-Cookie answer.
export function passOf(res) {
  const set = [res.headers['set-cookie'] ?? []].flat()[0] ?? '';
  return set.split(';')[0];
}
