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
  'POST /busy': stamp.guard({
    verifier: new stamp.Verifier({ difficulty: 0, challenges, concurrency: 1, maxWait: 0 }),
  }),
  'POST /penalised': stamp.guard({
    verifier: new stamp.Verifier({ difficulty: 0, challenges, concurrency: 1, maxWait: 0 }),
    client: (req) => req.headers['x-client'] ?? '',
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
      ['no stamp', { 'stamp-challenge': challenge }, 'form', 403, 'malformed'],
      [
        'a stamp that is not a string',
        { stamp: 5, 'stamp-challenge': challenge },
        'json',
        403,
        'malformed',
      ],
      ['bad JSON', '{"stamp":', 'json', 400, 'bad_request'],
      ['a body over the limit', { pad: 'x'.repeat(70000) }, 'form', 413, 'too_large'],
    ];
    for (const [name, body, type, status, error] of cases) {
      const answer = await post('/plain', body, { type });
      assert.equal(answer.status, status, name);
      assert.deepEqual(answer.json, { error }, name);
    }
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

  it('passes the client on: after a forgery, its stamps beyond spare capacity are refused', async () => {
    const { challenge } = await fresh();
    const now = Math.floor(Date.now() / 1000);
    // Passes every cheap check and fails only once derived.
    const forged = `0:${now}:${'ab'.repeat(16)}:${'e'.repeat(64)}`;
    const send = (client, minted) =>
      post(
        '/penalised',
        { stamp: minted, 'stamp-challenge': challenge },
        {
          headers: { 'x-client': client },
        },
      );
    assert.deepEqual((await send('mallory', forged)).json, { error: 'digest_mismatch' });
    const good = await Promise.all([0, 1, 2, 3].map(() => stamp.mint(challenge, 0)));
    // A penalised client is served from spare capacity only: of its stamps at once, those that
    // find the only slot taken are refused.
    const answers = await Promise.all(good.slice(1).map((g) => send('mallory', g)));
    // Refused as busy (503) or, when the penalty alone keeps them out, rate_limited (429).
    const refused = answers.filter((a) => a.status !== 200);
    assert.ok(refused.length > 0, 'some are refused');
    for (const a of refused) {
      const { error } = a.json;
      assert.deepEqual([a.status, a.retryAfter], [error === 'busy' ? 503 : 429, '1'], error);
      assert.ok(error === 'busy' || error === 'rate_limited', error);
    }
    assert.equal((await send('alice', good[0])).status, 200, 'another client is not held back');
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
