// stamp-pow: signed challenges and the server guard, for a form a page protects with
// <stamp-widget> (or any client that mints a stamp for a challenge).
import type { Resource, Verifier } from './index';

/** What the handlers read of a request: a node:http IncomingMessage (an Express request is one). */
export interface GuardRequest extends AsyncIterable<Uint8Array | string> {
  headers: Record<string, string | string[] | undefined>;
  socket?: { remoteAddress?: string };
  /** Express's: the guard reads them when Express's own `trust proxy` setting is on. */
  ip?: string;
  app?: { get(setting: string): unknown };
  /** A parsed body (set by a body parser, or by the guard itself). */
  body?: any;
  /** Set by the guard on a request it lets through. */
  stamp?: StampInfo;
}

/** What the handlers write: a node:http ServerResponse (an Express response is one). */
export interface GuardResponse {
  writeHead(status: number, headers?: Record<string, string | number>): unknown;
  end(body?: string): unknown;
}

export interface ChallengesOptions {
  /** At least 32 bytes, secret, the same on every server of a farm; a string is its UTF-8.
   *  `secret` is its older name: give one. */
  key?: string | Uint8Array;
  secret?: string | Uint8Array;
  /** Seconds an issued challenge stays good: an integer from 1. `ttl` is its older name. */
  lifetime?: number;
  ttl?: number;
  /** The key this one replaces (`previousSecret`): its challenges are accepted for one lifetime
   *  after the newest one any server may still sign with it. */
  previousKey?: string | Uint8Array;
  previousSecret?: string | Uint8Array;
  /** Seconds a key rotation takes to reach every server (default 0): for that long this one
   *  still signs with previousKey, which a server not yet rotated knows alone, so a rolling
   *  rotation refuses nobody. */
  rotationWindow?: number;
}

/**
 * Issues challenges (76 characters of base64url carrying their expiry, the difficulty they
 * demand, a random part and a keyed BLAKE2b MAC) and checks them again, keeping no state. Give
 * it to `new Verifier({ challenges })` and every resource must then begin with a live challenge:
 * the challenge alone, or the challenge, ':' and the form's canonical text; and a stamp must meet
 * the challenge's difficulty when it is above the Verifier's own.
 */
export class Challenges {
  /** Throws TypeError 'ERR_INVALID_ARG_TYPE' or RangeError 'ERR_OUT_OF_RANGE' for bad options,
   *  'ERR_INVALID_ARG_VALUE' for an option given by both its names. */
  constructor(options: ChallengesOptions);
  /** Seconds an issued challenge stays good. */
  readonly lifetime: number;
  /** The older name of `lifetime`. */
  readonly ttl: number;
  /** A new challenge demanding `difficulty` (0 to 64, default 0), signed. */
  issue(difficulty?: number): string;
  /** Returns the difficulty a good challenge demands; throws an Error with code
   *  'challenge_invalid' (forged, altered, not a challenge) or 'challenge_expired'. About a
   *  microsecond, on this thread. */
  check(challenge: string): number;
}

/** What the guard puts on a request it lets through. */
export interface StampInfo {
  /** The stamp's clock, Unix seconds. */
  clock: number;
  challenge: string;
  /** Whom the Verifier's penalty counted it against (see GuardOptions.trustProxy). */
  client: string;
}

export interface GuardOptions {
  verifier: Verifier;
  /** The resource the stamp was minted for; default: the challenge alone. req.body is parsed
   *  by the time it is called. */
  resource?: (req: GuardRequest, challenge: string) => Resource;
  /** The reverse proxies in front of this server, whose forwarding header names the client for
   *  the Verifier's penalty on forgeries ('rate_limited'): a hop count (the peer and that many
   *  more are ours), or their addresses and CIDR ranges ('10.0.0.0/8', 'loopback', 'linklocal',
   *  'uniquelocal'; a comma-separated string or an array). The header is read from the right,
   *  past trusted hops only, so what a client writes into it changes nothing. Without it: the
   *  socket's peer, or Express's req.ip when its `trust proxy` setting is on. */
  trustProxy?: number | string | readonly string[];
  /** The header trustProxy reads: 'x-forwarded-for' (the default) or 'forwarded' (RFC 7239). */
  proxyHeader?: 'x-forwarded-for' | 'forwarded';
  /** Who sent it, in place of trustProxy's rule (an account, say). */
  client?: (req: GuardRequest) => string;
  /** The body field holding the stamp (default 'stamp'); the challenge is in `<field>-challenge`.
   *  The X-Stamp and X-Stamp-Challenge headers come first. */
  field?: string;
  /** Bytes of body read at most (default 65536); more is answered 413 { error: 'too_large' }. */
  maxBody?: number;
}

/** A handler for Express/Connect (`next` given) or node:http (resolves true when the request may
 *  go on). Refusals are answered as JSON { error: code }: 403 for the stamp's or the challenge's
 *  faults and for any malformed input (bad JSON, a body a form-bound route cannot read), 429 for
 *  'rate_limited', 503 (with Retry-After) for 'busy', 'store_unavailable', 'spend_unknown' and
 *  system failures, 413 { error: 'too_large' } for a body over maxBody. */
export type GuardHandler = (
  req: GuardRequest,
  res: GuardResponse,
  next?: (err?: unknown) => void,
) => Promise<boolean>;

export function guard(options: GuardOptions): GuardHandler;

export interface ChallengeHandlerOptions {
  /** The Verifier the stamps go to, made with `challenges`: they are issued from those, at its
   *  difficulty at least, so what the page is told is what the Verifier demands. */
  verifier?: Verifier;
  /** More than the Verifier's floor (0 to 64): a number, or asked for each challenge, to raise
   *  the work with the load or the rate of failed checks. */
  difficulty?: number | ((req: GuardRequest) => number | Promise<number>);
  /** In place of `verifier` (the older form): issued at `difficulty`, or at the floor of a
   *  Verifier made with them when that is higher. */
  challenges?: Challenges;
}

/** Answers JSON { challenge, difficulty, expiresIn } (expiresIn: the lifetime in seconds); the
 *  difficulty is the challenge's own, signed into it. */
export function challengeHandler(
  options: ChallengeHandlerOptions,
): (req: GuardRequest, res: GuardResponse, next?: (err?: unknown) => void) => Promise<void>;

export interface StaticHandlerOptions {
  /** Where the files are served: a path beginning and ending with '/' (default '/stamp/'). */
  prefix?: string;
}

/** Serves the browser module's files (stamp.js, its worker, stamp.wasm, widget.js, ...) under
 *  `prefix`, for a page without a bundler: `<script type="module" src="/stamp/widget.js">`.
 *  Express/Connect: `next()` for any other request; node:http: resolves to true when it answered,
 *  false when the request is not for one of its files. */
export function staticHandler(
  options?: StaticHandlerOptions,
): (
  req: GuardRequest & { method?: string; url?: string },
  res: GuardResponse,
  next?: (err?: unknown) => void,
) => Promise<boolean>;
