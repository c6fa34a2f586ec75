'use strict';
// Signed challenges: a server issues one to a page, which mints a stamp for it (alone, or with
// ":" and the form's canonical text), and checks it again when the stamp comes back, keeping no
// state in between. The C++ library's stamp::Challenges (keyed BLAKE2b) does the work.
const { isUint8Array } = require('node:util').types;
const { native } = require('./lib/backend');
const { checkDifficulty } = require('./lib/args');

// The key's least length, a challenge's length and the refusals' messages: the library's table.
const { limits, codes } = native.table();
const MIN_SECRET_BYTES = limits.minKeyBytes;
// Every challenge is this long: other text is refused before the addon sees it, whatever its size.
const CHALLENGE_CHARS = limits.challengeChars;
const MAX_TTL = 2 ** 31 - 1;
const MESSAGES = Object.fromEntries(codes.map((c) => [c.name, c.message]));

function argError(Type, code, message) {
  const err = new Type(message);
  err.code = code;
  return err;
}

function secretBytes(value, name) {
  let bytes;
  if (typeof value === 'string') bytes = Buffer.from(value, 'utf8');
  else if (isUint8Array(value)) bytes = value;
  else {
    throw argError(
      TypeError,
      'ERR_INVALID_ARG_TYPE',
      `The "${name}" property must be of type ` +
        `string or an instance of Buffer or Uint8Array. Received ${value === null ? 'null' : typeof value}`,
    );
  }
  if (bytes.length < MIN_SECRET_BYTES) {
    throw argError(
      RangeError,
      'ERR_OUT_OF_RANGE',
      `The value of "${name}" is out of range. ` +
        `It must be at least ${MIN_SECRET_BYTES} bytes. Received ${bytes.length} bytes`,
    );
  }
  return bytes;
}

// The native objects behind the Challenges made here, for a Verifier to take.
const natives = new WeakMap();

// One option by either of its names: the C++ and Python ones (key, lifetime, previousKey), or the
// older ones of this package (secret, ttl, previousSecret).
function option(options, name, older) {
  if (options[name] !== undefined && options[older] !== undefined) {
    throw argError(
      TypeError,
      'ERR_INVALID_ARG_VALUE',
      `The options "${name}" and "${older}" are one: give one of them`,
    );
  }
  return options[name] !== undefined ? [options[name], name] : [options[older], older];
}

function seconds(value, name, min) {
  if (typeof value !== 'number') {
    throw argError(
      TypeError,
      'ERR_INVALID_ARG_TYPE',
      `The "options.${name}" property must be of type number. Received ${typeof value}`,
    );
  }
  if (!Number.isInteger(value) || value < min || value > MAX_TTL) {
    throw argError(
      RangeError,
      'ERR_OUT_OF_RANGE',
      `The value of "options.${name}" is out of range. ` +
        `It must be an integer >= ${min} && <= ${MAX_TTL}. Received ${value}`,
    );
  }
  return value;
}

class Challenges {
  #native;

  /**
   * @param {object} options
   * @param {string|Uint8Array} options.key  at least 32 bytes, secret, the same on every server
   *   of a farm (a string is its UTF-8 bytes); `secret` is its older name
   * @param {number} options.lifetime  seconds an issued challenge stays good (an integer from
   *   1); `ttl` is its older name
   * @param {string|Uint8Array} [options.previousKey]  the key this one replaces
   *   (`previousSecret`); its challenges are accepted for one lifetime after the newest one any
   *   server may still sign with it
   * @param {number} [options.rotationWindow=0]  seconds a rotation takes to reach every server
   *   of the farm: for that long this one still signs with previousKey, which a server not yet
   *   rotated knows alone, so a rolling rotation refuses nobody
   */
  constructor(options) {
    if (options === null || typeof options !== 'object') {
      throw argError(
        TypeError,
        'ERR_INVALID_ARG_TYPE',
        `The "options" argument must be of type object. Received ${options === null ? 'null' : typeof options}`,
      );
    }
    const [key, keyName] = option(options, 'key', 'secret');
    const secret = secretBytes(key, `options.${keyName}`);
    const [previousKey, previousName] = option(options, 'previousKey', 'previousSecret');
    const previous =
      previousKey === undefined ? undefined : secretBytes(previousKey, `options.${previousName}`);
    const [lifetime, lifetimeName] = option(options, 'lifetime', 'ttl');
    const ttl = seconds(lifetime, lifetimeName, 1);
    const rotationWindow =
      options.rotationWindow === undefined
        ? 0
        : seconds(options.rotationWindow, 'rotationWindow', 0);
    this.#native = new native.Challenges(secret, ttl, previous, rotationWindow);
    this.lifetime = ttl;
    this.ttl = ttl;
    natives.set(this, this.#native);
    Object.freeze(this);
  }

  /**
   * A new challenge (76 characters of base64url), good for `lifetime` seconds, demanding
   * `difficulty` (0 to 64, default 0) of the stamp minted for it, signed: a Verifier given these
   * challenges requires at least that much, its own difficulty being the floor.
   */
  issue(difficulty = 0) {
    return this.#native.issue(checkDifficulty(difficulty));
  }

  /**
   * Returns the difficulty a challenge these keys issued demands, if it has not expired; throws
   * an Error with code 'challenge_invalid' (forged, altered, not a string of a challenge's form)
   * or 'challenge_expired'. About a microsecond, on the calling thread.
   */
  check(challenge) {
    const answer =
      typeof challenge === 'string' && challenge.length === CHALLENGE_CHARS
        ? this.#native.check(challenge)
        : 'challenge_invalid';
    if (typeof answer === 'string') {
      const err = new Error(MESSAGES[answer]);
      err.code = answer;
      throw err;
    }
    return answer;
  }
}

// The highest difficulty floor of the Verifiers made with each Challenges, so that a challenge
// handler given only the Challenges never tells a page less than a Verifier requires.
const floors = new WeakMap();

function noteFloor(challenges, difficulty) {
  floors.set(challenges, Math.max(floors.get(challenges) ?? 0, difficulty));
}

function floorOf(challenges) {
  return floors.get(challenges) ?? 0;
}

function nativeChallenges(value) {
  const found = natives.get(value);
  if (!found) {
    throw argError(
      TypeError,
      'ERR_INVALID_ARG_TYPE',
      'The "options.challenges" property must be an instance of Challenges.',
    );
  }
  return found;
}

module.exports = { Challenges, floorOf, nativeChallenges, noteFloor };
