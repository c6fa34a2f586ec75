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
  /** At least 32 bytes, secret, the same on every server of a farm; a string is its UTF-8. */
  secret: string | Uint8Array;
  /** Seconds an issued challenge stays good: an integer from 1. */
  ttl: number;
  /** The secret this one replaces: its challenges are accepted for one `ttl` from now. */
  previousSecret?: string | Uint8Array;
}

/**
 * Issues challenges (76 characters of base64url carrying their expiry, a random part and a keyed
 * BLAKE2b MAC) and checks them again, keeping no state. Give it to `new Verifier({ challenges })`
 * and every resource must then begin with a live challenge: the challenge alone, or the
 * challenge, ':' and the form's canonical text.
 */
export class Challenges {
  /** Throws TypeError 'ERR_INVALID_ARG_TYPE' or RangeError 'ERR_OUT_OF_RANGE' for bad options. */
  constructor(options: ChallengesOptions);
  readonly ttl: number;
  issue(): string;
  /** Returns for a good challenge; throws an Error with code 'challenge_invalid' (forged,
   *  altered, not a challenge) or 'challenge_expired'. About a microsecond, on this thread. */
  check(challenge: string): void;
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
  challenges: Challenges;
  /** The difficulty the Verifier demands, told to the page: 0 to 64. */
  difficulty: number;
}

/** Answers JSON { challenge, difficulty, expiresIn } (expiresIn: the ttl in seconds). */
export function challengeHandler(
  options: ChallengeHandlerOptions,
): (req: GuardRequest, res: GuardResponse, next?: (err?: unknown) => void) => void;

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
