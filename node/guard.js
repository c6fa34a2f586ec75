'use strict';
// A form's protection in one line: guard() checks the stamp a page sent (the <stamp-widget>
// element, or any client) before the route's own handler runs, and challengeHandler() answers the
// page's request for a signed challenge. Both are (req, res, next) handlers for Express and
// Connect, and work with node:http as they are (`next` optional).
const { isUint8Array } = require('node:util').types;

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

// The form or JSON body, parsed, or undefined for a request without one of those types.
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
  for await (const chunk of req) {
    size += chunk.length;
    if (size > maxBody) throw new BodyError(413, 'too_large');
    chunks.push(chunk);
  }
  const text = Buffer.concat(chunks).toString('utf8');
  if (!json) return Object.fromEntries(new URLSearchParams(text));
  try {
    return text === '' ? {} : JSON.parse(text);
  } catch {
    throw new BodyError(400, 'bad_request');
  }
}

function textOf(value) {
  return typeof value === 'string' ? value : '';
}

/**
 * A handler that lets a request through only with a stamp the verifier accepts.
 *
 * @param {object} options
 * @param {Verifier} options.verifier  the Verifier to check with (give it `challenges`)
 * @param {function} [options.resource]  (req, challenge) => the resource the stamp was minted
 *   for (a string or Uint8Array); default: the challenge alone. For a form-bound stamp, the
 *   challenge, ':' and the form's canonical text (req.body is parsed by then).
 * @param {function} [options.client]  (req) => who sent it, for the Verifier's penalty on
 *   forgeries (rate_limited); default: req.socket.remoteAddress. Behind a proxy, give the
 *   address the proxy vouches for (say, from X-Forwarded-For as your proxy sets it).
 * @param {string} [options.field='stamp']  the body field holding the stamp; the challenge is
 *   in `<field>-challenge`. The X-Stamp and X-Stamp-Challenge headers come first.
 * @param {number} [options.maxBody=65536]  bytes of body the guard reads at most (else 413)
 *
 * The handler reads a urlencoded or JSON body itself unless req.body is already set (and sets
 * it), answers a refusal with JSON { error: code } (403; 429 for rate_limited; 503 for busy,
 * store_unavailable, spend_unknown and system failures, with Retry-After), and otherwise sets
 * req.stamp = { clock, challenge } and calls next(). It returns a Promise of true when the
 * request may go on (without `next`: the node:http form), false when it answered.
 */
function guard(options) {
  if (options === null || typeof options !== 'object')
    throw argError('guard: options must be an object');
  const { verifier, resource, client, field = 'stamp', maxBody = DEFAULT_MAX_BODY } = options;
  if (!verifier || typeof verifier.check !== 'function') {
    throw argError('guard: options.verifier must be a Verifier');
  }
  if (resource !== undefined && typeof resource !== 'function') {
    throw argError('guard: options.resource must be a function (req, challenge) => string');
  }
  if (client !== undefined && typeof client !== 'function') {
    throw argError('guard: options.client must be a function (req) => string');
  }
  if (typeof field !== 'string' || field === '')
    throw argError('guard: options.field must be a non-empty string');
  if (!Number.isInteger(maxBody) || maxBody < 0)
    throw argError('guard: options.maxBody must be an integer >= 0');
  const challengeField = `${field}-challenge`;

  return async function stampGuard(req, res, next) {
    const failed = (err) => {
      if (typeof next === 'function') next(err);
      else sendJson(res, 500, { error: 'internal' });
      return false;
    };
    try {
      if (req.body === undefined) {
        const body = await readBody(req, maxBody);
        if (body !== undefined) req.body = body;
      }
    } catch (err) {
      if (!(err instanceof BodyError)) return failed(err);
      sendJson(res, err.status, { error: err.code }, { connection: 'close' });
      return false;
    }
    const body = req.body && typeof req.body === 'object' ? req.body : {};
    const stamp = textOf(req.headers['x-stamp']) || textOf(body[field]);
    const challenge = textOf(req.headers['x-stamp-challenge']) || textOf(body[challengeField]);

    let bytes;
    let who;
    try {
      bytes = resource ? resource(req, challenge) : challenge;
      who = client ? client(req) : req.socket && req.socket.remoteAddress;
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

    let clock;
    try {
      clock = await verifier.check(stamp, bytes, { client: who });
    } catch (err) {
      if (!err || typeof err.code !== 'string' || err.code.startsWith('ERR_INVALID_ARG'))
        return failed(err);
      const status = statusOf(err.code);
      sendJson(
        res,
        status,
        { error: err.code },
        status === 503 || status === 429 ? { 'retry-after': '1' } : {},
      );
      return false;
    }
    req.stamp = { clock, challenge };
    if (typeof next === 'function') next();
    return true;
  };
}

/**
 * A handler answering a page's request for a challenge with JSON
 * { challenge, difficulty, expiresIn } (expiresIn: the challenge's lifetime in seconds, so a page
 * that is left open fetches a new one in time).
 *
 * @param {object} options
 * @param {Challenges} options.challenges  what issues them
 * @param {number} options.difficulty  the difficulty the Verifier demands, told to the page
 */
function challengeHandler(options) {
  if (options === null || typeof options !== 'object')
    throw argError('challengeHandler: options must be an object');
  const { challenges, difficulty } = options;
  if (!challenges || typeof challenges.issue !== 'function') {
    throw argError('challengeHandler: options.challenges must be a Challenges');
  }
  if (!Number.isInteger(difficulty) || difficulty < 0 || difficulty > 64) {
    const err = new RangeError(
      'challengeHandler: options.difficulty must be an integer from 0 to 64',
    );
    err.code = 'ERR_OUT_OF_RANGE';
    throw err;
  }
  return function stampChallenge(req, res, next) {
    let challenge;
    try {
      challenge = challenges.issue();
    } catch (err) {
      if (typeof next === 'function') return next(err);
      return sendJson(res, 503, { error: err.code || 'internal' }, { 'retry-after': '1' });
    }
    sendJson(res, 200, { challenge, difficulty, expiresIn: challenges.ttl });
  };
}

module.exports = { guard, challengeHandler };
