// stamp-pow: signed challenges and the server guard, for a form a page protects with
// <stamp-widget> (or any client that mints a stamp for a challenge).
import type { Resource, Verifier } from './index';

/** What the handlers read of a request: a node:http IncomingMessage (an Express request is one). */
export interface GuardRequest extends AsyncIterable<Uint8Array | string> {
  headers: Record<string, string | string[] | undefined>;
  socket?: { remoteAddress?: string };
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
}

export interface GuardOptions {
  verifier: Verifier;
  /** The resource the stamp was minted for; default: the challenge alone. req.body is parsed
   *  by the time it is called. */
  resource?: (req: GuardRequest, challenge: string) => Resource;
  /** Who sent it, for the Verifier's penalty on forgeries ('rate_limited'); default:
   *  req.socket.remoteAddress. Behind a proxy, the address the proxy vouches for. */
  client?: (req: GuardRequest) => string;
  /** The body field holding the stamp (default 'stamp'); the challenge is in `<field>-challenge`.
   *  The X-Stamp and X-Stamp-Challenge headers come first. */
  field?: string;
  /** Bytes of body read at most (default 65536); more is answered 413 { error: 'too_large' }. */
  maxBody?: number;
}

/** A handler for Express/Connect (`next` given) or node:http (resolves true when the request may
 *  go on). Refusals are answered as JSON { error: code }: 403 for the stamp's or the challenge's
 *  faults, 429 for 'rate_limited', 503 (with Retry-After) for 'busy', 'store_unavailable',
 *  'spend_unknown' and system failures, 400/413 for a bad or oversized body. */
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
