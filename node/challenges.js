'use strict';
// Signed challenges: a server issues one to a page, which mints a stamp for it (alone, or with
// ":" and the form's canonical text), and checks it again when the stamp comes back, keeping no
// state in between. The C++ library's stamp::Challenges (keyed BLAKE2b) does the work.
const { isUint8Array } = require('node:util').types;
const { native, backend } = require('./lib/backend');

const MIN_SECRET_BYTES = 32;
// Every challenge is this long: other text is refused before the addon sees it, whatever its size.
const CHALLENGE_CHARS = 76;
const MAX_TTL = 2 ** 31 - 1;
const CHALLENGE_MESSAGES = {
  challenge_invalid: 'challenge not issued here',
  challenge_expired: 'challenge expired',
};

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

class Challenges {
  #native;

  /**
   * @param {object} options
   * @param {string|Uint8Array} options.secret  at least 32 bytes, secret, the same on every
   *   server of a farm (a string is its UTF-8 bytes)
   * @param {number} options.ttl  seconds an issued challenge stays good (an integer from 1)
   * @param {string|Uint8Array} [options.previousSecret]  the secret this one replaces; its
   *   challenges are accepted for one ttl from now
   */
  constructor(options) {
    if (options === null || typeof options !== 'object') {
      throw argError(
        TypeError,
        'ERR_INVALID_ARG_TYPE',
        `The "options" argument must be of type object. Received ${options === null ? 'null' : typeof options}`,
      );
    }
    const secret = secretBytes(options.secret, 'options.secret');
    const previous =
      options.previousSecret === undefined
        ? undefined
        : secretBytes(options.previousSecret, 'options.previousSecret');
    const { ttl } = options;
    if (typeof ttl !== 'number') {
      throw argError(
        TypeError,
        'ERR_INVALID_ARG_TYPE',
        `The "options.ttl" property must be of type number. Received ${typeof ttl}`,
      );
    }
    if (!Number.isInteger(ttl) || ttl < 1 || ttl > MAX_TTL) {
      throw argError(
        RangeError,
        'ERR_OUT_OF_RANGE',
        'The value of "options.ttl" is out of range. ' +
          `It must be an integer >= 1 && <= ${MAX_TTL}. Received ${ttl}`,
      );
    }
    if (!native.Challenges) {
      // The WebAssembly backend has no keyed BLAKE2b of the server's: refuse rather than let a
      // Verifier take no challenges.
      const err = new Error(`stamp-pow: Challenges need the native addon (backend: ${backend})`);
      err.code = 'ENOTSUP';
      throw err;
    }
    this.#native = new native.Challenges(secret, ttl, previous);
    this.ttl = ttl;
    natives.set(this, this.#native);
    Object.freeze(this);
  }

  /** A new challenge (76 characters of base64url), good for `ttl` seconds. */
  issue() {
    return this.#native.issue();
  }

  /**
   * Returns nothing for a challenge these secrets issued that has not expired; throws an Error
   * with code 'challenge_invalid' (forged, altered, not a string of a challenge's form) or
   * 'challenge_expired'. About a microsecond, on the calling thread.
   */
  check(challenge) {
    const code =
      typeof challenge === 'string' && challenge.length === CHALLENGE_CHARS
        ? this.#native.check(challenge)
        : 'challenge_invalid';
    if (code !== null) {
      const err = new Error(CHALLENGE_MESSAGES[code]);
      err.code = code;
      throw err;
    }
  }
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

module.exports = { Challenges, nativeChallenges };
