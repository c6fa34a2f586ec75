// The sign-up page: mints a stamp for the form's content, shows the search's progress, posts
// the form with its stamp and shows the server's answer.
import { mint } from '/stamp/stamp.js';
import { fields, signupResource } from './resource.js';

const form = document.getElementById('signup');
const bar = document.getElementById('progress');
const status = document.getElementById('status');
const submit = document.getElementById('submit');
const cancel = document.getElementById('cancel');
const config = fetch('/config').then((r) => r.json());

function show(text, kind = '') {
    status.textContent = text;
    status.className = kind;
}

// Exposed for the end-to-end test, which also posts altered and repeated submissions.
export async function post(values, stamp) {
    const response = await fetch('/signup', {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ ...values, stamp }),
    });
    return response.json();
}

export async function stampFor(values, { signal } = {}) {
    const { difficulty } = await config;
    bar.hidden = false;
    bar.value = 0;
    return mint(signupResource(values), difficulty, {
        signal,
        onProgress: ({ attempts, attemptsPerSecond, expectedAttempts }) => {
            // The search ends at a random attempt; the bar shows the chance that it has by now.
            bar.value = 1 - (1 - 1 / expectedAttempts) ** attempts;
            show(
                `Working: ${attempts} attempts (${attemptsPerSecond.toFixed(1)}/s, ` +
                    `${expectedAttempts} expected on average)`,
            );
        },
    });
}

form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const values = Object.fromEntries(fields.map((f) => [f, form.elements[f].value]));
    const controller = new AbortController();
    cancel.onclick = () => controller.abort();
    submit.disabled = true;
    cancel.hidden = false;
    try {
        const started = performance.now();
        const stamp = await stampFor(values, { signal: controller.signal });
        bar.value = 1;
        const seconds = ((performance.now() - started) / 1000).toFixed(1);
        window.lastSubmission = { values, stamp, seconds };
        const answer = await post(values, stamp);
        if (answer.ok)
            show(`Accepted: ${answer.message} (stamp found in ${seconds} s)`, 'accepted');
        else show(`Refused: ${answer.code}`, 'refused');
    } catch (err) {
        show(
            err.code === 'ABORT_ERR' ? 'Cancelled.' : `Could not sign up: ${err.message}`,
            'refused',
        );
    } finally {
        submit.disabled = false;
        cancel.hidden = true;
    }
});

window.demo = { post, stampFor, signupResource };
