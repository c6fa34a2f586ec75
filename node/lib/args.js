'use strict';
// The argument checks of the Node package (index.js) and of the browser module (web/src/stamp.js),
// one contract: the same TypeError / RangeError with Node's ERR_* codes and messages, thrown at
// once, before any work. This file is the one source; web/build writes it out as the ES module
// the browser imports (scripts/to-esm.js), so it holds no CommonJS but its module.exports and
// uses nothing of Node's own.

const MAX_DIFFICULTY = 64;
// The longest timer Node and the browsers keep; a longer wait is a mistake rather than a wish.
const MAX_MILLISECONDS = 2 ** 31 - 1;
// Whatever is asked, the processors and the memory cap what runs.
const MAX_THREADS = 2 ** 32 - 1;

function coded(err, code) {
  err.code = code;
  return err;
}

function describe(value) {
  if (value === null) return 'null';
  if (value === undefined) return 'undefined';
  if (typeof value === 'function') return `function ${value.name || '<anonymous>'}`;
  if (typeof value === 'object') {
    return value.constructor && value.constructor.name
      ? `an instance of ${value.constructor.name}`
      : 'an object';
  }
  let shown = String(value);
  if (shown.length > 28) shown = `${shown.slice(0, 25)}...`;
  if (typeof value === 'string') shown = `'${shown}'`;
  return `type ${typeof value} (${shown})`;
}

function typeError(name, expected, value) {
  return coded(
    new TypeError(`The "${name}" argument must be ${expected}. Received ${describe(value)}`),
    'ERR_INVALID_ARG_TYPE',
  );
}

function rangeError(name, expected, value) {
  return coded(
    new RangeError(
      `The value of "${name}" is out of range. It must be ${expected}. Received ${String(value)}`,
    ),
    'ERR_OUT_OF_RANGE',
  );
}

function checkInteger(value, name, min, max) {
  if (typeof value !== 'number') throw typeError(name, 'of type number', value);
  if (!Number.isInteger(value)) throw rangeError(name, 'an integer', value);
  if (value < min || value > max) throw rangeError(name, `>= ${min} && <= ${max}`, value);
  return value;
}

function checkDifficulty(value, name = 'difficulty') {
  return checkInteger(value, name, 0, MAX_DIFFICULTY);
}

function checkMilliseconds(value, name) {
  if (typeof value !== 'number') throw typeError(name, 'of type number', value);
  if (!(value >= 0 && value <= MAX_MILLISECONDS)) {
    throw rangeError(name, `>= 0 && <= ${MAX_MILLISECONDS}`, value);
  }
  return value;
}

// A Uint8Array from any realm (a Buffer is one), told by the tag its prototype's getter reads
// from the object itself, which no other object can fake.
const typedArrayTag = Object.getOwnPropertyDescriptor(
  Object.getPrototypeOf(Uint8Array.prototype),
  Symbol.toStringTag,
).get;
const isUint8Array = (value) => typedArrayTag.call(value) === 'Uint8Array';

function isWellFormed(text) {
  return typeof text.isWellFormed === 'function'
    ? text.isWellFormed()
    : !/[\uD800-\uDFFF]/u.test(text);
}

// A resource is a string (its UTF-8 bytes) or a Uint8Array, returned as it is for the caller to
// encode or copy. A string that is not well-formed UTF-16 (a lone surrogate) is refused: its UTF-8
// would have U+FFFD in its place, so it would mint and verify as another string does.
function checkResource(value) {
  if (typeof value === 'string') {
    if (!isWellFormed(value)) {
      throw coded(
        new TypeError(
          "The argument 'resource' must be well-formed Unicode: it holds a lone surrogate",
        ),
        'ERR_INVALID_ARG_VALUE',
      );
    }
    return value;
  }
  if (isUint8Array(value)) return value;
  throw typeError('resource', 'of type string or an instance of Buffer or Uint8Array', value);
}

function checkOptions(value, name = 'options') {
  if (value === undefined) return {};
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    throw typeError(name, 'of type object', value);
  }
  return value;
}

function checkSignal(value) {
  if (value === undefined) return undefined;
  if (
    value === null ||
    typeof value !== 'object' ||
    !('aborted' in value) ||
    typeof value.addEventListener !== 'function'
  ) {
    throw typeError('options.signal', 'an instance of AbortSignal', value);
  }
  return value;
}

function checkProgress(value) {
  if (value !== undefined && typeof value !== 'function') {
    throw typeError('options.onProgress', 'of type function', value);
  }
  return value;
}

class AbortError extends Error {
  constructor(message = 'The operation was aborted', options = undefined) {
    super(message, options);
    this.name = 'AbortError';
    this.code = 'ABORT_ERR';
  }
}

module.exports = {
  MAX_DIFFICULTY,
  MAX_MILLISECONDS,
  MAX_THREADS,
  AbortError,
  checkDifficulty,
  checkInteger,
  checkMilliseconds,
  checkOptions,
  checkProgress,
  checkResource,
  checkSignal,
  coded,
  isUint8Array,
  isWellFormed,
  rangeError,
  typeError,
};
