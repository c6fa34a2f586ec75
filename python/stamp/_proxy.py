"""Who sent a request, when reverse proxies stand between the client and this server."""

from __future__ import annotations

import ipaddress
import operator
from typing import Iterable, List, Optional, Sequence, Union

Address = Union[ipaddress.IPv4Address, ipaddress.IPv6Address]
Network = Union[ipaddress.IPv4Network, ipaddress.IPv6Network]

# Names for the usual ranges of a site's own proxies.
_NAMED = {
    "loopback": ("127.0.0.0/8", "::1/128"),
    "linklocal": ("169.254.0.0/16", "fe80::/10"),
    "uniquelocal": ("10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7"),
}

_HEADERS = {"x-forwarded-for": "X-Forwarded-For", "forwarded": "Forwarded"}


def _address(text: str) -> Optional[Address]:
    try:
        address = ipaddress.ip_address(text)
    except ValueError:
        return None
    if isinstance(address, ipaddress.IPv6Address) and address.ipv4_mapped is not None:
        return address.ipv4_mapped  # ::ffff:10.0.0.1 is 10.0.0.1, as a dual-stack socket says it
    return address


def _normal(text: str) -> str:
    """An address as a client key: IPv4-mapped IPv6 as IPv4, IPv6 in its short form; anything
    that is not an address as it came."""
    address = _address(text)
    return text if address is None else str(address)


def _forwarded_for(element: str) -> str:
    """The node of one `Forwarded` element's `for=` (RFC 7239), without quotes, brackets and
    port; "" when it has none."""
    for pair in element.split(";"):
        name, _, value = pair.partition("=")
        if name.strip().lower() != "for":
            continue
        node = value.strip().strip('"')
        if node.startswith("["):  # [2001:db8::1]:4711
            return node[1:].partition("]")[0]
        if node.count(":") == 1:  # 192.0.2.43:4711
            return node.partition(":")[0]
        return node
    return ""


class TrustProxy:
    """Which proxies in front of this server are believed when they say who the client is.

    ``trust``: how many proxies (hops) stand in front of the server, each appending the address
    it was sent from to the header; or the proxies' addresses and CIDR ranges (a list, or one
    comma-separated str; "loopback", "linklocal" and "uniquelocal" name the usual ranges), which
    are then skipped from the right end of the chain, the socket's peer first; 0 or an empty list:
    no proxy, the socket's peer is the client and the header is never read.

    ``header``: where the proxies write the chain, ``"X-Forwarded-For"`` (the default, nginx's
    ``$proxy_add_x_forwarded_for``) or ``"Forwarded"`` (RFC 7239's ``for=``). Only the one the
    proxies write is read: the other passes through them as the client sent it.

    The client is read from the right end of the chain: the entries a client wrote itself come
    first (leftmost), and a proxy only appends. With a hop count, the server must be reachable
    through those proxies only (else anyone can send a header the count believes); a list of
    addresses believes the header only when the socket's peer is one of them.
    """

    def __init__(self, trust: Union[int, str, Iterable[str]] = 0, header: str = "X-Forwarded-For"):
        name = _HEADERS.get(header.lower()) if isinstance(header, str) else None
        if name is None:
            raise ValueError(f'header must be "X-Forwarded-For" or "Forwarded", not {header!r}')
        self.header = name
        self.hops: Optional[int] = None
        self.networks: List[Network] = []
        if isinstance(trust, bool):
            raise TypeError("trust_proxy must be a hop count or proxies' addresses, not a bool "
                            "(True would believe any client's header)")
        if hasattr(trust, "__index__"):
            self.hops = operator.index(trust)  # type: ignore[arg-type]
            if self.hops < 0:
                raise ValueError(f"trust_proxy must be 0 or more hops, not {self.hops}")
            return
        items: Iterable[str] = trust.split(",") if isinstance(trust, str) else trust
        for item in items:
            if not isinstance(item, str):
                raise TypeError(f"trust_proxy's addresses must be str, not {type(item).__name__}")
            text = item.strip()
            if not text:
                continue
            for member in _NAMED.get(text.lower(), (text,)):
                try:
                    network = ipaddress.ip_network(member, strict=False)
                except ValueError:
                    raise ValueError(f"not an address or a CIDR range: {member!r}") from None
                self.networks.append(network)

    def _trusted(self, text: str) -> bool:
        address = _address(text)
        return address is not None and any(address in network for network in self.networks)

    def chain(self, value: Optional[str]) -> List[str]:
        """The addresses a header's value lists, left to right (the client's first)."""
        if not value:
            return []
        if self.header == "Forwarded":
            return [_forwarded_for(element) for element in value.split(",")]
        return [entry.strip() for entry in value.split(",")]

    def client(self, peer: str, header: Optional[str]) -> str:
        """The client's address, given the socket's peer address and the header's value (its
        lines joined with ","); the peer when no proxy is trusted or the chain is empty."""
        if self.hops == 0 or (self.hops is None and not self.networks):
            return _normal(peer)
        addresses: Sequence[str] = [*self.chain(header), peer]
        if self.hops is not None:
            index = max(0, len(addresses) - 1 - self.hops)
        else:
            index = len(addresses) - 1
            while index > 0 and self._trusted(addresses[index]):
                index -= 1
        return _normal(addresses[index])


Trust = Union[None, int, str, Iterable[str], TrustProxy]


def trust_of(trust: Trust, header: str = "X-Forwarded-For") -> TrustProxy:
    """``trust_proxy`` and ``proxy_header`` as the glue takes them: None (no proxy), a hop
    count, addresses, or a :class:`TrustProxy` (whose own header is then the one read)."""
    if isinstance(trust, TrustProxy):
        return trust
    return TrustProxy(0 if trust is None else trust, header)
