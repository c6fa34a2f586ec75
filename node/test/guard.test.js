'use strict';
// guard() and challengeHandler() on a real node:http server: a page's round trip (challenge,
// stamp, form post) in each way a stamp can come (form field, JSON field, headers), form-bound
// stamps, refusals with their status, and the body the route still gets.
const assert = require('node:assert/strict');
const { createServer } = require('node:http');
const { after, before, describe, it } = require('node:test');
const stamp = require('stamp-pow');

const challenges = new stamp.Challenges({
  secret: 'guard test secret, thirty-two bytes or more',
  ttl: 60,
});
const verifier = new stamp.Verifier({ difficulty: 0, challenges });
// The form-bound resource: the challenge, ':' and the form's fields in a fixed order.
const boundResource = (req, challenge) =>
  `${challenge}:${JSON.stringify([req.body.name ?? '', req.body.email ?? ''])}`;

const routes = {
  'GET /challenge': challengeHandler(),
  'POST /plain': stamp.guard({ verifier }),
  // Who sent it, by a header here, so that one test's forgery does not hold back the others.
  'POST /bound': stamp.guard({
    verifier,
    resource: boundResource,
    client: (req) => req.headers['x-client'] ?? '',
  }),
  // The field's text as it came, unescaped.
  'POST /raw': stamp.guard({
    verifier,
    resource: (req, challenge) => `${challenge}:${req.body.name}`,
    client: (req) => req.headers['x-client'] ?? '',
  }),
  'POST /busy': stamp.guard({
    verifier: new stamp.Verifier({ difficulty: 0, challenges, concurrency: 1, maxWait: 0 }),
  }),
  'POST /throws': stamp.guard({
    verifier,
    resource: () => {
      throw new Error('boom');
    },
  }),
};
function challengeHandler() {
  return stamp.challengeHandler({ challenges, difficulty: 0 });
}

let server, base;
before(async () => {
  server = createServer(async (req, res) => {
    const route = routes[`${req.method} ${req.url}`];
    if (!route) return res.writeHead(404).end();
    if (req.method === 'GET') return route(req, res);
    // node:http style: no next; the guard answers refusals itself and says whether to go on.
    if (await route(req, res)) {
      res
        .writeHead(200, { 'content-type': 'application/json' })
        .end(JSON.stringify({ ok: true, stamp: req.stamp, body: req.body }));
    }
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  base = `http://127.0.0.1:${server.address().port}`;
});
after(async () => {
  server.close();
  await verifier.close();
});

async function fresh() {
  const response = await fetch(`${base}/challenge`);
  assert.equal(response.headers.get('cache-control'), 'no-store');
  return response.json();
}

async function post(path, body, { type = 'form', headers = {} } = {}) {
  const init = { method: 'POST', headers: { ...headers } };
  if (type === 'form') {
    init.headers['content-type'] = 'application/x-www-form-urlencoded';
    init.body = new URLSearchParams(body).toString();
  } else if (type === 'json') {
    init.headers['content-type'] = 'application/json';
    init.body = typeof body === 'string' ? body : JSON.stringify(body);
  }
  const response = await fetch(`${base}${path}`, init);
  return {
    status: response.status,
    retryAfter: response.headers.get('retry-after'),
    json: await response.json(),
  };
}

describe('guard', () => {
  it('answers a challenge with its difficulty and lifetime', async () => {
    const { challenge, difficulty, expiresIn } = await fresh();
    assert.match(challenge, /^[A-Za-z0-9_-]{76}$/);
    assert.equal(difficulty, 0);
    assert.equal(expiresIn, 60);
  });

  it('lets through a stamp sent as a form field, a JSON field or headers, once', async () => {
    for (const way of ['form', 'json', 'headers']) {
      const { challenge } = await fresh();
      const minted = await stamp.mint(challenge, 0);
      const send = () =>
        way === 'headers'
          ? post('/plain', undefined, {
              type: 'none',
              headers: { 'x-stamp': minted, 'x-stamp-challenge': challenge },
            })
          : post(
              '/plain',
              { stamp: minted, 'stamp-challenge': challenge, note: 'kept' },
              { type: way },
            );
      const first = await send();
      assert.equal(first.status, 200, way);
      assert.equal(first.json.stamp.challenge, challenge);
      assert.equal(first.json.stamp.clock, Number(minted.split(':')[1]));
      if (way !== 'headers')
        assert.equal(first.json.body.note, 'kept', 'the route still gets the body');
      assert.deepEqual(
        await send(),
        { status: 403, retryAfter: null, json: { error: 'replayed' } },
        way,
      );
    }
  });

  it('binds a stamp to the form: another field value is refused', async () => {
    const { challenge } = await fresh();
    const form = { name: 'Ada', email: 'ada@example.org' };
    const minted = await stamp.mint(`${challenge}:${JSON.stringify([form.name, form.email])}`, 0);
    const fields = { ...form, stamp: minted, 'stamp-challenge': challenge };
    const eve = { headers: { 'x-client': 'eve' } };
    assert.equal(
      (await post('/bound', { ...fields, email: 'eve@example.org' }, eve)).json.error,
      'digest_mismatch',
    );
    assert.equal((await post('/bound', fields, { headers: { 'x-client': 'ada' } })).status, 200);
  });

  it('refuses what lacks a good stamp or challenge, with the code and status', async () => {
    const { challenge } = await fresh();
    const minted = await stamp.mint(challenge, 0);
    const forged =
      challenge.slice(0, 60) + (challenge[60] === 'A' ? 'B' : 'A') + challenge.slice(61);
    const cases = [
      ['nothing', {}, 'form', 403, 'challenge_invalid'],
      ['no challenge', { stamp: minted }, 'form', 403, 'challenge_invalid'],
      [
        'a forged challenge',
        { stamp: minted, 'stamp-challenge': forged },
        'form',
        403,
        'challenge_invalid',
      ],
      [
        'a challenge with a lone surrogate',
        `{"stamp":"${minted}","stamp-challenge":"${challenge.slice(0, 75)}\\ud800"}`,
        'json',
        403,
        'challenge_invalid',
      ],
      ['no stamp', { 'stamp-challenge': challenge }, 'form', 403, 'malformed'],
      [
        'a stamp that is not a string',
        { stamp: 5, 'stamp-challenge': challenge },
        'json',
        403,
        'malformed',
      ],
      ['bad JSON', '{"stamp":', 'json', 403, 'malformed'],
      ['JSON that is not an object', 'null', 'json', 403, 'malformed'],
      ['a JSON array', '[1]', 'json', 403, 'malformed'],
      ['a body over the limit', { pad: 'x'.repeat(70000) }, 'form', 413, 'too_large'],
    ];
    for (const [name, body, type, status, error] of cases) {
      const answer = await post('/plain', body, { type });
      assert.equal(answer.status, status, name);
      assert.deepEqual(answer.json, { error }, name);
    }
  });

  it('takes a stamp with whitespace around it, as scripts print it', async () => {
    for (const [pad, way] of [
      [['', '\n'], 'form'],
      [[' ', '\r\n'], 'json'],
      [['\t', ' '], 'form'],
    ]) {
      const { challenge } = await fresh();
      const minted = await stamp.mint(challenge, 0);
      const answer = await post(
        '/plain',
        { stamp: pad[0] + minted + pad[1], 'stamp-challenge': `${challenge}\n` },
        { type: way },
      );
      assert.equal(answer.status, 200, JSON.stringify(pad));
    }
    const { challenge } = await fresh();
    const inside = (await stamp.mint(challenge, 0)).replace(':', ': ');
    const answer = await post('/plain', { stamp: inside, 'stamp-challenge': challenge });
    assert.deepEqual(answer.json, { error: 'malformed' }, 'the stamp itself stays strict');
  });

  it('answers 403, not 500, for a form-bound route sent what it cannot read', async () => {
    const { challenge } = await fresh();
    const minted = await stamp.mint(challenge, 0);
    const headers = { 'x-stamp': minted, 'x-stamp-challenge': challenge, 'x-client': 'm' };
    const multipart = new FormData();
    multipart.set('name', 'Ada');
    const response = await fetch(`${base}/bound`, { method: 'POST', headers, body: multipart });
    assert.deepEqual([response.status, await response.json()], [403, { error: 'malformed' }]);
    // A field holding a lone surrogate (JSON can carry one) is no text a stamp was minted for.
    const surrogate = await post(
      '/raw',
      `{"name":"\\udc00","email":"","stamp":"${minted}","stamp-challenge":"${challenge}"}`,
      { type: 'json', headers: { 'x-client': 'm' } },
    );
    assert.deepEqual([surrogate.status, surrogate.json], [403, { error: 'malformed' }]);
  });

  it('answers 503 with Retry-After when no derivation slot is free', async () => {
    const pairs = await Promise.all(
      Array.from({ length: 6 }, async () => {
        const { challenge } = await fresh();
        return { stamp: await stamp.mint(challenge, 0), 'stamp-challenge': challenge };
      }),
    );
    const answers = await Promise.all(pairs.map((p) => post('/busy', p)));
    const busy = answers.filter((a) => a.status === 503);
    assert.ok(answers.some((a) => a.status === 200));
    assert.ok(busy.length > 0, 'some are refused as busy');
    for (const a of busy) assert.deepEqual([a.json, a.retryAfter], [{ error: 'busy' }, '1']);
  });

  it("answers the Verifier's refusals with their statuses, and 429 or 503 with Retry-After", async () => {
    for (const [code, status] of [
      ['rate_limited', 429],
      ['store_unavailable', 503],
      ['spend_unknown', 503],
      ['ENOMEM', 503],
      ['stale', 403],
    ]) {
      const verifier = {
        check: async () => {
          throw Object.assign(new Error(code), { code });
        },
      };
      let head;
      const res = { writeHead: (...args) => (head = args), end() {} };
      const req = { headers: { 'x-stamp': 'x' }, body: {}, socket: {} };
      assert.equal(await stamp.guard({ verifier })(req, res), false);
      assert.equal(head[0], status, code);
      assert.equal(head[1]['retry-after'], status === 403 ? undefined : '1', code);
    }
  });

  it('tells the page the difficulty the Verifier will demand, set in one place', async () => {
    const floored = new stamp.Verifier({ difficulty: 1, challenges });
    let load = 0;
    const issue = (options) =>
      new Promise((resolve) => {
        const res = {
          writeHead: (status) => assert.equal(status, 200),
          end: (text) => resolve(JSON.parse(text)),
        };
        stamp.challengeHandler(options)({ headers: {} }, res);
      });
    // From the Verifier: its floor, or more by the callback (say, under load); never less.
    const raised = { verifier: floored, difficulty: () => (load > 0.8 ? 2 : 0) };
    assert.equal((await issue(raised)).difficulty, 1);
    load = 0.9;
    const hard = await issue(raised);
    assert.equal(hard.difficulty, 2);
    assert.equal(challenges.check(hard.challenge), 2, 'signed into the challenge');
    // The older form, given the Challenges alone, still tells no less than a Verifier of them.
    assert.equal((await issue({ challenges, difficulty: 0 })).difficulty, 1);
    // What the page mints at the difficulty it was told is accepted; less is not.
    const told = await issue({ verifier: floored });
    const minted = await stamp.mint(told.challenge, told.difficulty);
    assert.equal(typeof (await floored.check(minted, told.challenge)), 'number');
    const weak = await stamp.mint(hard.challenge, 1);
    await assert.rejects(floored.check(weak, hard.challenge), { code: 'below_required' });
    await floored.close();
    const plain = new stamp.Verifier({ difficulty: 0 });
    assert.throws(() => stamp.challengeHandler({ verifier: plain }), {
      code: 'ERR_INVALID_ARG_TYPE',
    });
    await plain.close();
    assert.throws(() => stamp.challengeHandler({ verifier: floored, challenges }), {
      code: 'ERR_INVALID_ARG_VALUE',
    });
  });

  it('hands errors to next(), or answers 500 without it', async () => {
    const { challenge } = await fresh();
    assert.deepEqual((await post('/throws', { 'stamp-challenge': challenge })).json, {
      error: 'internal',
    });
    let passed;
    const fakeReq = { headers: {}, body: { 'stamp-challenge': challenge } };
    await routes['POST /throws'](fakeReq, {}, (err) => {
      passed = err;
    });
    assert.equal(passed.message, 'boom');
    assert.throws(() => stamp.guard({}), { code: 'ERR_INVALID_ARG_TYPE' });
    assert.throws(() => stamp.challengeHandler({ challenges, difficulty: 65 }), {
      code: 'ERR_OUT_OF_RANGE',
    });
  });
});
