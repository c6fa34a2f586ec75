// Drives <stamp-widget> in headless Chromium against the Python example servers given as
// arguments (name=URL ...): a sign-up in fetch mode, in native mode and bound to the form's
// fields, each ending on the server's thanks. Prints one JSON line per flow.
import { launch } from '../../web/test/harness.mjs';

const timeout = 60_000;

async function signUp(browser, url, name) {
    const page = await browser.newPage();
    try {
        // What the widget hands over once the server accepted, in fetch mode.
        await page.evaluateOnNewDocument(() => {
            window.accepted = null;
            addEventListener('stamp-accepted', async (e) => {
                window.accepted = await e.detail.response.clone().text();
            });
            addEventListener('stamp-refused', (e) => {
                window.accepted = `refused: ${e.detail.code}`;
            });
        });
        const started = Date.now();
        await page.goto(url);
        await page.type('input[name=name]', name);
        await page.type('input[name=email]', `${name.toLowerCase()}@example.org`);
        const navigated = page.waitForNavigation({ timeout }).catch(() => null);
        await page.click('button');
        // Fetch mode hands the answer to stamp-accepted (or shows it in place of the page);
        // native mode navigates to it.
        await page.waitForFunction(
            () => window.accepted !== null || document.querySelector('#thanks'),
            { timeout, polling: 50 },
        );
        const thanks = await page.evaluate(
            () => window.accepted ?? document.querySelector('#thanks').textContent,
        );
        void navigated;
        return { thanks, ms: Date.now() - started };
    } finally {
        await page.close();
    }
}

const { browser, close } = await launch();
try {
    for (const argument of process.argv.slice(2)) {
        const [framework, base] = argument.split('=');
        for (const [flow, path, name] of [
            ['fetch', '/', 'Ada'],
            ['native', '/?submit=native', 'Bo'],
            ['bound', '/bound', 'Cy'],
        ]) {
            let line;
            try {
                line = { framework, flow, name, ...(await signUp(browser, base + path, name)) };
            } catch (err) {
                line = { framework, flow, name, error: String(err) };
            }
            console.log(JSON.stringify(line));
        }
    }
} finally {
    await close();
}
