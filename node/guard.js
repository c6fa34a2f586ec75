'use strict';
// A form's protection in one line: guard() checks the stamp a page sent (the <stamp-widget>
// element, or any client) before the route's own handler runs, and challengeHandler() answers the
// page's request for a signed challenge. Both are (req, res, next) handlers for Express and
// Connect, and work with node:http as they are (`next` optional).
const { isUint8Array } = require('node:util').types;
const { floorOf } = require('./challenges');
const { isWellFormed } = require('./lib/args');
const { clientOf } = require('./lib/client');

const DEFAULT_MAX_BODY = 64 * 1024;

// What the guard answers for a refusal. The stamp's own faults (forged, weak, stale, replayed, a
// challenge not ours or expired) are 403: the client must mint again. 429: the client is sending
// too much. 503: the server could not decide now (no derivation slot, the spent store down, or a
// spend whose outcome is unknown, which may have spent the stamp): the client should try again
// later with a new stamp, which the widget's retry mints on a new challenge.
const STATUS = {
  rate_limited: 429,
  busy: 503,
  store_unavailable: 503,
  spend_unknown: 503,
};

function statusOf(code) {
  if (STATUS[code]) return STATUS[code];
  // A system failure while checking ('ENOMEM', 'ERR_INVALID_STATE' for a closed Verifier) is no
  // fault of the client's.
  if (/^E[A-Z]/.test(code)) return 503;
  return 403;
}

function argError(message) {
  const err = new TypeError(message);
  err.code = 'ERR_INVALID_ARG_TYPE';
  return err;
}

function sendJson(res, status, body, headers = {}) {
  const text = JSON.stringify(body);
  res.writeHead(status, {
    'content-type': 'application/json; charset=utf-8',
    'content-length': Buffer.byteLength(text),
    'cache-control': 'no-store',
    ...headers,
  });
  res.end(text);
}

class BodyError extends Error {
  constructor(status, code) {
    super(code);
    this.status = status;
    this.code = code;
  }
}

// The form or JSON body, parsed, or undefined for a request without one of those types. The size
// is capped before anything is parsed: by the declared length, then by what arrives. Anything
// that is not a form or a JSON object (bad JSON, `null`, an array) is refused as malformed, as a
// bad stamp is.
async function readBody(req, maxBody) {
  const type = String(req.headers['content-type'] || '')
    .split(';')[0]
    .trim()
    .toLowerCase();
  const json = type === 'application/json' || type.endsWith('+json');
  if (!json && type !== 'application/x-www-form-urlencoded') return undefined;
  const declared = Number(req.headers['content-length']);
  if (declared > maxBody) throw new BodyError(413, 'too_large');
  const chunks = [];
  let size = 0;
  try {
    for await (const chunk of req) {
      size += chunk.length;
      if (size > maxBody) throw new BodyError(413, 'too_large');
      chunks.push(chunk);
    }
  } catch (err) {
    // A client that went away mid-body: nobody hears the answer, but it is no fault of ours.
    throw err instanceof BodyError ? err : new BodyError(403, 'malformed');
  }
  const text = Buffer.concat(chunks).toString('utf8');
  if (!json) return Object.fromEntries(new URLSearchParams(text));
  let body;
  try {
    body = text === '' ? {} : JSON.parse(text);
  } catch {
    throw new BodyError(403, 'malformed');
  }
  if (body === null || typeof body !== 'object' || Array.isArray(body)) {
    throw new BodyError(403, 'malformed');
  }
  return body;
}

// ASCII whitespace around a submitted stamp or challenge (a line end from a script's output, a
// space pasted along) is not part of it; the library's parser stays strict about the rest. A loop
// rather than a regular expression: /\s+$/ backtracks in time quadratic in a run of spaces.
function trimAscii(text) {
  const space = (c) => c === 32 || (c >= 9 && c <= 13);
  let start = 0;
  let end = text.length;
  while (start < end && space(text.charCodeAt(start))) ++start;
  while (end > start && space(text.charCodeAt(end - 1))) --end;
  return start === 0 && end === text.length ? text : text.slice(start, end);
}

// A submitted field as text: a string, trimmed; anything else (absent, a number, an array from a
// repeated field) is the empty text, which the Verifier refuses for what it is. Text that is not
// well-formed Unicode (a lone surrogate, which JSON can carry) is no stamp and no challenge
// either.
function fieldText(value) {
  if (typeof value !== 'string') return '';
  const text = trimAscii(value);
  return isWellFormed(text) ? text : '';
}

/**
 * A handler that lets a request through only with a stamp the verifier accepts.
 *
 * @param {object} options
 * @param {Verifier} options.verifier  the Verifier to check with (give it `challenges`)
 * @param {function} [options.resource]  (req, challenge) => the resource the stamp was minted
 *   for (a string or Uint8Array); default: the challenge alone. For a form-bound stamp, the
 *   challenge, ':' and the form's canonical text (req.body is parsed by then).
 * @param {number|string|string[]} [options.trustProxy]  the reverse proxies in front: a hop
 *   count, or their addresses and CIDR ranges ('10.0.0.0/8', 'loopback', ...). The client is
 *   then read from `proxyHeader`, from the right, past the trusted hops; without it, the
 *   socket's peer (or Express's req.ip when its `trust proxy` setting is on).
 * @param {string} [options.proxyHeader='x-forwarded-for']  or 'forwarded' (RFC 7239)
 * @param {function} [options.client]  (req) => who sent it, in place of the above
 * @param {string} [options.field='stamp']  the body field holding the stamp; the challenge is
 *   in `<field>-challenge`. The X-Stamp and X-Stamp-Challenge headers come first.
 * @param {number} [options.maxBody=65536]  bytes of body the guard reads at most (else 413)
 *
 * The handler reads a urlencoded or JSON body itself unless req.body is already set (and sets
 * it), answers a refusal with JSON { error: code } (403; 429 for rate_limited; 503 for busy,
 * store_unavailable, spend_unknown and system failures, with Retry-After; 413 for a body over
 * maxBody), and otherwise sets req.stamp = { clock, challenge, client } and calls next(). It
 * returns a Promise of true when the request may go on (without `next`: the node:http form),
 * false when it answered.
 */
function guard(options) {
  if (options === null || typeof options !== 'object')
    throw argError('guard: options must be an object');
  const {
    verifier,
    resource,
    client,
    trustProxy,
    proxyHeader,
    field = 'stamp',
    maxBody = DEFAULT_MAX_BODY,
  } = options;
  if (!verifier || typeof verifier.check !== 'function') {
    throw argError('guard: options.verifier must be a Verifier');
  }
  if (resource !== undefined && typeof resource !== 'function') {
    throw argError('guard: options.resource must be a function (req, challenge) => string');
  }
  if (client !== undefined && typeof client !== 'function') {
    throw argError('guard: options.client must be a function (req) => string');
  }
  if (client !== undefined && (trustProxy !== undefined || proxyHeader !== undefined)) {
    const both = new TypeError(
      'guard: options.client and options.trustProxy both say who sent a request: give one',
    );
    both.code = 'ERR_INVALID_ARG_VALUE';
    throw both;
  }
  if (typeof field !== 'string' || field === '')
    throw argError('guard: options.field must be a non-empty string');
  if (!Number.isInteger(maxBody) || maxBody < 0)
    throw argError('guard: options.maxBody must be an integer >= 0');
  const clientKey = client || clientOf({ trustProxy, proxyHeader });
  const challengeField = `${field}-challenge`;

  return async function stampGuard(req, res, next) {
    const failed = (err) => {
      if (typeof next === 'function') next(err);
      else sendJson(res, 500, { error: 'internal' });
      return false;
    };
    const refuse = (status, code, headers = {}) => {
      const retry = status === 503 || status === 429 ? { 'retry-after': '1' } : {};
      sendJson(res, status, { error: code }, { ...retry, ...headers });
      return false;
    };
    try {
      if (req.body === undefined) {
        const body = await readBody(req, maxBody);
        if (body !== undefined) req.body = body;
      }
    } catch (err) {
      if (!(err instanceof BodyError)) return failed(err);
      // The rest of the body is not read: the connection cannot carry another request.
      return refuse(err.status, err.code, { connection: 'close' });
    }
    const body = req.body && typeof req.body === 'object' ? req.body : {};
    const stamp = fieldText(req.headers['x-stamp']) || fieldText(body[field]);
    const challenge =
      fieldText(req.headers['x-stamp-challenge']) || fieldText(body[challengeField]);

    let bytes;
    try {
      bytes = resource ? resource(req, challenge) : challenge;
    } catch (err) {
      // A form-bound route sent a body the guard cannot read (multipart, say) and no parser
      // read it before: the request is not in the form the route takes. Else it is our fault.
      if (req.body === undefined) return refuse(403, 'malformed');
      return failed(err);
    }
    let who;
    try {
      who = clientKey(req);
      if (who === undefined || who === null) who = '';
      if (typeof who !== 'string') {
        throw argError('guard: options.client must return a string');
      }
      if (typeof bytes !== 'string' && !isUint8Array(bytes)) {
        throw argError('guard: options.resource must return a string or a Uint8Array');
      }
    } catch (err) {
      return failed(err);
    }
    // A field with a lone surrogate (JSON can carry one) makes a resource nothing was minted for.
    if (typeof bytes === 'string' && !isWellFormed(bytes)) return refuse(403, 'malformed');

    let clock;
    try {
      clock = await verifier.check(stamp, bytes, { client: who });
    } catch (err) {
      if (!err || typeof err.code !== 'string' || err.code.startsWith('ERR_INVALID_ARG'))
        return failed(err);
      return refuse(statusOf(err.code), err.code);
    }
    req.stamp = { clock, challenge, client: who };
    if (typeof next === 'function') next();
    return true;
  };
}

/**
 * A handler answering a page's request for a challenge with JSON
 * { challenge, difficulty, expiresIn }: the challenge carries its difficulty, signed, and the
 * Verifier requires exactly that (its own difficulty is the floor), so what the page is told and
 * what the server demands cannot differ. expiresIn is the challenge's lifetime in seconds, so a
 * page left open fetches a new one in time.
 *
 * @param {object} options
 * @param {Verifier} options.verifier  the Verifier the stamps go to, made with `challenges`:
 *   they are issued from those, at its difficulty at least
 * @param {number|function} [options.difficulty]  more than the Verifier's floor: a number, or
 *   (req) => a number (or a Promise of one) asked for each challenge, to raise the work with
 *   the load or the rate of failed checks
 * @param {Challenges} [options.challenges]  in place of `verifier` (the older form): issued at
 *   `difficulty`, or at the floor of a Verifier made with them when that is higher
 */
function challengeHandler(options) {
  if (options === null || typeof options !== 'object')
    throw argError('challengeHandler: options must be an object');
  const { verifier, difficulty } = options;
  if (verifier !== undefined && options.challenges !== undefined) {
    const both = new TypeError(
      'challengeHandler: give options.verifier (which holds its challenges) or options.challenges',
    );
    both.code = 'ERR_INVALID_ARG_VALUE';
    throw both;
  }
  if (verifier !== undefined && (!verifier || typeof verifier.check !== 'function')) {
    throw argError('challengeHandler: options.verifier must be a Verifier');
  }
  const challenges = verifier ? verifier.challenges : options.challenges;
  if (!challenges || typeof challenges.issue !== 'function') {
    throw argError(
      verifier
        ? 'challengeHandler: options.verifier must have been made with challenges'
        : 'challengeHandler: options.verifier (or options.challenges) must be given',
    );
  }
  const outOfRange = (value) => {
    const err = new RangeError(
      `challengeHandler: the difficulty must be an integer from 0 to 64. Received ${String(value)}`,
    );
    err.code = 'ERR_OUT_OF_RANGE';
    return err;
  };
  const valid = (value) => Number.isInteger(value) && value >= 0 && value <= 64;
  if (difficulty !== undefined && typeof difficulty !== 'function' && !valid(difficulty)) {
    throw outOfRange(difficulty);
  }
  const floor = () => (verifier ? verifier.difficulty : floorOf(challenges));

  return async function stampChallenge(req, res, next) {
    let challenge;
    let demanded;
    try {
      const asked = typeof difficulty === 'function' ? await difficulty(req) : (difficulty ?? 0);
      if (!valid(asked)) throw outOfRange(asked);
      demanded = Math.max(floor(), asked);
      challenge = challenges.issue(demanded);
    } catch (err) {
      if (typeof next === 'function') return next(err);
      return sendJson(res, 503, { error: err.code || 'internal' }, { 'retry-after': '1' });
    }
    sendJson(res, 200, { challenge, difficulty: demanded, expiresIn: challenges.lifetime });
  };
}

module.exports = { guard, challengeHandler };
