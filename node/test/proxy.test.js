'use strict';
// guard() behind reverse proxies: who a request is from, by trustProxy (a hop count, or the
// proxies' addresses and ranges) from X-Forwarded-For or Forwarded read from the right, Express's
// req.ip, and the socket's peer by default. Then the real thing: Debian's nginx, started here on
// private ports, in front of node:http, with clients bound to 127.0.0.2, 127.0.0.3, ... so that
// nginx names them, each to the Verifier as itself; a spoofed header changes nothing.
const assert = require('node:assert/strict');
const http = require('node:http');
const { after, before, describe, it } = require('node:test');
const stamp = require('stamp-pow');
const { nginx, startNginx } = require('./helpers');

// Runs the guard with a Verifier that accepts anything, and says whom it named.
async function clientNamed(options, { peer, headers = {}, ...rest }) {
  const verifier = { check: async () => 1 };
  const req = { headers, socket: { remoteAddress: peer }, body: {}, ...rest };
  assert.equal(await stamp.guard({ verifier, ...options })(req, {}), true);
  return req.stamp.client;
}

describe('the client a guard names', () => {
  const xff = (value) => ({ 'x-forwarded-for': value });
  const cases = [
    // [what, guard options, request, the client]
    ['the peer by default', {}, { peer: '10.0.0.1', headers: xff('192.0.2.9') }, '10.0.0.1'],
    ["a dual-stack socket's IPv4", {}, { peer: '::ffff:192.0.2.1' }, '192.0.2.1'],
    [
      'no hops trusted',
      { trustProxy: 0 },
      { peer: '10.0.0.1', headers: xff('192.0.2.9') },
      '10.0.0.1',
    ],
    [
      'two hops: the entry the outer proxy wrote',
      { trustProxy: 2 },
      { peer: '10.0.0.1', headers: xff('198.51.100.1, 192.0.2.7, 10.0.0.2') },
      '192.0.2.7',
    ],
    [
      'more hops than the header has: its leftmost',
      { trustProxy: 3 },
      { peer: '10.0.0.1', headers: xff('192.0.2.7') },
      '192.0.2.7',
    ],
    [
      'a trusting guard with no header: the peer',
      { trustProxy: 1 },
      { peer: '10.0.0.1' },
      '10.0.0.1',
    ],
    [
      'a trusted range, walked past every proxy in it',
      { trustProxy: ['10.0.0.0/8'] },
      { peer: '10.0.0.1', headers: xff('198.51.100.1, 192.0.2.7, 10.9.9.9') },
      '192.0.2.7',
    ],
    [
      'an untrusted peer: its header is ignored',
      { trustProxy: '10.0.0.0/8, loopback' },
      { peer: '192.0.2.50', headers: xff('10.0.0.5') },
      '192.0.2.50',
    ],
    [
      'a named range and a mapped peer',
      { trustProxy: 'loopback' },
      { peer: '::ffff:127.0.0.1', headers: xff('203.0.113.9') },
      '203.0.113.9',
    ],
    [
      'Forwarded, a quoted IPv6 address with a port',
      { trustProxy: 1, proxyHeader: 'forwarded' },
      {
        peer: '10.0.0.1',
        headers: { forwarded: 'for=192.0.2.60;proto=http, for="[2001:DB8::1]:4711";by=x' },
      },
      '2001:db8::1',
    ],
    [
      'Forwarded: X-Forwarded-For is not read',
      { trustProxy: 1, proxyHeader: 'forwarded' },
      { peer: '10.0.0.1', headers: { ...xff('192.0.2.1'), forwarded: 'For=192.0.2.2' } },
      '192.0.2.2',
    ],
    [
      "Express's req.ip when its trust proxy is on",
      {},
      { peer: '10.0.0.1', ip: '192.0.2.3', app: { get: (k) => k === 'trust proxy' && 1 } },
      '192.0.2.3',
    ],
    [
      'the peer when it is off',
      {},
      { peer: '10.0.0.1', ip: '192.0.2.3', app: { get: () => false } },
      '10.0.0.1',
    ],
  ];
  it('reads the forwarding header from the right, past trusted hops only', async () => {
    for (const [what, options, request, want] of cases) {
      assert.equal(await clientNamed(options, request), want, what);
    }
  });

  it('refuses options that would trust anyone, or say nothing', () => {
    const verifier = { check: async () => 1 };
    const bad = [
      [{ trustProxy: true }, 'ERR_INVALID_ARG_TYPE'],
      [{ trustProxy: -1 }, 'ERR_OUT_OF_RANGE'],
      [{ trustProxy: 1.5 }, 'ERR_OUT_OF_RANGE'],
      [{ trustProxy: 'proxy.example.org' }, 'ERR_INVALID_ARG_VALUE'],
      [{ trustProxy: ['10.0.0.0/33'] }, 'ERR_INVALID_ARG_VALUE'],
      [{ trustProxy: 1, proxyHeader: 'x-real-ip' }, 'ERR_INVALID_ARG_VALUE'],
      [{ trustProxy: 1, client: () => 'me' }, 'ERR_INVALID_ARG_VALUE'],
    ];
    for (const [options, code] of bad) {
      assert.throws(() => stamp.guard({ verifier, ...options }), { code }, JSON.stringify(options));
    }
  });
});

// Express, where the project has it (node/scripts/test-packed.sh installs it beside the package).
let express;
try {
  express = require('express');
} catch {
  express = null;
}

describe('under Express', { skip: !express && 'no express here' }, () => {
  it("takes Express's req.ip when its trust proxy is set, the socket's peer when not", async () => {
    const verifier = { check: async () => 1 };
    const seen = async (trust) => {
      const app = express();
      if (trust !== undefined) app.set('trust proxy', trust);
      app.post('/', stamp.guard({ verifier }), (req, res) => res.json(req.stamp));
      const server = await new Promise((ok) => {
        const s = app.listen(0, '127.0.0.1', () => ok(s));
      });
      try {
        const response = await fetch(`http://127.0.0.1:${server.address().port}/`, {
          method: 'POST',
          headers: { 'x-forwarded-for': '198.51.100.7, 192.0.2.8' },
        });
        return (await response.json()).client;
      } finally {
        server.close();
      }
    };
    assert.equal(await seen(undefined), '127.0.0.1');
    assert.equal(await seen(1), '192.0.2.8');
    assert.equal(await seen('loopback'), '192.0.2.8');
  });
});

describe('behind nginx', { skip: !nginx && 'no nginx here (Debian: nginx)' }, () => {
  const verifier = new stamp.Verifier({ difficulty: 0 });
  const resource = () => 'behind a proxy';
  const routes = {
    '/by-hops': stamp.guard({ verifier, resource, trustProxy: 1 }),
    '/by-address': stamp.guard({ verifier, resource, trustProxy: '127.0.0.1' }),
    '/default': stamp.guard({ verifier, resource }),
  };
  let app, proxy, direct, proxied;

  before(async () => {
    app = http.createServer(async (req, res) => {
      const route = routes[new URL(req.url, 'http://x').pathname];
      if (!route) return res.writeHead(404).end();
      if (await route(req, res)) res.end(JSON.stringify({ client: req.stamp.client }));
    });
    await new Promise((ok) => app.listen(0, '127.0.0.1', ok));
    direct = app.address().port;

    proxy = await startNginx(direct);
    proxied = proxy.port;
  });
  after(async () => {
    if (proxy) await proxy.stop();
    if (app) app.close();
    await verifier.close();
  });

  // A POST from `from` (a loopback address of its own) to nginx, or straight to node.
  function send(from, route, stampText, { headers = {}, port = proxied } = {}) {
    return new Promise((resolve, reject) => {
      const req = http.request(
        {
          host: '127.0.0.1',
          port,
          path: route,
          method: 'POST',
          localAddress: from,
          agent: false,
          headers: { 'x-stamp': stampText, ...headers },
        },
        (res) => {
          let text = '';
          res.setEncoding('utf8');
          res.on('data', (d) => (text += d));
          res.on('end', () => resolve({ status: res.statusCode, json: JSON.parse(text) }));
        },
      );
      req.on('error', reject);
      req.end();
    });
  }
  const good = () => stamp.mint('behind a proxy', 0);

  it('names each client by the address nginx forwards, and only that', async () => {
    for (const route of ['/by-hops', '/by-address']) {
      for (const from of ['127.0.0.2', '127.0.0.3']) {
        assert.deepEqual(await send(from, route, await good()), {
          status: 200,
          json: { client: from },
        });
      }
      // What the client wrote itself is left of what nginx appended, and never read.
      const spoofed = await send('127.0.0.2', route, await good(), {
        headers: { 'x-forwarded-for': '127.0.0.3' },
      });
      assert.deepEqual(spoofed.json, { client: '127.0.0.2' }, route);
    }
    // Straight to node, from a peer that is no proxy of ours, the header is ignored.
    const bypass = await send('127.0.0.4', '/by-address', await good(), {
      headers: { 'x-forwarded-for': '127.0.0.3' },
      port: direct,
    });
    assert.deepEqual(bypass.json, { client: '127.0.0.4' });
    // Without trustProxy, every user behind the proxy is the proxy.
    assert.deepEqual((await send('127.0.0.2', '/default', await good())).json, {
      client: '127.0.0.1',
    });
  });
});
