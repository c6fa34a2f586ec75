// stamp-gate end to end with real parts: Debian's nginx (examples/gate/nginx.conf) in front of a
// static site and of the gate, stamps minted by stamptool, headless Chromium for the challenge
// page, a redis-server shared by two gates, signals, and raw sockets for bad input.
import assert from 'node:assert/strict';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { connect } from 'node:net';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  passOf,
  request,
  solve,
  startCaddy,
  startGate,
  startNginx,
  startRedis,
  tempDir,
  verify,
} from './parts.mjs';

const config = `
trust-proxy 127.0.0.1
difficulty 1
request-timeout 1s
exempt /robots.txt /.well-known/
rule /short/ lifetime=1s
rule /hard/ difficulty=3
`;

let site, gate, nginx;
before(async () => {
  site = tempDir('site');
  writeFileSync(join(site, 'index.html'), '<!doctype html><title>home</title>home\n');
  writeFileSync(
    join(site, 'private.html'),
    '<!doctype html><title>private</title>the private page\n',
  );
  writeFileSync(join(site, 'robots.txt'), 'User-agent: *\n');
  mkdirSync(join(site, 'short'));
  writeFileSync(join(site, 'short', 'page.html'), 'short-lived\n');
  gate = await startGate({ config });
  nginx = await startNginx({ gatePort: gate.port, root: site });
});
after(async () => {
  await nginx?.stop();
  await gate?.stop();
  rmSync(site, { recursive: true, force: true });
});

const metric = async (name) => {
  const res = await request(gate.metricsPort, { path: '/metrics' });
  const line = res.body.split('\n').find((l) => l.startsWith(`${name} `));
  return line ? Number(line.split(' ')[1]) : NaN;
};

// A pass earned through nginx for `returnTo`.
async function earnPass(returnTo = '/private.html') {
  const { body } = await solve(nginx.port, { returnTo });
  const res = await verify(nginx.port, body);
  assert.equal(res.status, 303, res.body);
  return { cookie: passOf(res), res };
}

describe('through nginx', () => {
  test('no pass: the challenge page, carrying the original URI', async () => {
    const res = await request(nginx.port, { path: '/private.html?a=1&b=2' });
    assert.equal(res.status, 302);
    assert.equal(
      res.headers.location,
      `http://127.0.0.1:${nginx.port}/.stamp/?return=/private.html?a=1&b=2`,
    );
    const page = await request(nginx.port, { path: '/.stamp/?return=/private.html?a=1&b=2' });
    assert.equal(page.status, 200);
    assert.match(
      page.body,
      /<stamp-widget challenge="\/\.stamp\/challenge\?return=%2Fprivate\.html%3Fa%3D1%26b%3D2" start="load"/,
    );
    assert.match(page.body, /name="return" value="\/private\.html\?a=1&amp;b=2"/);
    assert.match(page.body, /<noscript>/);
    assert.match(page.body, /<html lang="en">/);
    // Nothing from another origin: every src is one of the gate's own paths.
    for (const [, src] of page.body.matchAll(/src="([^"]*)"/g)) assert.match(src, /^\/\.stamp\//);
    const widget = await request(nginx.port, { path: '/.stamp/assets/widget.js' });
    assert.equal(widget.status, 200);
    assert.match(widget.headers['content-type'], /javascript/);
  });

  test('a stamp earns a pass for this host, and the page then loads', async () => {
    const { cookie, res } = await earnPass('/private.html');
    assert.equal(res.headers.location, '/private.html');
    const set = res.headers['set-cookie'][0];
    for (const attr of ['HttpOnly', 'Secure', 'SameSite=Lax', 'Path=/'])
      assert.ok(set.includes(attr), set);
    const page = await request(nginx.port, { path: '/private.html', headers: { cookie } });
    assert.equal(page.status, 200);
    assert.match(page.body, /the private page/);
    // Another host, the same cookie: a challenge again.
    const other = await request(nginx.port, {
      path: '/private.html',
      headers: { cookie, host: 'other.example' },
    });
    assert.equal(other.status, 302);
  });

  test('forged and malformed cookies get the challenge, and the gate keeps serving', async () => {
    const { cookie } = await earnPass();
    const [name, value] = cookie.split('=');
    const flip = (s, i) => s.slice(0, i) + (s[i] === 'A' ? 'B' : 'A') + s.slice(i + 1);
    const bad = [
      `${name}=${flip(value, 20)}`, // the expiry changed
      `${name}=${flip(value, 60)}`, // the MAC changed
      `${name}=${value.slice(0, 40)}`,
      `${name}=${'%'.repeat(68)}`,
      `${name}="${value}`,
      `${name}=`,
      `${name}`,
      `${name}=${value}${value}`,
      `;;;=${value}`,
    ];
    for (const c of bad) {
      const res = await request(nginx.port, { path: '/private.html', headers: { cookie: c } });
      assert.equal(res.status, 302, c);
    }
    const ok = await request(nginx.port, { path: '/private.html', headers: { cookie } });
    assert.equal(ok.status, 200);
  });

  test("a pass past its rule's lifetime is refused", async () => {
    const { cookie } = await earnPass('/short/page.html');
    const res = await request(nginx.port, { path: '/short/page.html', headers: { cookie } });
    assert.equal(res.status, 200);
    await new Promise((r) => setTimeout(r, 2100));
    const later = await request(nginx.port, { path: '/short/page.html', headers: { cookie } });
    assert.equal(later.status, 302);
    // Still good where the default lifetime rules.
    const elsewhere = await request(nginx.port, { path: '/private.html', headers: { cookie } });
    assert.equal(elsewhere.status, 200);
  });

  test('a pass at a lower difficulty does not open a harder rule', async () => {
    const { cookie } = await earnPass('/private.html');
    const res = await request(nginx.port, { path: '/hard/x', headers: { cookie } });
    assert.equal(res.status, 302);
    const challenge = await request(nginx.port, { path: '/.stamp/challenge?return=%2Fhard%2Fx' });
    assert.equal(JSON.parse(challenge.body).difficulty, 3);
    // A stamp below what the rule asks is refused before any derivation.
    const { body } = await solve(nginx.port, { returnTo: '/private.html' });
    const form = new URLSearchParams(body);
    form.set('return', '/hard/x');
    assert.equal((await verify(nginx.port, form.toString())).status, 403);
  });

  test('a replayed stamp is refused', async () => {
    const { body } = await solve(nginx.port);
    assert.equal((await verify(nginx.port, body)).status, 303);
    const again = await verify(nginx.port, body);
    assert.equal(again.status, 403);
    assert.match(again.body, /role="alert"/);
    assert.match(await gate.waitForLog(/event=refused .*code=replayed/), /event=refused .*code=replayed/);
  });

  test('the return URL cannot leave the host', async () => {
    for (const target of [
      '//evil.example/',
      'https://evil.example/',
      '/\\evil.example',
      '%2F%2Fevil.example',
    ]) {
      const page = await request(nginx.port, { path: `/.stamp/?return=${target}` });
      assert.match(page.body, /name="return" value="\/"/, target);
    }
    const { body } = await solve(nginx.port);
    const form = new URLSearchParams(body);
    form.set('return', '//evil.example/');
    const res = await verify(nginx.port, form.toString());
    assert.equal(res.status, 303);
    assert.equal(res.headers.location, '/');
  });

  test('exempt paths pass without work, and without a derivation', async () => {
    const checks = await metric('stamp_gate_check_seconds_count');
    for (const path of ['/robots.txt', '/.well-known/../robots.txt']) {
      const res = await request(nginx.port, { path });
      assert.equal(res.status, 200, path);
    }
    // The decoded path decides: "/.well-known/%2e%2e/private.html" is not exempt.
    const sneaky = await request(gate.port, {
      path: '/auth',
      headers: { 'x-original-uri': '/.well-known/%2e%2e/private.html' },
    });
    assert.equal(sneaky.status, 401);
    assert.equal(await metric('stamp_gate_check_seconds_count'), checks);
    const m = await request(gate.metricsPort, { path: '/metrics' });
    assert.match(m.body, /stamp_gate_auth_total\{result="exempt"\} [1-9]/);
  });

  test('X-Forwarded-For is believed from a trusted peer only, read from its right end', async () => {
    // Without --trust-proxy the test's own address is the client, whatever it writes.
    const g = await startGate({ config: 'difficulty 1\nallow 203.0.113.0/24\n' });
    try {
      const spoofed = await request(g.port, {
        path: '/auth',
        headers: { 'x-original-uri': '/', 'x-forwarded-for': '203.0.113.5' },
      });
      assert.equal(spoofed.status, 401);
    } finally {
      await g.stop();
    }
    const allowed = await startGate({ config: 'trust-proxy 127.0.0.1\nallow 203.0.113.0/24\n' });
    try {
      const res = await request(allowed.port, {
        path: '/auth',
        headers: { 'x-original-uri': '/', 'x-forwarded-for': '198.51.100.1, 203.0.113.5' },
      });
      assert.equal(res.status, 200);
    } finally {
      await allowed.stop();
    }
  });
});

describe('behind Caddy', () => {
  test('examples/gate/Caddyfile: the challenge, the pass, then the page', async () => {
    const caddy = await startCaddy({ gatePort: gate.port, root: site });
    try {
      const res = await request(caddy.port, { path: '/private.html?a=1' });
      assert.equal(res.status, 302);
      assert.equal(res.headers.location, '/.stamp/?return=%2Fprivate.html%3Fa%3D1');
      const page = await request(caddy.port, { path: res.headers.location });
      assert.match(page.body, /name="return" value="\/private\.html\?a=1"/);
      const { body } = await solve(caddy.port, { returnTo: '/private.html?a=1' });
      const passed = await verify(caddy.port, body);
      assert.equal(passed.status, 303);
      assert.equal(passed.headers.location, '/private.html?a=1');
      const cookie = passOf(passed);
      const ok = await request(caddy.port, { path: '/private.html?a=1', headers: { cookie } });
      assert.equal(ok.status, 200);
      assert.match(ok.body, /the private page/);
      const exempt = await request(caddy.port, { path: '/robots.txt' });
      assert.equal(exempt.status, 200);
    } finally {
      await caddy.stop();
    }
  });
});

describe('as Caddy and Traefik ask', () => {
  test('?redirect=1 answers the redirect itself, from X-Forwarded-Uri and X-Forwarded-Host', async () => {
    const headers = { 'x-forwarded-uri': '/private.html?a=1', 'x-forwarded-host': 'site.example' };
    const res = await request(gate.port, { path: '/auth?redirect=1', headers });
    assert.equal(res.status, 302);
    assert.equal(res.headers.location, '/.stamp/?return=%2Fprivate.html%3Fa%3D1');
    const page = await request(gate.port, { path: res.headers.location });
    assert.match(page.body, /name="return" value="\/private\.html\?a=1"/);
    // A pass earned under the forwarded host holds for it.
    const { body } = await solve(gate.port);
    const cookie = passOf(await verify(gate.port, body, { 'x-forwarded-host': 'site.example' }));
    const ok = await request(gate.port, { path: '/auth?redirect=1', headers: { ...headers, cookie } });
    assert.equal(ok.status, 200);
  });
});

describe('in Chromium', () => {
  test('a gated page shows the challenge, then the original page with the pass', async () => {
    const { launch } = await import('../../web/test/harness.mjs');
    const { browser, close } = await launch();
    try {
      const page = await browser.newPage();
      const url = `http://127.0.0.1:${nginx.port}/private.html?from=chromium`;
      await page.goto(url);
      assert.equal(await page.title(), 'Checking your browser');
      await page.waitForFunction(() => document.title === 'private', { timeout: 120000 });
      assert.equal(page.url(), url);
      assert.match(await page.content(), /the private page/);
      const cookies = await page.cookies();
      const pass = cookies.find((c) => c.name === 'stamp_pass');
      assert.ok(
        pass && pass.httpOnly && pass.secure && pass.sameSite === 'Lax',
        JSON.stringify(cookies),
      );
    } finally {
      await close();
    }
  });

  test('the challenge page: no axe-core violation while working, a noscript text without JavaScript', async () => {
    const { launch, webDir } = await import('../../web/test/harness.mjs');
    const { browser, close } = await launch();
    try {
      const page = await browser.newPage();
      // Difficulty 3 (4,096 attempts on average): still working while axe looks.
      await page.goto(`http://127.0.0.1:${nginx.port}/.stamp/?return=/hard/x`);
      await page.waitForFunction(
        () => document.querySelector('stamp-widget')?.getAttribute('state') === 'working',
      );
      await page.addScriptTag({ path: join(webDir, 'node_modules', 'axe-core', 'axe.min.js') });
      const violations = await page.evaluate(async () =>
        (await window.axe.run(document)).violations.map(
          (v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`,
        ),
      );
      assert.deepEqual(violations, []);
      const off = await browser.newPage();
      await off.setJavaScriptEnabled(false);
      await off.goto(`http://127.0.0.1:${nginx.port}/private.html`);
      const text = await off.evaluate(() => document.body.innerText);
      assert.match(text, /This check needs JavaScript/);
    } finally {
      await close();
    }
  });
});

describe('bad input straight to the gate', () => {
  // Sends `data`, then reads until the gate closes the connection (or `wait` ms pass).
  const raw = (data, wait = 5000) =>
    new Promise((ok, fail) => {
      const s = connect(gate.port, '127.0.0.1');
      let text = '';
      const timer = setTimeout(() => {
        s.destroy();
        ok({ text, closed: false });
      }, wait);
      s.on('data', (d) => (text += d));
      s.on('error', fail);
      s.on('close', () => {
        clearTimeout(timer);
        ok({ text, closed: true });
      });
      s.write(data);
    });

  test('oversized headers and bodies are refused', async () => {
    const big = await raw(`GET /auth HTTP/1.1\r\nHost: x\r\nCookie: ${'a'.repeat(16384)}\r\n\r\n`);
    assert.match(big.text, /^HTTP\/1\.1 431/);
    assert.ok(big.closed);
    const body = 'stamp=' + 'x'.repeat(8000);
    const post = await raw(
      `POST /.stamp/verify HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: ${body.length}\r\n\r\n${body}`,
    );
    assert.match(post.text, /^HTTP\/1\.1 413/);
    const garbage = await raw('\x16\x03\x01 not http at all\r\n\r\n');
    assert.match(garbage.text, /^HTTP\/1\.1 400/);
  });

  test('a client that trickles its request is cut off', async () => {
    const started = Date.now();
    const slow = await raw('GET /auth HTTP/1.1\r\nHost: x\r\n', 8000);
    assert.ok(slow.closed, 'the gate kept a half-sent request open');
    assert.ok(Date.now() - started < 6000);
    // An idle keep-alive connection stays open past the request timeout.
    const idle = await raw('', 2500);
    assert.equal(idle.closed, false);
  });

  test('malformed verify forms are refused without a derivation', async () => {
    const bodies = ['', 'stamp=&stamp-challenge=', 'stamp=1:2:3&stamp-challenge=x', '%%%%'];
    for (const body of bodies) assert.equal((await verify(gate.port, body)).status, 403, body);
    const wrongType = await verify(gate.port, 'stamp=x', { 'content-type': 'text/plain' });
    assert.equal(wrongType.status, 403);
    assert.equal((await request(gate.port, { path: '/.stamp/verify' })).status, 405);
  });
});

test('with rise-after, failed checks raise the difficulty: +1 at N, +1 per doubling', async () => {
  const g = await startGate({ config: 'difficulty 1\nrise-after 2\n' });
  try {
    const difficulty = async () =>
      JSON.parse((await request(g.port, { path: '/.stamp/challenge' })).body).difficulty;
    const fail = () => verify(g.port, 'stamp=1:2:3&stamp-challenge=forged');
    assert.equal(await difficulty(), 1);
    await fail();
    assert.equal(await difficulty(), 1);
    await fail();
    assert.equal(await difficulty(), 2);
    await fail();
    await fail();
    assert.equal(await difficulty(), 3);
  } finally {
    await g.stop();
  }
});

describe('signals', () => {
  test('SIGHUP reloads the rules and the key; the replaced key holds for its grace', async () => {
    const g = await startGate({ config: 'difficulty 1\n' });
    try {
      const { body } = await solve(g.port);
      const old = passOf(await verify(g.port, body));
      const auth = (cookie, uri = '/x') =>
        request(g.port, { path: '/auth', headers: { 'x-original-uri': uri, cookie } });
      assert.equal((await auth(old)).status, 200);
      assert.equal((await auth('')).status, 401);
      writeFileSync(g.keyFile, 'a brand new key, also 32 bytes or more\n');
      writeFileSync(g.configFile, 'difficulty 1\nexempt /open/\n');
      g.child.kill('SIGHUP');
      await g.waitForLog(/event=reloaded/);
      assert.match(g.log(), /event=reloaded/);
      assert.equal((await auth('', '/open/a')).status, 200);
      assert.equal((await auth(old)).status, 200, 'the old key still holds');
      const fresh = passOf(await verify(g.port, (await solve(g.port)).body));
      assert.notEqual(fresh, old);
      assert.equal((await auth(fresh)).status, 200, 'a pass under the new key');
      // A broken configuration is refused and the running one kept.
      writeFileSync(g.configFile, 'difficulty nine\n');
      g.child.kill('SIGHUP');
      await g.waitForLog(/event=reload_failed/);
      assert.match(g.log(), /event=reload_failed error="[^"]*line 1: difficulty/);
      assert.equal((await auth('', '/open/a')).status, 200);
      assert.doesNotMatch(g.log(), /a brand new key|thirty-two bytes/);
    } finally {
      await g.stop();
    }
  });

  test('SIGTERM lets a check in hand finish, then exits 0', async () => {
    const g = await startGate({ config: 'difficulty 1\n' });
    const { body } = await solve(g.port);
    const pending = verify(g.port, body);
    await new Promise((r) => setTimeout(r, 5));
    g.child.kill('SIGTERM');
    const res = await pending;
    assert.equal(res.status, 303);
    const { code, signal } = await g.exited;
    assert.equal(signal, null);
    assert.equal(code, 0);
    assert.match(await g.waitForLog(/event=stopped/), /event=stopping signal=TERM[\s\S]*event=stopped/);
    await g.stop();
  });
});

describe('a farm', () => {
  test('two gates on one redis-server: a stamp spent on one is refused by the other', async () => {
    const redis = await startRedis();
    const a = await startGate({ config: 'difficulty 1\n', args: ['--redis', redis.url] });
    const b = await startGate({ config: 'difficulty 1\n', args: ['--redis', redis.url] });
    try {
      const { body } = await solve(a.port); // the challenge is good on both: one key
      const first = await verify(b.port, body);
      assert.equal(first.status, 303);
      const again = await verify(a.port, body);
      assert.equal(again.status, 403);
      assert.match(await a.waitForLog(/code=replayed/), /code=replayed/);
      // The pass from b holds on a (same key, same host name given).
      const host = 'farm.example';
      const s = await solve(a.port);
      const pass = passOf(await verify(a.port, s.body, { host }));
      const res = await request(b.port, {
        path: '/auth',
        headers: { 'x-original-uri': '/', cookie: pass, host },
      });
      assert.equal(res.status, 200);
    } finally {
      await a.stop();
      await b.stop();
      await redis.stop();
    }
  });
});
