// Fetches the guarded page: a challenge, a stamp minted for it, then the page with both in
// headers. Prints the page, or the refusal and exits 1.
//   node client.mjs http://127.0.0.1:8081/
import { mint } from 'stamp-pow';

const base = process.argv[2] || 'http://127.0.0.1:8081/';
const { challenge, difficulty } = await (await fetch(new URL('/challenge', base))).json();
const stamp = await mint(challenge, difficulty);
const response = await fetch(new URL('/report', base), {
  headers: { 'x-stamp': stamp, 'x-stamp-challenge': challenge },
});
process.stdout.write(await response.text());
if (!response.ok) process.exit(1);
