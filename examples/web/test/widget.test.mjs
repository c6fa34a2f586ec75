// <stamp-widget> in headless Chromium against a server of the Node package's own parts
// (Challenges, Verifier, guard) run in this process: work started on focus and done before
// submit, an early submit held until done, the answer followed as a form's would be (a 303 ends
// on the thanks page, an HTML answer replaces the page, a listener may take over; the native
// mode), refusals in words and the automatic re-mint of the mendable ones, the challenge's
// difficulty, the form-bound mode, a challenge refetched before it expires, every worker ended at
// once after removal, the worker cap, keyboard-only use, axe-core finding no violation in any
// state, and a status announced about once a second.
//   SCREENSHOTS=dir  also saves the element in each state to dir/widget-<state>.png
import assert from 'node:assert/strict';
import { createReadStream, existsSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { extname, join, normalize } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

import { launch, processorSeconds } from '../../../web/test/harness.mjs';

const require = createRequire(import.meta.url);
const stamp = require('stamp-pow');
const here = fileURLToPath(new URL('.', import.meta.url));
const dist = join(here, '..', '..', '..', 'web', 'dist');
const axePath = join(here, '..', '..', '..', 'web', 'node_modules', 'axe-core', 'axe.min.js');

// ---- the server -------------------------------------------------------------------------------

const secret = 'widget test secret, at least thirty-two bytes';
const challenges = new stamp.Challenges({ secret, ttl: 120 });
// Same secret, short lifetime: a page gets a challenge that expires while it is open.
const shortLived = new stamp.Challenges({ secret, ttl: 7 });
const verifier = new stamp.Verifier({ difficulty: 1, challenges });
const server = { difficulty: 1, challengesIssued: 0, posts: [] };
const bound = (req, challenge) =>
    `${challenge}:${JSON.stringify(['name', 'email', 'note'].map((f) => req.body[f] ?? ''))}`;
const guards = {
    '/submit': stamp.guard({ verifier }),
    '/bound': stamp.guard({ verifier, resource: bound }),
    '/bound-native': stamp.guard({ verifier, resource: bound }),
    '/signup': stamp.guard({ verifier }),
    '/signup-html': stamp.guard({ verifier }),
    '/mend': stamp.guard({ verifier }),
};
// What an accepted form is answered, by route: a 303 to the thanks page (the README's server),
// a page of HTML, or (the rest) JSON.
const answers = {
    '/signup': (req, res) => res.writeHead(303, { location: '/thanks' }).end(),
    '/bound-native': (req, res) => res.writeHead(303, { location: '/thanks' }).end(),
    '/signup-html': (req, res) =>
        res
            .writeHead(200, { 'content-type': 'text/html; charset=utf-8' })
            .end(
                `<!doctype html><title>Welcome</title><p id="welcome">Welcome, ${req.body.name}</p>` +
                    '<script>window.welcomeRan = true;</script>',
            ),
};
// /mend answers its first `left` posts with the refusal `code` (and the guard's status for it),
// then lets the guard decide.
server.mend = { code: 'stale', status: 403, left: 0 };

const page = (
    body,
) => `<!doctype html><html lang="en"><meta charset="utf-8"><title>widget test</title>
<script type="module" src="/stamp/widget.js"></script>
<script>
  window.events = [];
  window.states = [];
  for (const type of ['stamp-accepted', 'stamp-refused', 'stamp-done'])
    addEventListener(type, async (e) => {
      const entry = { type, at: performance.now(), state: e.target.getAttribute('state') };
      if (e.detail && e.detail.code) Object.assign(entry, { code: e.detail.code, text: e.detail.text });
      if (e.detail && e.detail.response) entry.body = await e.detail.response.clone().json().catch(() => null);
      window.events.push(entry);
    }, true);
  // Every state the element passes through, in order.
  new MutationObserver((records) => {
    for (const r of records)
      if (r.attributeName === 'state') window.states.push(r.target.getAttribute('state'));
  }).observe(document, { subtree: true, attributes: true, attributeFilter: ['state'] });
</script>
<main><h1>Widget test</h1>${body}</main></html>`;
const form = (widget, action = '/submit', attributes = 'method="post"') =>
    page(`<form ${attributes} action="${action}">
  <label for="name">Name</label> <input id="name" name="name">
  <label for="email">Email</label> <input id="email" name="email">
  ${widget}
  <button id="send">Send</button>
</form>`);
const pages = {
    '/focus.html': form('<stamp-widget challenge="/challenge"></stamp-widget>'),
    '/submit.html': form('<stamp-widget challenge="/challenge" start="submit"></stamp-widget>'),
    '/multipart.html': form(
        '<stamp-widget challenge="/challenge" start="submit"></stamp-widget>',
        '/submit',
        'method="post" enctype="multipart/form-data"',
    ),
    '/get.html': form(
        '<stamp-widget challenge="/challenge" start="submit"></stamp-widget>',
        '/submit',
        'method="get"',
    ),
    '/light.html': form(
        '<stamp-widget challenge="/challenge" start="submit" light></stamp-widget>',
    ),
    // A textarea, whose line breaks a submission sends as CRLF.
    '/bound.html': form(
        '<textarea id="note" name="note"></textarea>' +
            '<stamp-widget challenge="/challenge" bind="name email note"></stamp-widget>',
        '/bound',
    ),
    '/bound-native.html': form(
        '<textarea id="note" name="note"></textarea>' +
            '<stamp-widget challenge="/challenge" bind="name email note" submit="native"></stamp-widget>',
        '/bound-native',
    ),
    '/expiring.html': form(
        '<stamp-widget challenge="/challenge-short" start="load"></stamp-widget>',
    ),
    '/translated.html':
        `<style>stamp-widget::part(box) { border-color: rgb(1, 2, 3); }</style>` +
        form(
            '<stamp-widget challenge="/challenge" start="submit" label="Vérifier la visite" ' +
                'text-idle="Pas encore vérifié" text-done="Vérifié"></stamp-widget>',
        ),
    '/forever.html': form('<stamp-widget challenge="/challenge-hard" start="load"></stamp-widget>'),
    // The README's snippet: the default start and submit, a server that answers with a 303.
    '/readme.html': form(
        '<stamp-widget challenge="/challenge" start="focus"></stamp-widget>',
        '/signup',
    ),
    '/native-load.html': form(
        '<stamp-widget challenge="/challenge" start="load" submit="native"></stamp-widget>',
        '/signup',
    ),
    '/native-submit.html': form(
        '<stamp-widget challenge="/challenge" start="submit" submit="native"></stamp-widget>',
        '/signup',
    ),
    '/refusals.html': form(
        '<stamp-widget challenge="/challenge-easy" start="submit" text-replayed="Schon benutzt">' +
            '</stamp-widget>',
        '/refuse',
    ),
    '/mend.html': form(
        '<stamp-widget challenge="/challenge" start="submit"></stamp-widget>',
        '/mend',
    ),
    // The endpoint's difficulty (0) wins over the element's; without one, the element's (1).
    '/difficulty-given.html': form(
        '<stamp-widget challenge="/challenge-easy" start="load" difficulty="1"></stamp-widget>',
    ),
    '/difficulty-missing.html': form(
        '<stamp-widget challenge="/challenge-bare" start="load" difficulty="1"></stamp-widget>',
    ),
    '/thanks':
        '<!doctype html><html lang="en"><title>Thanks</title><h1 id="thanks">Thanks</h1></html>',
};

function sendJson(res, status, body) {
    res.writeHead(status, { 'content-type': 'application/json', 'cache-control': 'no-store' }).end(
        JSON.stringify(body),
    );
}

const http = createServer(async (req, res) => {
    const path = new URL(req.url, 'http://x').pathname;
    if (req.method === 'GET' && path.startsWith('/challenge')) {
        server.challengesIssued += 1;
        const issuer = path === '/challenge-short' ? shortLived : challenges;
        // A difficulty no attempt meets in a test's time, for the pages that must keep working;
        // one attempt's, for the pages that only need a stamp; none, for an older endpoint.
        const difficulty =
            { '/challenge-hard': 12, '/challenge-easy': 0 }[path] ?? server.difficulty;
        const answer = { challenge: issuer.issue(difficulty), difficulty, expiresIn: issuer.ttl };
        if (path === '/challenge-bare') delete answer.difficulty;
        return sendJson(res, 200, answer);
    }
    if (req.method === 'POST' && path === '/refuse') {
        // Answers what the query says: { error: code } with a status, or a page of `type`.
        server.refusals = (server.refusals ?? 0) + 1;
        const q = new URL(req.url, 'http://x').searchParams;
        const status = Number(q.get('status') ?? 403);
        if (q.has('type'))
            return res.writeHead(status, { 'content-type': q.get('type') }).end('<p>no');
        return sendJson(res, status, { error: q.get('code') });
    }
    if (req.method === 'POST' && path === '/mend' && server.mend.left > 0) {
        server.mend.left -= 1;
        server.posts.push({ path, through: false });
        return sendJson(res, server.mend.status, { error: server.mend.code });
    }
    if ((req.method === 'POST' || req.method === 'GET') && guards[path]) {
        const through = await guards[path](req, res);
        server.posts.push({ path, through, body: req.body });
        if (through && answers[path]) return answers[path](req, res);
        // A multipart body is the route's own to read; the test only needs its name field.
        const name =
            req.body?.name ?? new URL(req.url, 'http://x').searchParams.get('name') ?? 'multipart';
        if (through) sendJson(res, 200, { ok: true, name, challenge: req.stamp.challenge });
        return;
    }
    if (pages[path]) {
        return res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' }).end(pages[path]);
    }
    if (path.startsWith('/stamp/')) {
        const file = normalize(join(dist, path.slice('/stamp/'.length)));
        if (file.startsWith(dist) && existsSync(file) && statSync(file).isFile()) {
            const types = { '.js': 'text/javascript', '.wasm': 'application/wasm' };
            res.writeHead(200, {
                'content-type': types[extname(file)] || 'application/octet-stream',
            });
            return createReadStream(file).pipe(res);
        }
    }
    res.writeHead(404).end();
});

let base, chromium;
before(async () => {
    await new Promise((ok) => http.listen(0, '127.0.0.1', ok));
    base = `http://127.0.0.1:${http.address().port}`;
    chromium = await launch();
});
after(async () => {
    await chromium.close();
    http.close();
    await verifier.close();
});

// A page whose navigator says `hardwareConcurrency` and `deviceMemory` when given, and which
// counts the Web Workers made and terminated.
async function open(path, { hardwareConcurrency, deviceMemory } = {}) {
    const p = await chromium.browser.newPage();
    p.on('pageerror', (err) => console.error('page error:', err.message));
    await p.evaluateOnNewDocument(
        (hc, dm) => {
            if (hc !== undefined)
                Object.defineProperty(Navigator.prototype, 'hardwareConcurrency', {
                    get: () => hc,
                });
            if (dm !== undefined)
                Object.defineProperty(Navigator.prototype, 'deviceMemory', { get: () => dm });
            const Base = window.Worker;
            window.workers = { made: 0, ended: 0 };
            window.Worker = class extends Base {
                constructor(...args) {
                    super(...args);
                    window.workers.made += 1;
                }
                terminate() {
                    window.workers.ended += 1;
                    super.terminate();
                }
            };
        },
        hardwareConcurrency,
        deviceMemory,
    );
    await p.goto(`${base}${path}`);
    await p.waitForFunction(
        () =>
            customElements.get('stamp-widget') &&
            document.querySelector('stamp-widget').hasAttribute('state'),
    );
    return p;
}

const stateOf = (p) => p.$eval('stamp-widget', (w) => w.getAttribute('state'));
const waitState = (p, state, timeout = 60000) =>
    p.waitForFunction(
        (s) => document.querySelector('stamp-widget').getAttribute('state') === s,
        { timeout },
        state,
    );
const waitEvent = (p, type, timeout = 60000) =>
    p
        .waitForFunction((t) => window.events.find((e) => e.type === t), { timeout }, type)
        .then((h) => h.jsonValue());
const statusText = (p) =>
    p.$eval('stamp-widget', (w) => (w.shadowRoot || w).querySelector('[part=status]').textContent);
const clickRetry = (p) =>
    p.$eval('stamp-widget', (w) => (w.shadowRoot || w).querySelector('[part=retry]').click());
const hidden = (p) =>
    p.$$eval('stamp-widget input[type=hidden]', (inputs) =>
        Object.fromEntries(inputs.map((i) => [i.name, i.value])),
    );

describe('<stamp-widget>', () => {
    test('starts on first focus, is done before submit, and its stamp is accepted once', async () => {
        const p = await open('/focus.html');
        assert.equal(await stateOf(p), 'idle');
        await sleep(300);
        assert.equal(await p.evaluate(() => window.workers.made), 0, 'no work before focus');
        await p.focus('#name');
        await p.keyboard.type('Ada');
        await waitState(p, 'done');
        const inputs = await hidden(p);
        assert.match(inputs.stamp, /^1:\d+:[0-9a-f]{32}:0[0-9a-f]{63}$/);
        assert.match(inputs['stamp-challenge'], /^[A-Za-z0-9_-]{76}$/);
        // The server would accept exactly this stamp for this challenge.
        const posted = server.posts.length;
        await p.click('#send');
        const accepted = await waitEvent(p, 'stamp-accepted');
        assert.deepEqual(accepted.body, {
            ok: true,
            name: 'Ada',
            challenge: inputs['stamp-challenge'],
        });
        assert.equal(server.posts.length, posted + 1);
        assert.equal(server.posts.at(-1).body.stamp, inputs.stamp);
        // Sent again as it was, the spent stamp is refused.
        const again = await p.evaluate(
            async (body) =>
                (
                    await fetch('/submit', {
                        method: 'POST',
                        body: new URLSearchParams(body),
                    })
                ).json(),
            server.posts.at(-1).body,
        );
        assert.deepEqual(again, { error: 'replayed' });
        await p.close();
    });

    test('holds a submit made before the work is done, then sends the form', async () => {
        const p = await open('/submit.html');
        await p.type('#name', 'Grace');
        const posted = server.posts.length;
        await p.click('#send');
        assert.equal(await stateOf(p), 'working');
        assert.equal(server.posts.length, posted, 'nothing sent while working');
        const accepted = await waitEvent(p, 'stamp-accepted');
        const done = await p.evaluate(() => window.events.find((e) => e.type === 'stamp-done'));
        assert.ok(done.at <= accepted.at);
        assert.equal(accepted.body.name, 'Grace');
        assert.equal(server.posts.length, posted + 1);
        await p.close();
    });

    test('sends a multipart or GET form too, its stamp in the headers the guard reads', async () => {
        for (const [path, name] of [
            ['/multipart.html', 'multipart'],
            ['/get.html', 'Gauss'],
        ]) {
            const p = await open(path);
            await p.type('#name', 'Gauss');
            await p.click('#send');
            const accepted = await waitEvent(p, 'stamp-accepted');
            assert.deepEqual([accepted.body.ok, accepted.body.name], [true, name], path);
            await p.close();
        }
    });

    test('shows a refusal, and a retry mints on a new challenge and sends again', async () => {
        server.difficulty = 0; // the page is told 0; the Verifier demands 1
        try {
            const p = await open('/submit.html');
            await p.click('#send');
            await waitState(p, 'error');
            const refused = await p.evaluate(() =>
                window.events.find((e) => e.type === 'stamp-refused'),
            );
            assert.deepEqual(refused.body, { error: 'below_required' });
            assert.equal(refused.code, 'below_required');
            assert.equal(await statusText(p), refused.text);
            const first = server.posts.at(-1).body['stamp-challenge'];
            server.difficulty = 1;
            const issued = server.challengesIssued;
            await clickRetry(p);
            const accepted = await waitEvent(p, 'stamp-accepted');
            assert.equal(server.challengesIssued, issued + 1);
            assert.notEqual(accepted.body.challenge, first);
            await p.close();
        } finally {
            server.difficulty = 1;
        }
    });

    test('binds the stamp to the named fields (form-bound mode) and starts on submit', async () => {
        // Sent by fetch or by the browser, a multi-line value arrives as the stamp bound it.
        for (const path of ['/bound.html', '/bound-native.html']) {
            const p = await open(path);
            await p.focus('#name');
            await sleep(200);
            assert.equal(await stateOf(p), 'idle', 'form-bound work waits for the submit');
            await p.type('#name', 'Ada');
            await p.type('#email', 'ada@example.org');
            await p.type('#note', 'two\nlines');
            const posted = server.posts.length;
            if (path === '/bound.html') {
                await p.click('#send');
                const accepted = await waitEvent(p, 'stamp-accepted');
                assert.equal(accepted.body.name, 'Ada');
            } else {
                await Promise.all([p.waitForNavigation({ timeout: 60000 }), p.click('#send')]);
                assert.equal(new URL(p.url()).pathname, '/thanks');
            }
            assert.equal(server.posts.length, posted + 1, path);
            // What the page minted for is what the guard rebuilt from the body.
            const { body, through } = server.posts.at(-1);
            assert.equal(through, true, path);
            assert.deepEqual(
                [body.name, body.email, body.note],
                ['Ada', 'ada@example.org', 'two\r\nlines'],
                path,
            );
            await p.close();
        }
    });

    test('ends where the form would without it: a 303 is followed, an HTML answer replaces the page, a listener may take over', async () => {
        // The README's snippet against a server that answers an accepted form with a 303.
        let p = await open('/readme.html');
        await p.focus('#name');
        await p.keyboard.type('Ada');
        await waitState(p, 'done');
        await Promise.all([p.waitForNavigation(), p.click('#send')]);
        assert.equal(new URL(p.url()).pathname, '/thanks');
        assert.equal(await p.$eval('#thanks', (h) => h.textContent), 'Thanks');
        assert.deepEqual(
            [server.posts.at(-1).path, server.posts.at(-1).through],
            ['/signup', true],
        );
        await p.close();

        // A 2xx page of HTML is shown in place of the form's, its scripts run.
        p = await open('/readme.html');
        await p.$eval('form', (f) => {
            f.action = '/signup-html';
        });
        await p.type('#name', 'Grace');
        await p.click('#send');
        await p.waitForFunction(() => document.getElementById('welcome'), { timeout: 60000 });
        assert.deepEqual(
            await p.evaluate(() => [
                document.getElementById('welcome').textContent,
                window.welcomeRan,
                document.querySelector('stamp-widget'),
                location.pathname,
            ]),
            ['Welcome, Grace', true, null, '/readme.html'],
        );
        await p.close();

        // A listener that calls preventDefault() takes the answer over: the page stays.
        p = await open('/readme.html');
        await p.evaluate(() =>
            document.querySelector('form').addEventListener('stamp-accepted', (e) => {
                e.preventDefault();
                window.tookOver = {
                    redirected: e.detail.response.redirected,
                    url: e.detail.response.url,
                };
            }),
        );
        await p.type('#name', 'Alan');
        await p.click('#send');
        await p.waitForFunction(() => window.tookOver, { timeout: 60000 });
        await sleep(300);
        assert.equal(new URL(p.url()).pathname, '/readme.html');
        assert.deepEqual(await p.evaluate(() => window.tookOver), {
            redirected: true,
            url: `${base}/thanks`,
        });
        assert.equal(await stateOf(p), 'done');
        await p.close();
    });

    test('submit="native" lets the browser send the form and follow the 303', async () => {
        for (const path of ['/native-load.html', '/native-submit.html']) {
            const p = await open(path);
            await p.type('#name', 'Ada');
            if (path === '/native-load.html') await waitState(p, 'done');
            const posted = server.posts.length;
            await Promise.all([p.waitForNavigation({ timeout: 60000 }), p.click('#send')]);
            assert.equal(new URL(p.url()).pathname, '/thanks', path);
            assert.equal(server.posts.length, posted + 1, path);
            const { through, body } = server.posts.at(-1);
            assert.equal(through, true, path);
            assert.match(body.stamp, /^1:/, path);
            await p.close();
        }
    });

    test('says a refusal in words, never its code, in the page’s words where it gives them', async () => {
        const p = await open('/refusals.html');
        await p.$eval('stamp-widget', (w) => {
            w.strings = { shiny_new_code: 'Neuer Grund' };
        });
        const cases = [
            // code, status, or a page of another type instead of JSON
            ['replayed', 403],
            ['busy', 503],
            ['rate_limited', 429],
            ['shiny_new_code', 403],
            ['another_code', 403],
            ['another_code', 503],
            [null, 500, 'text/plain'],
        ];
        const shown = [];
        for (const [i, [code, status, type]] of cases.entries()) {
            const query = new URLSearchParams({ status, ...(code ? { code } : { type }) });
            await p.$eval('form', (f, q) => (f.action = `/refuse?${q}`), query.toString());
            const refusals = server.refusals ?? 0;
            if (i === 0) await p.click('#send');
            else await clickRetry(p);
            await p.waitForFunction(
                (n) => window.events.filter((e) => e.type === 'stamp-refused').length === n,
                { timeout: 30000 },
                i + 1,
            );
            await waitState(p, 'error');
            const text = await statusText(p);
            const event = await p.evaluate(() => window.events.at(-1));
            assert.equal(event.code, code ?? `HTTP ${status}`);
            assert.equal(event.text, text);
            assert.equal(server.refusals, refusals + 1, `${code}: sent once, not re-minted`);
            assert.doesNotMatch(text, /_|HTTP|\d{3}/, `${code} ${status}: "${text}"`);
            shown.push(text);
        }
        const [replayed, busy, limited, shiny, other, otherUnavailable] = shown;
        assert.equal(replayed, 'Schon benutzt');
        assert.equal(shiny, 'Neuer Grund');
        assert.equal(new Set([busy, limited, other, otherUnavailable]).size, 4, shown.join(' | '));
        await p.close();
    });

    test('a refusal a new stamp mends is minted and sent again once by itself, then asks', async () => {
        for (const [code, status] of [
            ['stale', 403],
            ['challenge_expired', 403],
            ['spend_unknown', 503],
        ]) {
            server.mend = { code, status, left: 1 };
            const p = await open('/mend.html');
            await p.type('#name', 'Ada');
            const issued = server.challengesIssued;
            await p.click('#send');
            const accepted = await waitEvent(p, 'stamp-accepted');
            assert.equal(accepted.body.name, 'Ada', code);
            assert.equal(server.challengesIssued, issued + 2, `${code}: one new challenge`);
            const seen = await p.evaluate(() => [
                window.events.filter((e) => e.type === 'stamp-refused').map((e) => e.code),
                window.states,
            ]);
            assert.deepEqual(seen[0], [code]);
            assert.ok(!seen[1].includes('error'), `${code}: ${seen[1]}`);
            await p.close();
        }
        // Refused again after its one try of its own, it asks; the user's retry tries again.
        server.mend = { code: 'stale', status: 403, left: 2 };
        const p = await open('/mend.html');
        await p.type('#name', 'Ada');
        await p.click('#send');
        await waitState(p, 'error');
        assert.equal(server.mend.left, 0);
        assert.equal(await statusText(p), 'This verification is too old.');
        await clickRetry(p);
        const accepted = await waitEvent(p, 'stamp-accepted');
        assert.equal(accepted.body.ok, true);
        await p.close();
    });

    test('mints at the difficulty the challenge gives, its own only when it gives none', async () => {
        for (const [path, want] of [
            ['/difficulty-given.html', /^0:/],
            ['/difficulty-missing.html', /^1:/],
        ]) {
            const p = await open(path);
            await waitState(p, 'done');
            assert.match((await hidden(p)).stamp, want, path);
            await p.close();
        }
    });

    test('fetches a new challenge and mints again before its challenge expires', async () => {
        const p = await open('/expiring.html');
        await waitState(p, 'done');
        const first = (await hidden(p))['stamp-challenge'];
        // Seven seconds of life, refetched five before the end.
        await p.waitForFunction(
            (c) => {
                const v = document.querySelector('stamp-widget input[name=stamp-challenge]').value;
                return v && v !== c;
            },
            { timeout: 20000 },
            first,
        );
        await waitState(p, 'done');
        await p.close();
    });

    test('removed from the page, it leaves no worker computing', async () => {
        const p = await open('/forever.html', { hardwareConcurrency: 4 });
        await waitState(p, 'working');
        await p.waitForFunction(() => window.workers.made === 4);
        const pid = chromium.browser.process().pid;
        await sleep(500);
        const busyStart = processorSeconds(pid);
        await sleep(500);
        const busy = processorSeconds(pid) - busyStart;
        // Every worker is ended as the element leaves, mid-attempt: none is kept warm for a
        // next stamp that will not come, to be torn down (a processor's work) a moment later.
        const ended = await p.$eval('stamp-widget', (w) => {
            w.remove();
            return window.workers.ended;
        });
        assert.equal(ended, 4);
        await sleep(1000);
        const idleStart = processorSeconds(pid);
        await sleep(2000);
        const idle = processorSeconds(pid) - idleStart;
        assert.ok(busy > 0.4, `busy: ${busy} s of processor time in 0.5 s`);
        assert.ok(idle < 0.25, `1 s to 3 s after removal: ${idle} s of processor time`);
        assert.equal(await p.evaluate(() => window.workers.made), 4);
        await p.close();
    });

    test('starts at most 8 workers and one per 512 MiB of device memory', async () => {
        const cases = [
            [15, 2, 4],
            [15, 8, 8],
            [32, undefined, 8],
            [3, 8, 3],
            [15, 0.25, 1],
        ];
        for (const [hardwareConcurrency, deviceMemory, want] of cases) {
            const p = await open('/forever.html', { hardwareConcurrency, deviceMemory });
            await waitState(p, 'working');
            await p.waitForFunction((n) => window.workers.made >= n, {}, want);
            await sleep(300);
            const made = await p.evaluate(() => window.workers.made);
            assert.equal(made, want, `${hardwareConcurrency} processors, ${deviceMemory} GiB`);
            await p.close();
        }
    });

    test('works from the keyboard alone', async () => {
        for (const path of ['/submit.html', '/light.html']) {
            const p = await open(path);
            await p.focus('#email');
            await p.keyboard.type('kb@example.org');
            await p.keyboard.press('Tab');
            const focused = await p.evaluate(() => {
                const w = document.querySelector('stamp-widget');
                const el = w.shadowRoot ? w.shadowRoot.activeElement : document.activeElement;
                return el && el.getAttribute('role');
            });
            assert.equal(focused, 'checkbox', path);
            await p.keyboard.press('Space');
            await waitState(p, 'done');
            assert.equal(
                await p.$eval('stamp-widget', (w) =>
                    (w.shadowRoot || w)
                        .querySelector('[role=checkbox]')
                        .getAttribute('aria-checked'),
                ),
                'true',
            );
            await p.keyboard.press('Tab');
            assert.equal(await p.evaluate(() => document.activeElement.id), 'send', path);
            await p.keyboard.press('Enter');
            const accepted = await waitEvent(p, 'stamp-accepted');
            assert.equal(accepted.body.ok, true, path);
            await p.close();
        }
    });

    test('axe-core finds no violation in any state, in the shadow root or the light DOM', async () => {
        for (const path of ['/submit.html', '/light.html']) {
            const p = await open(path);
            await p.addScriptTag({ path: axePath });
            const check = async (label) => {
                const violations = await p.evaluate(async () =>
                    (await window.axe.run(document)).violations.map(
                        (v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`,
                    ),
                );
                assert.deepEqual(violations, [], `${path}, ${label}`);
            };
            await check('idle');
            server.difficulty = 0; // refused by the Verifier: the error state
            await p.click('#send');
            await waitState(p, 'error');
            server.difficulty = 1;
            await check('error');
            await clickRetry(p);
            await check('working');
            await waitEvent(p, 'stamp-accepted');
            await check('done');
            await p.close();
        }
    });

    test('takes its strings from attributes or the strings property, and styles through ::part', async () => {
        const p = await open('/translated.html');
        const shown = () =>
            p.$eval('stamp-widget', (w) =>
                ['label', 'status'].map(
                    (part) => w.shadowRoot.querySelector(`[part=${part}]`).textContent,
                ),
            );
        assert.deepEqual(await shown(), ['Vérifier la visite', 'Pas encore vérifié']);
        assert.equal(
            await p.$eval(
                'stamp-widget',
                (w) => getComputedStyle(w.shadowRoot.querySelector('[part=box]')).borderTopColor,
            ),
            'rgb(1, 2, 3)',
        );
        await p.$eval('stamp-widget', (w) => {
            w.strings = { label: 'Besuch prüfen', done: 'Geprüft' };
        });
        await p.click('#send');
        await waitState(p, 'done');
        assert.deepEqual(await shown(), ['Besuch prüfen', 'Geprüft']);
        await p.close();
    });

    test('the status is announced at most about once a second', async () => {
        const p = await open('/forever.html');
        await waitState(p, 'working');
        const changes = await p.evaluate(
            () =>
                new Promise((resolve) => {
                    const status = document
                        .querySelector('stamp-widget')
                        .shadowRoot.querySelector('[part=status]');
                    const seen = [];
                    new MutationObserver(() => seen.push(performance.now())).observe(status, {
                        childList: true,
                        characterData: true,
                        subtree: true,
                    });
                    setTimeout(() => resolve(seen), 3500);
                }),
        );
        assert.ok(changes.length >= 2 && changes.length <= 4, `${changes.length} updates in 3.5 s`);
        await p.close();
    });
});

test(
    'screenshots of each state',
    { skip: !process.env.SCREENSHOTS && 'set SCREENSHOTS=dir' },
    async () => {
        const p = await open('/submit.html');
        await p.setViewport({ width: 640, height: 240, deviceScaleFactor: 2 });
        const shot = async (state) => {
            const el = await p.$('stamp-widget');
            await el.screenshot({ path: join(process.env.SCREENSHOTS, `widget-${state}.png`) });
        };
        await shot('idle');
        server.difficulty = 0;
        await p.click('#send');
        await waitState(p, 'error');
        await shot('error');
        server.difficulty = 3;
        await clickRetry(p);
        await p.waitForFunction(
            () =>
                /left/.test(
                    document.querySelector('stamp-widget').shadowRoot.querySelector('[part=status]')
                        .textContent,
                ),
            { timeout: 30000 },
        );
        await shot('working');
        server.difficulty = 1;
        await p.close();
        const q = await open('/focus.html');
        await q.setViewport({ width: 640, height: 240, deviceScaleFactor: 2 });
        await q.focus('#name');
        await waitState(q, 'done');
        const el = await q.$('stamp-widget');
        await el.screenshot({ path: join(process.env.SCREENSHOTS, 'widget-done.png') });
        await q.close();
    },
);
