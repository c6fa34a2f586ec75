'use strict';
// The scenario every surface runs (tests/parity.scenario, which says what each line means), on
// this backend: the same codes, in the same order, as the library's own Verifier gives
// (tests/parity_test.cpp). The package's tests run it on the native addon and on WebAssembly.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { it } = require('node:test');
const stamp = require('stamp-pow');

const file = [
  process.env.STAMP_SOURCE_DIR &&
    path.join(process.env.STAMP_SOURCE_DIR, 'tests', 'parity.scenario'),
  path.resolve(__dirname, '..', '..', 'tests', 'parity.scenario'),
].find((f) => f && fs.existsSync(f));

it(
  `gives the scenario's codes in order (${stamp.backend} backend)`,
  { skip: !file && 'no tests/parity.scenario here', timeout: 300000 },
  async () => {
    const challenges = new stamp.Challenges({
      secret: "the parity scenario's secret, 32 bytes or more",
      ttl: 60,
    });
    const challenge = challenges.issue();
    const verifiers = {};
    const stamps = {};
    const resourceOf = (r) =>
      r.startsWith('@challenge')
        ? challenge + r.slice(10)
        : r.startsWith('@forged')
          ? 'A'.repeat(76) + r.slice(7)
          : r;
    const stampOf = (given) => {
      if (given === 'junk') return 'junk';
      const [name, edit] = given.split('/');
      const fields = stamps[name].split(':');
      if (edit === undefined) return fields.join(':');
      if (edit.startsWith('claim=')) fields[0] = edit.slice(6);
      else if (edit.startsWith('clock='))
        fields[1] = String(Number(fields[1]) + Number(edit.slice(6)));
      else if (edit === 'flip') fields[3] = fields[3].replace(/.$/, (c) => (c === '0' ? '1' : '0'));
      else assert.fail(`no such edit: ${given}`);
      return fields.join(':');
    };
    const codeOf = (check) =>
      check.then(
        () => 'ok',
        (err) => err.code,
      );

    let steps = 0;
    for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
      const f = line.trim().split(/\s+/);
      if (f[0] === '' || f[0].startsWith('#')) continue;
      if (f[0] === 'verifier') {
        verifiers[f[1]] = new stamp.Verifier({
          difficulty: Number(f[2]),
          concurrency: Number(f[3]),
          maxWait: Number(f[4]),
          ...(f[5] === '1' ? { challenges } : {}),
        });
      } else if (f[0] === 'stamp') {
        stamps[f[1]] = await stamp.mint(resourceOf(f[3]), Number(f[2]));
      } else if (f[0] === 'check') {
        const options = f[4] === '-' ? {} : { client: f[4] };
        const got = await codeOf(verifiers[f[1]].check(stampOf(f[2]), resourceOf(f[3]), options));
        assert.equal(got, f[5], line);
        ++steps;
      } else if (f[0] === 'together') {
        const codes = await Promise.all(
          f.slice(3).map((s) => codeOf(verifiers[f[1]].check(stampOf(s), 'r'))),
        );
        assert.equal(codes.sort().join(','), f[2], line);
        ++steps;
      } else {
        assert.fail(`unknown directive: ${line}`);
      }
    }
    assert.ok(steps > 10);
    for (const v of Object.values(verifiers)) await v.close();
  },
);
