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
// challengeHandler), mints a stamp for it in Web Workers (stamp.js) as its `start` attribute
// says, writes the stamp and the challenge into hidden inputs, holds the form's submission back
// until it is done, and then sends the form itself with fetch, so that a refusal from the server's
// guard shows here and can be retried.
//
// Attributes
//   challenge   URL answering the challenge JSON (required)
//   start       load | focus (default: first focus inside the form) | submit (when the control
//               is activated or the form submitted); `bind` implies submit
//   bind        "field ..." names of form fields the stamp is bound to: the resource is then the
//               challenge, ":" and the JSON array of those fields' values in that order (what the
//               server's guard must rebuild from the body, see its `resource` option)
//   name        the stamp's hidden input (default "stamp"); the challenge goes in "<name>-challenge"
//   submit      fetch (default: send the form with fetch, then dispatch `stamp-accepted` with
//               { response } for a 2xx answer) | native (let the browser submit it) | none (only
//               fill the inputs)
//   workers     Web Workers to run (default: at most 8, and one per 512 MiB of deviceMemory)
//   light       render into the light DOM instead of an open shadow root
//   label, text-idle, text-working, text-done, text-error, text-retry, text-left: the strings,
//               for translation (or set the `strings` property to an object of the same keys;
//               text-left's "{s}" is the seconds left)
// State: the `state` attribute says idle, working, done or error. Styles: CSS custom properties
// (--stamp-accent, --stamp-background, --stamp-border, --stamp-text, --stamp-radius,
// --stamp-font, --stamp-width) and the parts box, control, check, label, status, progress and retry.
import { mint } from './stamp.js';

const defaultStrings = {
    label: 'Verify this visit',
    idle: 'Not verified yet',
    working: 'Verifying…',
    done: 'Verified',
    error: 'Verification failed',
    retry: 'Try again',
    left: 'about {s} s left',
    refused: 'The server refused the form: {code}',
    network: 'Could not reach the server',
};
const stringAttributes = {
    label: 'label',
    idle: 'text-idle',
    working: 'text-working',
    done: 'text-done',
    error: 'text-error',
    retry: 'text-retry',
    left: 'text-left',
};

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

// The form's canonical text for `bind`: the JSON array of the named fields' values, in order.
export function canonicalFields(form, names) {
    const data = new FormData(form);
    return JSON.stringify(
        names.map((n) => {
            const v = data.get(n);
            return typeof v === 'string' ? v : '';
        }),
    );
}

class StampWidget extends HTMLElement {
    static get observedAttributes() {
        return Object.values(stringAttributes);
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
        this.#minted = null;
        this.#started = false;
        this.#begin();
    }

    // ---- rendering ---------------------------------------------------------------------------

    #text(key, values = {}) {
        const fromAttribute = stringAttributes[key] && this.getAttribute(stringAttributes[key]);
        let s = this.#strings[key] ?? fromAttribute ?? defaultStrings[key];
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
        if (this.#state !== 'working') this.#announce(this.#text(this.#state), true);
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

    #setState(state, message) {
        this.#state = state;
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
        this.#announce(message || this.#text(state), true);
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

    async #fetchChallenge(signal) {
        const url = this.getAttribute('challenge');
        if (!url) throw Object.assign(new Error('no challenge URL'), { code: 'ERR_NO_CHALLENGE' });
        const response = await fetch(url, {
            signal,
            cache: 'no-store',
            headers: { accept: 'application/json' },
        });
        if (!response.ok)
            throw Object.assign(new Error(`challenge: HTTP ${response.status}`), {
                code: 'ERR_CHALLENGE',
            });
        const body = await response.json();
        if (typeof body.challenge !== 'string' || !Number.isInteger(body.difficulty))
            throw Object.assign(new Error('challenge: unexpected answer'), {
                code: 'ERR_CHALLENGE',
            });
        const expiresIn = Number.isFinite(body.expiresIn) ? body.expiresIn * 1000 : Infinity;
        return { ...body, expiresAt: performance.now() + expiresIn };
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
            this.#submitWhenDone = false;
            this.#setState('error', `${this.#text('error')}: ${err.message}`);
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
        if (this.#state === 'working') {
            this.#submitWhenDone = mode !== 'none';
            return;
        }
        this.#submitWhenDone = mode !== 'none';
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
        // multipart body and no query string.
        const init = {
            method,
            headers: {
                accept: 'application/json',
                'x-stamp': this.#inputs.stamp.value,
                'x-stamp-challenge': this.#inputs.challenge.value,
            },
        };
        if (method === 'GET') {
            const u = new URL(action, location.href);
            u.search = new URLSearchParams(data).toString();
            url = u.href;
        } else if (enctype === 'multipart/form-data') {
            init.body = data;
        } else {
            init.body = new URLSearchParams(data);
        }
        // The stamp is spent once the server sees it, whatever it answers.
        this.#minted = null;
        this.#started = false;
        let response;
        try {
            response = await fetch(url, init);
        } catch {
            this.#setState('error', this.#text('network'));
            return;
        }
        if (response.ok) {
            // Still "Verified"; a further submission of the form mints anew (#minted is gone).
            this.dispatchEvent(
                new CustomEvent('stamp-accepted', { bubbles: true, detail: { response } }),
            );
            return;
        }
        let code = `HTTP ${response.status}`;
        try {
            const body = await response.clone().json();
            if (body && typeof body.error === 'string') code = body.error;
        } catch {
            // not JSON: the status says it
        }
        this.#setState('error', this.#text('refused', { code }));
        this.#submitWhenDone = true; // a retry mints again and sends the form again
        this.dispatchEvent(
            new CustomEvent('stamp-refused', { bubbles: true, detail: { response, code } }),
        );
    }
}

if (!customElements.get('stamp-widget')) customElements.define('stamp-widget', StampWidget);

export { StampWidget };
