'use strict';
// Who sent a request, as the guard names it for the Verifier's penalty on forgeries.
//
// By default that is the socket's peer. Behind a reverse proxy the peer is the proxy, shared by
// every user, and the user's address is in the forwarding header the proxy appends to: each proxy
// on the way adds the address it was connected from at the right end, so the header is read from
// the right, one hop at a time, for as long as the address it came from is trusted. What a client
// wrote into the header itself sits further left and is never reached through a trusted hop, so a
// spoofed header changes nothing. Trust is a hop count (the peer and that many more entries are
// proxies of ours) or a list of proxy addresses and CIDR ranges.
const { BlockList, isIP } = require('node:net');

// The ranges Express's `trust proxy` names, for a list copied from there.
const NAMED_RANGES = {
  loopback: ['127.0.0.0/8', '::1/128'],
  linklocal: ['169.254.0.0/16', 'fe80::/10'],
  uniquelocal: ['10.0.0.0/8', '172.16.0.0/12', '192.168.0.0/16', 'fc00::/7'],
};
const HEADERS = ['x-forwarded-for', 'forwarded'];

function optionError(Type, code, message) {
  const err = new Type(message);
  err.code = code;
  return err;
}

// An address as a key: the IPv4 of an IPv4-mapped IPv6 address (a dual-stack socket's form),
// brackets and a port taken off, IPv6 in lower case. Anything that is not an address is kept as
// it is: it can only be what an untrusted hop wrote, and is then the key as written.
function plainAddress(text) {
  let address = text.trim();
  const bracketed = /^\[([^\]]*)\](?::\d+)?$/.exec(address);
  if (bracketed) address = bracketed[1];
  else {
    const withPort = /^(\d{1,3}(?:\.\d{1,3}){3}):\d+$/.exec(address);
    if (withPort) address = withPort[1];
  }
  const mapped = /^::ffff:(\d{1,3}(?:\.\d{1,3}){3})$/i.exec(address);
  if (mapped && isIP(mapped[1]) === 4) return mapped[1];
  return isIP(address) === 6 ? address.toLowerCase() : address;
}

// The header's entries, rightmost (the nearest hop) first. X-Forwarded-For is a list of
// addresses; Forwarded (RFC 7239) a list of elements whose `for=` names the address, perhaps
// quoted (an IPv6 one always is, in brackets, maybe with a port). Entries are split at every
// comma: the ones a trusted proxy wrote are addresses and hold none, and only those are read
// before an untrusted one ends the walk.
function forwardedEntries(req, header) {
  const raw = req.headers[header];
  if (raw === undefined) return [];
  const text = Array.isArray(raw) ? raw.join(',') : String(raw);
  const entries = text.split(',').reverse();
  if (header === 'x-forwarded-for') return entries.map(plainAddress);
  return entries.map((element) => {
    for (const pair of element.split(';')) {
      const at = pair.indexOf('=');
      if (at < 0 || pair.slice(0, at).trim().toLowerCase() !== 'for') continue;
      let value = pair.slice(at + 1).trim();
      if (value.length >= 2 && value.startsWith('"') && value.endsWith('"')) {
        value = value.slice(1, -1).replace(/\\(.)/g, '$1');
      }
      return plainAddress(value);
    }
    return '';
  });
}

function rangesOf(list) {
  const blocks = new BlockList();
  for (const item of list) {
    const text = typeof item === 'string' ? item.trim() : item;
    const named = typeof text === 'string' && NAMED_RANGES[text.toLowerCase()];
    for (const range of named || [text]) {
      const [address, prefix, extra] = typeof range === 'string' ? range.split('/') : [];
      const plain = address === undefined ? '' : plainAddress(address);
      const family = isIP(plain);
      const bits = prefix === undefined ? (family === 4 ? 32 : 128) : Number(prefix);
      if (
        !family ||
        extra !== undefined ||
        (prefix !== undefined && !/^\d+$/.test(prefix)) ||
        bits > (family === 4 ? 32 : 128)
      ) {
        throw optionError(
          TypeError,
          'ERR_INVALID_ARG_VALUE',
          'The option "trustProxy" must list IP addresses, CIDR ranges or the names ' +
            `${Object.keys(NAMED_RANGES).join(', ')}. Received ${JSON.stringify(item)}`,
        );
      }
      blocks.addSubnet(plain, bits, family === 4 ? 'ipv4' : 'ipv6');
    }
  }
  return (address) => {
    const family = isIP(address);
    return family !== 0 && blocks.check(address, family === 4 ? 'ipv4' : 'ipv6');
  };
}

// Turns the guard's `trustProxy` and `proxyHeader` options into (req) => the client's key.
function clientOf({ trustProxy, proxyHeader = 'x-forwarded-for' }) {
  if (!HEADERS.includes(proxyHeader)) {
    throw optionError(
      TypeError,
      'ERR_INVALID_ARG_VALUE',
      `The option "proxyHeader" must be one of ${HEADERS.map((h) => `'${h}'`).join(', ')}. ` +
        `Received ${JSON.stringify(proxyHeader)}`,
    );
  }
  const peer = (req) => plainAddress((req.socket && req.socket.remoteAddress) || '');
  if (trustProxy === undefined) {
    // Express works the address out itself when its own `trust proxy` setting is on.
    return (req) =>
      typeof req.ip === 'string' && req.app && typeof req.app.get === 'function'
        ? plainAddress(req.app.get('trust proxy') ? req.ip : peer(req))
        : peer(req);
  }
  let trusted;
  if (typeof trustProxy === 'number') {
    if (!Number.isInteger(trustProxy) || trustProxy < 0 || trustProxy > 2 ** 16) {
      throw optionError(
        RangeError,
        'ERR_OUT_OF_RANGE',
        `The value of "trustProxy" is out of range. It must be an integer >= 0 && <= ${2 ** 16}. ` +
          `Received ${trustProxy}`,
      );
    }
    trusted = (address, hop) => hop < trustProxy;
  } else if (typeof trustProxy === 'string' || Array.isArray(trustProxy)) {
    const list = typeof trustProxy === 'string' ? trustProxy.split(',') : trustProxy;
    trusted = rangesOf(list);
  } else {
    // `true` (trust every hop) would let any client name itself: not offered.
    throw optionError(
      TypeError,
      'ERR_INVALID_ARG_TYPE',
      'The option "trustProxy" must be a hop count, or the proxies\' addresses and CIDR ranges ' +
        `(a string or an array of them). Received ${trustProxy === null ? 'null' : typeof trustProxy}`,
    );
  }
  return (req) => {
    let address = peer(req);
    const entries = forwardedEntries(req, proxyHeader);
    for (let hop = 0; hop < entries.length && trusted(address, hop); ++hop) address = entries[hop];
    return address;
  };
}

module.exports = { clientOf, plainAddress };
