// <stamp-widget>: drop-in proof-of-work for a form. One module, no framework, no build step:
//
//   <script type="module" src="/stamp/widget.js"></script>
//   <form method="post" action="/signup">
//     ...fields...
//     <stamp-widget challenge="/challenge"></stamp-widget>
//     <button>Sign up</button>
//   </form>
//
// It fetches a signed challenge ({ challenge, difficulty, expiresIn } from the server's
// challengeHandler), mints a stamp for it in Web Workers (stamp.js) at the difficulty the answer
// gives, as its `start` attribute says, writes the stamp and the challenge into hidden inputs,
// holds the form's submission back until it is done, and then sends the form itself with fetch,
// so that a refusal from the server's guard shows here in words and can be retried, while an
// accepted form ends where it would without the element: a redirect is followed, an HTML answer
// replaces the page.
//
// Attributes
//   challenge   URL answering the challenge JSON (required)
//   difficulty  the difficulty to mint at when the challenge's answer gives none (an answer's
//               own always wins: the server's is the one its Verifier holds the stamp to)
//   start       load | focus (default: first focus inside the form) | submit (when the control
//               is activated or the form submitted); `bind` implies submit
//   bind        "field ..." names of form fields the stamp is bound to: the resource is then the
//               challenge, ":" and the JSON array of those fields' values in that order (what the
//               server's guard must rebuild from the body, see its `resource` option)
//   name        the stamp's hidden input (default "stamp"); the challenge goes in "<name>-challenge"
//   submit      fetch (default: send the form with fetch; see "The answer") | native (let the
//               browser submit it) | none (only fill the inputs)
//   workers     Web Workers to run (default: at most 8, and one per 512 MiB of deviceMemory)
//   light       render into the light DOM instead of an open shadow root
//   label, text-<key>: the strings, for translation (or set the `strings` property to an object
//               of the same keys): idle, working, done, error, retry, left ("{s}" is the seconds
//               left), network, unavailable, memory, refused, and one per refusal code
//               (text-challenge-expired for challenge_expired, ...)
// The answer, in fetch mode
//   2xx         `stamp-accepted` ({ response }, cancelable: a listener that calls preventDefault()
//               takes over); then an answer reached by a redirect navigates to its URL, an HTML
//               answer replaces the page, any other stays here, "Verified"
//   { error }   a refusal (any other status, JSON { "error": code }): `stamp-refused`
//               ({ response, code, text }), then its sentence here; stale, challenge_expired and
//               spend_unknown are minted anew and sent again once by themselves before that
//   otherwise   an HTML page is shown as a form would show it; anything else is a refusal
// State: the `state` attribute says idle, working, done or error. Styles: CSS custom properties
// (--stamp-accent, --stamp-background, --stamp-border, --stamp-text, --stamp-radius,
// --stamp-font, --stamp-width) and the parts box, control, check, label, status, progress and retry.
import { MAX_DIFFICULTY, mint } from './stamp.js';

// The element's own strings.
const interfaceStrings = {
    label: 'Verify this visit',
    idle: 'Not verified yet',
    working: 'Verifying…',
    done: 'Verified',
    error: 'Verification failed.',
    retry: 'Try again',
    left: 'about {s} s left',
    network: 'Could not reach the server.',
    unavailable: 'The server cannot take the form right now. Try again in a moment.',
    memory: 'This device has too little free memory to verify the form.',
    refused: 'The server did not accept the form.',
};
// The server's refusals, by code (the guard's { "error": code }).
const refusalStrings = {
    malformed: 'The form’s verification was damaged on the way.',
    below_required: 'The server asks for more work than this verification did.',
    prefix_missing: 'The server could not confirm this verification.',
    digest_mismatch: 'The server could not confirm this verification.',
    stale: 'This verification is too old.',
    from_future: 'This device’s clock is ahead of the server’s: check its date and time.',
    replayed: 'This verification was used already.',
    busy: 'The server is busy. Try again in a moment.',
    store_unavailable: 'The server cannot take the form right now. Try again in a moment.',
    rate_limited: 'Too many tries from this connection. Wait a moment, then try again.',
    spend_unknown: 'The server could not confirm the form.',
    challenge_invalid: 'The page’s challenge was not accepted: reload the page.',
    challenge_expired: 'The page was open too long and its challenge ran out.',
    too_large: 'The form is too large to send.',
    bad_request: 'The server could not read the form.',
    internal: 'Something went wrong on the server.',
};
const defaultStrings = { ...interfaceStrings, ...refusalStrings };
// Each string's attribute: `label`, or text- and its key with hyphens.
const attributeOf = (key) => (key === 'label' ? 'label' : `text-${key.replaceAll('_', '-')}`);
// Refusals another stamp on a new challenge mends: minted and sent again once, unasked.
const mendable = new Set(['stale', 'challenge_expired', 'spend_unknown']);

// The status's live region is read out at most about once a second.
const announceEvery = 1000;
// A challenge is fetched again this long before it expires.
const expiryMargin = 5000;

// The element's styles: in its shadow root (`host` ":host", no scope), or in the page for the
// light DOM (`host` and scope the element's name).
const styles = (host, s) => `
${host} { display: inline-block; }
${s}.box { display: inline-flex; flex-wrap: wrap; align-items: center; gap: .5em .75em;
  padding: .6em .9em; inline-size: var(--stamp-width, 20em); max-inline-size: 100%;
  box-sizing: border-box;
  font: var(--stamp-font, inherit); color: var(--stamp-text, #1d1d1f);
  background: var(--stamp-background, #f7f7f8); border: 1px solid var(--stamp-border, #6e6e73);
  border-radius: var(--stamp-radius, 6px); }
${s}.control { inline-size: 1.5em; block-size: 1.5em; flex: none; display: grid; place-items: center;
  border: 2px solid var(--stamp-border, #6e6e73); border-radius: 4px; background: #fff;
  cursor: pointer; box-sizing: border-box; }
${s}.control:focus-visible { outline: 3px solid var(--stamp-accent, #0b57d0); outline-offset: 2px; }
${s}.check { inline-size: .9em; block-size: .9em; }
${s}[data-state=working] .check { border: 2px solid var(--stamp-accent, #0b57d0);
  border-right-color: transparent; border-radius: 50%; box-sizing: border-box;
  animation: stamp-spin .9s linear infinite; }
${s}[data-state=done] .control { background: var(--stamp-accent, #0b57d0);
  border-color: var(--stamp-accent, #0b57d0); }
${s}[data-state=done] .check { inline-size: .35em; block-size: .7em; border: solid #fff;
  border-width: 0 .18em .18em 0; transform: translateY(-.08em) rotate(45deg); }
${s}[data-state=error] .control { border-color: #b3261e; }
${s}.label { font-weight: 600; }
${s}.status { flex-basis: 100%; font-size: .875em; min-block-size: 1.3em; }
${s}[data-state=error] .status { color: #b3261e; }
${s}.progress { flex-basis: 100%; block-size: .4em; inline-size: 100%;
  accent-color: var(--stamp-accent, #0b57d0); }
${s}.retry { font: inherit; padding: .2em .8em; }
${s}[hidden] { display: none !important; }
@keyframes stamp-spin { to { transform: rotate(360deg); } }
@media (prefers-reduced-motion: reduce) {
  ${s}[data-state=working] .check { animation: none; border-right-color: var(--stamp-accent, #0b57d0);
    opacity: .6; }
}`;

let lightStyleAdded = false;
let counter = 0;

// A form's submission sends each line break of a value as CRLF (the browser's own, and fetch's
// multipart body): the bound text and the widget's urlencoded body do the same, so the server
// reads the values the stamp was minted for, whichever way the form went.
const crlf = (v) => (typeof v === 'string' ? v.replace(/\r\n|\r|\n/g, '\r\n') : v.name);

// The form's canonical text for `bind`: the JSON array of the named fields' values, in order.
export function canonicalFields(form, names) {
    const data = new FormData(form);
    return JSON.stringify(
        names.map((n) => {
            const v = data.get(n);
            return typeof v === 'string' ? crlf(v) : '';
        }),
    );
}

class StampWidget extends HTMLElement {
    static get observedAttributes() {
        return Object.keys(defaultStrings).map(attributeOf);
    }

    #root = null;
    #parts = {};
    #strings = {};
    #form = null;
    #inputs = {};
    #controller = null;
    #state = 'idle';
    #challenge = null;
    #expiryTimer = 0;
    #minted = null; // { stamp, challenge, bound }
    #submitWhenDone = false;
    #submitter = null;
    #letThrough = false;
    #lastAnnounce = 0;
    #announceTimer = 0;
    #pendingStatus = '';
    #started = false;
    #sending = false; // a fetch of the form is under way
    #mended = false; // a refusal was minted anew and sent again unasked since the user last acted
    #words = ['idle', {}]; // what the status says when not working: a string's key and values
    #listeners = [];

    connectedCallback() {
        if (!this.#root) this.#render();
        this.#form = this.closest('form');
        this.#addInputs();
        this.#listen(this.#parts.control, 'click', () => this.#activate());
        this.#listen(this.#parts.control, 'keydown', (e) => {
            if (e.key === ' ' || e.key === 'Enter') {
                e.preventDefault();
                this.#activate();
            }
        });
        this.#listen(this.#parts.retry, 'click', () => this.retry());
        if (this.#form) {
            this.#listen(this.#form, 'submit', (e) => this.#onSubmit(e));
            if (this.#startMode() === 'focus') {
                this.#listen(this.#form, 'focusin', () => this.#begin(), { once: true });
            }
        }
        this.#setState(this.#state);
        if (this.#startMode() === 'load') this.#begin();
    }

    disconnectedCallback() {
        // Leaving the page's tree ends the work: no worker goes on computing for nobody.
        this.#controller?.abort(new Error('the widget was removed'));
        this.#controller = null;
        clearTimeout(this.#expiryTimer);
        clearTimeout(this.#announceTimer);
        for (const [target, type, fn, options] of this.#listeners)
            target.removeEventListener(type, fn, options);
        this.#listeners = [];
        if (this.#state === 'working') this.#setState('idle');
        this.#started = false;
    }

    attributeChangedCallback() {
        if (this.#root) this.#showStrings();
    }

    /** Replacement strings (the keys of the text attributes: label, idle, working, ...). */
    get strings() {
        return { ...this.#strings };
    }
    set strings(value) {
        this.#strings = { ...(value || {}) };
        if (this.#root) this.#showStrings();
    }

    /** The stamp minted, or '' before it is done. */
    get stamp() {
        return this.#minted ? this.#minted.stamp : '';
    }

    /** Starts the work now (as activating the control does). */
    start() {
        this.#begin();
    }

    /** After an error: fetches a new challenge and mints again. */
    retry() {
        if (this.#state !== 'error') return;
        this.#mended = false;
        this.#minted = null;
        this.#started = false;
        this.#begin();
    }

    // ---- rendering ---------------------------------------------------------------------------

    #text(key, values = {}) {
        let s = this.#strings[key] ?? this.getAttribute(attributeOf(key)) ?? defaultStrings[key];
        for (const [k, v] of Object.entries(values)) s = s.replace(`{${k}}`, v);
        return s;
    }

    #render() {
        const light = this.hasAttribute('light');
        if (light) {
            if (!lightStyleAdded) {
                const style = document.createElement('style');
                style.textContent = styles('stamp-widget', 'stamp-widget ');
                document.head.append(style);
                lightStyleAdded = true;
            }
            this.#root = this;
        } else {
            this.#root = this.attachShadow({ mode: 'open' });
            const style = document.createElement('style');
            style.textContent = styles(':host', '');
            this.#root.append(style);
        }
        const id = `stamp-widget-${++counter}`;
        const box = document.createElement('div');
        box.className = 'box';
        box.setAttribute('part', 'box');
        box.innerHTML = `
            <div class="control" part="control" role="checkbox" tabindex="0" aria-checked="false"
                 id="${id}-control" aria-labelledby="${id}-label" aria-describedby="${id}-status">
              <span class="check" part="check"></span>
            </div>
            <span class="label" part="label" id="${id}-label"></span>
            <progress class="progress" part="progress" max="1" value="0" hidden
                      aria-labelledby="${id}-label"></progress>
            <span class="status" part="status" id="${id}-status" role="status" aria-live="polite"></span>
            <button class="retry" part="retry" type="button" hidden></button>`;
        this.#root.append(box);
        this.#parts = {
            box,
            control: box.querySelector('.control'),
            label: box.querySelector('.label'),
            progress: box.querySelector('.progress'),
            status: box.querySelector('.status'),
            retry: box.querySelector('.retry'),
        };
        this.#showStrings();
    }

    #showStrings() {
        this.#parts.label.textContent = this.#text('label');
        this.#parts.retry.textContent = this.#text('retry');
        if (this.#state !== 'working') this.#announce(this.#text(...this.#words), true);
    }

    #addInputs() {
        const name = this.getAttribute('name') || 'stamp';
        for (const [key, n] of [
            ['stamp', name],
            ['challenge', `${name}-challenge`],
        ]) {
            let input = this.#inputs[key];
            if (!input) {
                input = document.createElement('input');
                input.type = 'hidden';
                this.#inputs[key] = input;
                // In the light DOM, so that the form (and FormData of it) carries them.
                this.append(input);
            }
            input.name = n;
        }
    }

    #listen(target, type, fn, options) {
        target.addEventListener(type, fn, options);
        this.#listeners.push([target, type, fn, options]);
    }

    // The live region is rewritten at most once a second while working; a change of state is
    // said at once.
    #announce(text, now = false) {
        this.#pendingStatus = text;
        const wait = this.#lastAnnounce + announceEvery - performance.now();
        if (now || wait <= 0) {
            clearTimeout(this.#announceTimer);
            this.#announceTimer = 0;
            this.#parts.status.textContent = text;
            this.#lastAnnounce = performance.now();
        } else if (!this.#announceTimer) {
            this.#announceTimer = setTimeout(() => {
                this.#announceTimer = 0;
                this.#announce(this.#pendingStatus, true);
            }, wait);
        }
    }

    // The status says the string `key` (with `values`), the state's own by default.
    #setState(state, key = state, values = {}) {
        this.#state = state;
        this.#words = [key, values];
        this.setAttribute('state', state);
        this.#parts.box.dataset.state = state;
        const control = this.#parts.control;
        control.setAttribute(
            'aria-checked',
            state === 'done' ? 'true' : state === 'working' ? 'mixed' : 'false',
        );
        control.setAttribute('aria-busy', state === 'working' ? 'true' : 'false');
        if (state === 'error') control.setAttribute('aria-invalid', 'true');
        else control.removeAttribute('aria-invalid');
        this.#parts.progress.hidden = state !== 'working';
        this.#parts.retry.hidden = state !== 'error';
        this.#announce(this.#text(key, values), true);
    }

    // ---- the work ----------------------------------------------------------------------------

    #startMode() {
        if (this.hasAttribute('bind')) return 'submit';
        const s = this.getAttribute('start');
        return s === 'load' || s === 'submit' ? s : 'focus';
    }

    #bound() {
        const names = (this.getAttribute('bind') || '').split(/\s+/).filter(Boolean);
        return names.length && this.#form ? canonicalFields(this.#form, names) : null;
    }

    // The `workers` attribute, or 0: the module's own rule (at most 8, and one per 512 MiB of
    // the device's memory).
    #workers() {
        const n = Number(this.getAttribute('workers'));
        return Number.isInteger(n) && n > 0 ? n : 0;
    }

    #activate() {
        if (this.#state === 'error') this.retry();
        else this.#begin();
    }

    // The `difficulty` attribute, for a challenge endpoint that gives none; else undefined.
    #ownDifficulty() {
        const d = this.getAttribute('difficulty');
        return d !== null && /^\d{1,2}$/.test(d.trim()) ? Number(d) : undefined;
    }

    // The challenge endpoint's answer: { challenge, difficulty, expiresIn }. Its difficulty is
    // the one to mint at whenever it gives one, the one its Verifier holds the stamp to.
    async #fetchChallenge(signal) {
        const url = this.getAttribute('challenge');
        if (!url) throw failure('no challenge URL', 'ERR_NO_CHALLENGE');
        let response;
        try {
            response = await fetch(url, {
                signal,
                cache: 'no-store',
                headers: { accept: 'application/json' },
            });
        } catch (err) {
            throw signal.aborted ? err : failure(`challenge: ${err.message}`, 'ERR_NETWORK');
        }
        if (!response.ok) {
            const words =
                response.status >= 500 || response.status === 429 ? 'unavailable' : 'error';
            throw failure(`challenge: HTTP ${response.status}`, 'ERR_CHALLENGE', words);
        }
        const body = await response.json().catch(() => null);
        const difficulty = body?.difficulty ?? this.#ownDifficulty();
        if (
            typeof body?.challenge !== 'string' ||
            body.challenge === '' ||
            !Number.isInteger(difficulty) ||
            difficulty < 0 ||
            difficulty > MAX_DIFFICULTY
        )
            throw failure('challenge: unexpected answer', 'ERR_CHALLENGE');
        const expiresIn = Number.isFinite(body.expiresIn) ? body.expiresIn * 1000 : Infinity;
        return { challenge: body.challenge, difficulty, expiresAt: performance.now() + expiresIn };
    }

    async #begin() {
        if (this.#started || !this.isConnected) return;
        this.#started = true;
        const controller = new AbortController();
        this.#controller = controller;
        this.#setState('working');
        this.#parts.progress.value = 0;
        try {
            const challenge = await this.#fetchChallenge(controller.signal);
            if (controller.signal.aborted) return;
            this.#challenge = challenge;
            const bound = this.#bound();
            const resource =
                bound === null ? challenge.challenge : `${challenge.challenge}:${bound}`;
            const stamp = await mint(resource, challenge.difficulty, {
                threads: this.#workers(),
                signal: controller.signal,
                onProgress: (p) => this.#progress(p),
            });
            if (controller.signal.aborted) return;
            this.#minted = { stamp, challenge: challenge.challenge, bound };
            this.#inputs.stamp.value = stamp;
            this.#inputs.challenge.value = challenge.challenge;
            this.#parts.progress.value = 1;
            this.#setState('done');
            this.dispatchEvent(
                new CustomEvent('stamp-done', {
                    detail: { stamp, challenge: challenge.challenge },
                }),
            );
            this.#watchExpiry();
            if (this.#submitWhenDone) {
                this.#submitWhenDone = false;
                this.#send();
            }
        } catch (err) {
            if (controller.signal.aborted) return;
            // A submission held back stays asked for: the retry sends the form once it is done.
            this.#started = false;
            this.#setState('error', err.words || (err.code === 'ENOMEM' ? 'memory' : 'error'));
        } finally {
            if (this.#controller === controller) this.#controller = null;
        }
    }

    #progress({ attempts, attemptsPerSecond, expectedAttempts }) {
        // The search ends at a random attempt: the bar shows the chance that it has by now, and
        // since every attempt has the same chance, the time left is always expected / rate.
        this.#parts.progress.value = 1 - (1 - 1 / expectedAttempts) ** attempts;
        const left =
            attemptsPerSecond > 0
                ? Math.max(1, Math.round(expectedAttempts / attemptsPerSecond))
                : null;
        const text =
            left === null
                ? this.#text('working')
                : `${this.#text('working')} ${this.#text('left', { s: String(left) })}`;
        this.#announce(text);
    }

    // A stamp on a challenge about to expire would be refused: fetch a new one and mint again.
    #watchExpiry() {
        clearTimeout(this.#expiryTimer);
        const wait = this.#challenge.expiresAt - expiryMargin - performance.now();
        if (!Number.isFinite(wait)) return;
        this.#expiryTimer = setTimeout(
            () => {
                if (this.#state !== 'done' || !this.isConnected) return;
                this.#minted = null;
                this.#inputs.stamp.value = '';
                this.#started = false;
                this.#begin();
            },
            Math.max(0, wait),
        );
    }

    // ---- the form ----------------------------------------------------------------------------

    #onSubmit(event) {
        if (this.#letThrough) {
            this.#letThrough = false;
            return;
        }
        if (this.#sending) {
            event.preventDefault(); // the form is on its way already: no second copy
            return;
        }
        this.#mended = false;
        const mode = this.getAttribute('submit') || 'fetch';
        const stale = this.#minted && this.#minted.bound !== this.#bound(); // fields edited since
        if (this.#state === 'done' && this.#minted && !stale) {
            if (mode === 'native') return; // the browser sends it, stamp included
            event.preventDefault();
            if (mode === 'fetch') this.#send(event.submitter);
            return;
        }
        event.preventDefault();
        this.#submitter = event.submitter || null;
        this.#submitWhenDone = mode !== 'none';
        if (this.#state === 'working') return;
        this.#minted = null;
        this.#started = false;
        this.#begin();
    }

    async #send(submitter = this.#submitter) {
        const form = this.#form;
        if (!form) return;
        clearTimeout(this.#expiryTimer); // this stamp goes now; no refetch under its feet
        const mode = this.getAttribute('submit') || 'fetch';
        if (mode === 'native') {
            this.#letThrough = true;
            form.requestSubmit(submitter && submitter.form === form ? submitter : undefined);
            return;
        }
        const data = new FormData(
            form,
            submitter && submitter.form === form ? submitter : undefined,
        );
        const method = (
            submitter?.getAttribute('formmethod') ||
            form.method ||
            'get'
        ).toUpperCase();
        const action = submitter?.getAttribute('formaction') || form.action;
        const enctype = submitter?.getAttribute('formenctype') || form.enctype;
        let url = action;
        // The stamp goes in the headers too, where the guard looks first: it parses no
        // multipart body and no query string. The answer is the page the form leads to, so a
        // page is asked for as the browser would; the guard's refusals are JSON whatever is asked.
        const init = {
            method,
            headers: {
                accept: 'text/html,application/xhtml+xml,application/json;q=0.9,*/*;q=0.8',
                'x-stamp': this.#inputs.stamp.value,
                'x-stamp-challenge': this.#inputs.challenge.value,
            },
        };
        const pairs = () => new URLSearchParams([...data].map(([k, v]) => [k, crlf(v)]));
        if (method === 'GET') {
            const u = new URL(action, location.href);
            u.search = pairs().toString();
            url = u.href;
        } else if (enctype === 'multipart/form-data') {
            init.body = data;
        } else {
            init.body = pairs();
        }
        // The stamp is spent once the server sees it, whatever it answers.
        this.#minted = null;
        this.#started = false;
        this.#sending = true;
        let response;
        try {
            response = await fetch(url, init);
        } catch {
            this.#sending = false;
            this.#submitWhenDone = true; // a retry mints again and sends the form again
            this.#setState('error', 'network');
            return;
        }
        try {
            await this.#answer(response);
        } finally {
            this.#sending = false;
        }
    }

    // What the server answered the form, as the class comment says.
    async #answer(response) {
        const type = (response.headers.get('content-type') || '')
            .split(';')[0]
            .trim()
            .toLowerCase();
        const html = type === 'text/html' || type === 'application/xhtml+xml';
        if (response.ok) {
            this.#mended = false;
            const own = html && !response.redirected ? response.clone() : null;
            const accepted = new CustomEvent('stamp-accepted', {
                bubbles: true,
                cancelable: true,
                detail: { response },
            });
            if (!this.dispatchEvent(accepted)) return; // a listener takes over
            if (response.redirected) location.assign(response.url);
            else if (own) replacePage(await own.text());
            // Otherwise still "Verified"; a further submission mints anew (#minted is gone).
            return;
        }
        let code = null;
        if (!html) {
            const body = await response
                .clone()
                .json()
                .catch(() => null);
            if (body && typeof body.error === 'string' && body.error) code = body.error;
        }
        if (code === null && html) {
            // Not the guard's: the site's own page for this answer, shown as a form shows it.
            replacePage(await response.text());
            return;
        }
        const key = this.#refusalKey(code, response.status);
        const values = { code: code ?? `HTTP ${response.status}` };
        this.dispatchEvent(
            new CustomEvent('stamp-refused', {
                bubbles: true,
                detail: { response, code: values.code, text: this.#text(key, values) },
            }),
        );
        this.#submitWhenDone = true; // a retry mints again and sends the form again
        if (mendable.has(code) && !this.#mended && this.isConnected) {
            this.#mended = true;
            this.#begin();
            return;
        }
        this.#setState('error', key, values);
    }

    // The string that says a refusal: the code's own (a default one, or one the page gives for
    // a code this module does not know), else one for the status. Never the code itself.
    #refusalKey(code, status) {
        const own =
            code !== null &&
            /^[a-z][a-z0-9_]*$/.test(code) &&
            !Object.hasOwn(interfaceStrings, code) &&
            (Object.hasOwn(refusalStrings, code) ||
                Object.hasOwn(this.#strings, code) ||
                this.hasAttribute(attributeOf(code)));
        if (own) return code;
        if (status === 429) return 'rate_limited';
        if (status === 503 || /^E[A-Z]/.test(code ?? '')) return 'unavailable';
        return 'refused';
    }
}

// An error of the widget's own work, with the key of the string that says it.
function failure(message, code, words) {
    return Object.assign(new Error(message), { code, words });
}

// The answer's page in place of this one, as the form's navigation would have shown it. It keeps
// this page's address: a server that wants the answer at its own answers with a redirect (303),
// which is followed.
function replacePage(html) {
    document.open();
    document.write(html);
    document.close();
}

if (!customElements.get('stamp-widget')) customElements.define('stamp-widget', StampWidget);

export { StampWidget };
