// The declarations the Node package (index.d.ts) and the browser module (stamp.d.ts) share: one
// source, which the browser module's folder links to and web/build copies beside stamp.d.ts.

/** The bytes a stamp is minted for: a string (well-formed Unicode) stands for its UTF-8 bytes. */
export type Resource = string | Uint8Array;

/** Highest difficulty there is: every hex digit of the digest "0". */
export const MAX_DIFFICULTY: 64;

/** What an aborted mint rejects with; `cause` is the signal's reason. */
export class AbortError extends Error {
  readonly name: 'AbortError';
  readonly code: 'ABORT_ERR';
  constructor(message?: string, options?: { cause?: unknown });
}

export interface Progress {
  /** Attempts (derivations) finished so far. */
  attempts: number;
  /** Milliseconds since the search began. */
  elapsed: number;
  attemptsPerSecond: number;
  /** 16^difficulty: the mean number of attempts a search needs. */
  expectedAttempts: number;
}

/** How a mint is stopped and watched, the same in Node and in the browser. */
export interface SearchControl {
  /** Stops the search; the Promise then rejects with an AbortError. */
  signal?: AbortSignal;
  /** Called a few times a second while the search runs (Node: on the event loop; the browser:
   *  four times a second, first after a quarter of a second). If it throws, the search stops and
   *  the Promise rejects with what it threw. */
  onProgress?: (progress: Progress) => void;
  /** Milliseconds after which the search gives up (code 'ETIMEDOUT'); at most 2^31 - 1. */
  timeout?: number;
}
