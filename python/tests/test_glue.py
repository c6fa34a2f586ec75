"""The glue as a site meets it, on each framework through its test client with requests written
byte for byte: the widget's guard and challenge endpoint, client keys behind proxies, bodies
capped before parsing, and 403 (never 500) for input that is no stamp."""

from __future__ import annotations

import json
import sys
import types
from pathlib import Path
from typing import Any, Callable, Dict, Iterator, List, NamedTuple, Optional, cast

import pytest

import stamp
from conftest import forge

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))

KEY = b"glue tests' key, thirty-two bytes or more"


class Reply(NamedTuple):
    status: int
    body: Any  # the JSON, or the text of an HTML answer
    headers: Dict[str, str]


# send(method, path, body, headers, peer) -> Reply; peer: the socket's address the app sees.
Send = Callable[[str, str, bytes, Dict[str, str], str], Reply]


def reply(status: int, data: bytes, headers: Dict[str, str]) -> Reply:
    kind = {k.lower(): v for k, v in headers.items()}.get("content-type", "")
    body: Any = json.loads(data) if kind.startswith("application/json") else data.decode()
    return Reply(status, body, {k.lower(): v for k, v in headers.items()})


def flask_app(comments: stamp.Verifier, widget: stamp.Verifier, trust: int) -> Send:
    pytest.importorskip("flask")
    import flask_app

    client = flask_app.create_app(comments, widget, trust).test_client()

    def send(method: str, path: str, body: bytes, headers: Dict[str, str], peer: str) -> Reply:
        environ = {"REMOTE_ADDR": peer}
        if "Content-Length" in headers:  # as declared, whatever the body's length
            environ["CONTENT_LENGTH"] = headers.pop("Content-Length")
        response = client.open(path, method=method, data=body, headers=headers,
                               environ_overrides=environ)
        return reply(response.status_code, response.get_data(), dict(response.headers))

    return send


def fastapi_app(comments: stamp.Verifier, widget: stamp.Verifier, trust: int) -> Send:
    pytest.importorskip("fastapi")
    pytest.importorskip("httpx")
    from fastapi.testclient import TestClient

    import fastapi_app

    app = fastapi_app.create_app(comments, widget, trust)

    from starlette.types import Receive, Scope
    from starlette.types import Send as Sender

    async def peer_from_test(scope: Scope, receive: Receive, send: Sender) -> None:
        # The test client's peer is always "testclient": this one takes it from the test.
        if scope["type"] == "http":
            peer = dict(scope["headers"]).get(b"x-test-peer", b"").decode()
            scope = dict(scope, client=(peer, 40000))
        await app(scope, receive, send)

    client = TestClient(peer_from_test)

    def send(method: str, path: str, body: bytes, headers: Dict[str, str], peer: str) -> Reply:
        response = client.request(method, path, content=body,
                                  headers={**headers, "X-Test-Peer": peer})
        return reply(response.status_code, response.content, dict(response.headers))

    return send


def django_app(comments: stamp.Verifier, widget: stamp.Verifier, trust: int) -> Send:
    pytest.importorskip("django")
    import django
    from django.conf import settings
    from django.test import Client, override_settings

    import django_app

    if not settings.configured:
        settings.configure(ALLOWED_HOSTS=["testserver"], SECRET_KEY="tests", MIDDLEWARE=[],
                           ROOT_URLCONF=types.ModuleType("no_urls"))
        django.setup()
    urlconf = types.ModuleType("urls")
    setattr(urlconf, "urlpatterns", django_app.urls(comments, widget, trust))
    client = Client()

    def send(method: str, path: str, body: bytes, headers: Dict[str, str], peer: str) -> Reply:
        meta = {"HTTP_" + k.upper().replace("-", "_"): v for k, v in headers.items()
                if k.lower() not in ("content-type", "content-length")}
        kind = {k.lower(): v for k, v in headers.items()}.get("content-type", "")
        if "Content-Length" in headers:
            meta["CONTENT_LENGTH"] = headers["Content-Length"]
        with override_settings(ROOT_URLCONF=urlconf):
            response = client.generic(method, path, body, content_type=kind, REMOTE_ADDR=peer,
                                      **meta)
        return reply(response.status_code, response.content, dict(response.items()))

    return send


FRAMEWORKS = {"flask": flask_app, "fastapi": fastapi_app, "django": django_app}


class Keyed(stamp.Verifier):
    """A Verifier that notes the client key each check was given."""

    def __init__(self, **options: Any) -> None:
        super().__init__(**options)
        self.clients: List[Optional[stamp.Text]] = []

    def check(self, text: stamp.Text, resource: stamp.Text,
              client: Optional[stamp.Text] = None) -> int:
        self.clients.append(client)
        return super().check(text, resource, client)

    async def check_async(self, text: stamp.Text, resource: stamp.Text,
                          client: Optional[stamp.Text] = None) -> int:
        self.clients.append(client)
        return await super().check_async(text, resource, client)


class Site:
    def __init__(self, make: Callable[[stamp.Verifier, stamp.Verifier, int], Send], trust: int):
        self.comments = Keyed(difficulty=0)
        self.widget = stamp.Verifier(difficulty=0, challenges=stamp.Challenges(KEY))
        self.send = make(self.comments, self.widget, trust)

    def post(self, path: str, body: bytes = b"", kind: str = "application/x-www-form-urlencoded",
             peer: str = "192.0.2.1", **headers: str) -> Reply:
        named = {k.replace("_", "-"): v for k, v in headers.items()}
        return self.send("POST", path, body, {"Content-Type": kind, **named}, peer)

    def challenge(self) -> str:
        got = self.send("GET", "/challenge", b"", {}, "192.0.2.1")
        assert got.status == 200 and got.headers["cache-control"] == "no-store"
        assert got.body["difficulty"] == 0 and got.body["expiresIn"] == 600
        return str(got.body["challenge"])

    def close(self) -> None:
        self.comments.close()
        self.widget.close()


@pytest.fixture(params=sorted(FRAMEWORKS))
def site(request: pytest.FixtureRequest) -> Iterator[Site]:
    made = Site(FRAMEWORKS[request.param], 0)
    yield made
    made.close()


@pytest.fixture(params=sorted(FRAMEWORKS))
def proxied(request: pytest.FixtureRequest) -> Iterator[Site]:
    made = Site(FRAMEWORKS[request.param], 1)
    yield made
    made.close()


def form(**fields: str) -> bytes:
    from urllib.parse import urlencode

    return urlencode({k.replace("_", "-"): v for k, v in fields.items()}).encode()


def multipart(**fields: str) -> tuple[bytes, str]:
    boundary = "----stamp-test-boundary"
    parts = [f'--{boundary}\r\nContent-Disposition: form-data; name="{name.replace("_", "-")}"'
             f"\r\n\r\n{value}\r\n" for name, value in fields.items()]
    return ("".join(parts) + f"--{boundary}--\r\n").encode(), f"multipart/form-data; boundary={boundary}"


def test_the_widgets_fields_in_each_body_and_the_headers(site: Site) -> None:
    def fresh() -> tuple[str, str]:
        challenge = site.challenge()
        return challenge, forge(challenge.encode())

    challenge, text = fresh()
    accepted = site.post("/signup", form(name="Ada", stamp=text, stamp_challenge=challenge))
    assert accepted.status == 200 and "Thanks, Ada." in accepted.body
    again = site.post("/signup", form(name="Ada", stamp=text, stamp_challenge=challenge))
    assert (again.status, again.body) == (403, {"error": "replayed"})
    # The widget's fetch mode: the stamp in the headers too; trailing space as programs leave it.
    challenge, text = fresh()
    body, kind = multipart(name="Bo")
    got = site.post("/signup", body, kind, X_Stamp=text, X_Stamp_Challenge=challenge)
    assert got.status == 200 and "Thanks, Bo." in got.body
    challenge, text = fresh()
    body, kind = multipart(name="Cy", stamp=f" {text}\n", stamp_challenge=challenge)
    assert site.post("/signup", body, kind).status == 200
    challenge, text = fresh()
    got = site.post("/signup", json.dumps({"stamp": text, "stamp-challenge": challenge}).encode(),
                    "application/json")
    assert got.status == 200
    # Bound to the fields: the same stamp for other fields is another resource.
    challenge = site.challenge()
    resource = challenge + ":" + json.dumps(["Dé", "d@example.org"], ensure_ascii=False,
                                            separators=(",", ":"))
    text = forge(resource.encode())
    wrong = site.post("/signup-bound", form(name="Eve", email="d@example.org", stamp=text,
                                            stamp_challenge=challenge))
    assert (wrong.status, wrong.body) == (403, {"error": "digest_mismatch"})
    right = site.post("/signup-bound", form(name="Dé", email="d@example.org", stamp=text,
                                            stamp_challenge=challenge), peer="192.0.2.2")
    assert right.status == 200 and "Thanks, Dé." in right.body


@pytest.mark.parametrize("body, kind", [
    (b"", "application/x-www-form-urlencoded"),
    (b"stamp-challenge=", "application/x-www-form-urlencoded"),
    # A lone surrogate, as %-escapes and as JSON.
    (b"stamp=x&stamp-challenge=%ED%A0%80", "application/x-www-form-urlencoded"),
    (b'{"stamp": "\\ud800", "stamp-challenge": "\\udfff"}', "application/json"),
    (b'{"stamp": ', "application/json"),
    (b"[1, 2]", "application/json"),
    # Multipart that is not: no boundary, or a body without one.
    (b"stamp=x", "multipart/form-data"),
    (b"garbage\r\n--", "multipart/form-data; boundary=zz"),
    (b"\xff\xfe", "application/x-www-form-urlencoded; charset=utf-8"),
])
def test_input_that_is_no_stamp_is_403(site: Site, body: bytes, kind: str) -> None:
    # The challenge is checked first (as the Node guard does), so without a good one the answer
    # is challenge_invalid; a body that does not parse is malformed.
    got = site.post("/signup", body, kind)
    assert got.status == 403 and got.body["error"] in ("malformed", "challenge_invalid"), got
    got = site.post("/comment", body, kind)
    assert (got.status, got.body) == (403, {"error": "malformed"}), got


def test_a_body_over_the_cap_is_413_before_it_is_read(site: Site) -> None:
    big = b"stamp=" + b"0" * (64 * 1024)
    for path in ("/signup", "/comment"):
        got = site.post(path, big)
        assert (got.status, got.body) == (413, {"error": "too_large"}), path
        # A declared length alone is enough: nothing of the body is read.
        got = site.post(path, b"stamp=x", Content_Length=str(100 * 2**20))
        assert got.status == 413, path


def test_flask_reads_a_chunked_body_no_further_than_the_cap() -> None:
    pytest.importorskip("flask")
    import io

    import flask_app

    class Endless(io.RawIOBase):
        read_so_far = 0

        def readable(self) -> bool:
            return True

        def readinto(self, buffer: Any) -> int:
            view = memoryview(buffer)
            view[:] = b"a" * len(view)
            self.read_so_far += len(view)
            return len(view)

    from werkzeug.test import EnvironBuilder, run_wsgi_app

    def chunked(body: Any) -> tuple[int, bytes]:
        # As a WSGI server hands over a chunked body: no length, the input marked terminated.
        environ = EnvironBuilder("/comment?thread=1", method="POST",
                                 content_type="application/x-www-form-urlencoded").get_environ()
        environ.pop("CONTENT_LENGTH", None)
        environ.update({"wsgi.input": body, "wsgi.input_terminated": True})
        answer, status, _ = run_wsgi_app(app, environ, buffered=True)
        return int(status.split()[0]), b"".join(answer)

    with stamp.Verifier(difficulty=0) as verifier:
        app = flask_app.create_app(verifier)
        stream = Endless()
        assert chunked(stream)[0] == 413
        assert stream.read_so_far <= 64 * 1024 + 8192
        # Under the cap, the view still reads the body the guard read first.
        status, answer = chunked(io.BytesIO(form(stamp=forge(b"comment:1"), text="hi")))
        assert status == 200 and json.loads(answer)["text"] == "hi"


def test_clients_are_keyed_by_address_and_spoofed_headers_change_nothing(site: Site) -> None:
    def key(peer: str, **headers: str) -> Optional[stamp.Text]:
        assert site.post("/comment?thread=1", form(stamp=forge(b"comment:1")), peer=peer,
                         **headers).status == 200
        return site.comments.clients[-1]

    assert key("192.0.2.7") == "192.0.2.7"
    # Naming someone else in proxy headers changes nothing: no proxy is trusted by default.
    assert key("192.0.2.7", X_Forwarded_For="198.51.100.1", Forwarded="for=198.51.100.1") == \
        "192.0.2.7"
    assert key("::ffff:192.0.2.8") == "192.0.2.8"  # as a dual-stack socket names it


def test_behind_a_trusted_proxy_the_client_is_the_address_it_forwards(proxied: Site) -> None:
    def key(forwarded: Optional[str]) -> Optional[stamp.Text]:
        headers = {} if forwarded is None else {"X_Forwarded_For": forwarded}
        assert proxied.post("/comment?thread=1", form(stamp=forge(b"comment:1")), peer="10.0.0.2",
                            **headers).status == 200
        return proxied.comments.clients[-1]

    # The proxy appends the address it was sent from; what the client wrote comes before.
    assert key("198.51.100.9, 203.0.113.5") == "203.0.113.5"
    assert key("203.0.113.6") == "203.0.113.6"
    assert key(None) == "10.0.0.2"  # nothing forwarded: the peer itself


@pytest.mark.parametrize("trust, header, peer, chain, client", [
    (None, "X-Forwarded-For", "10.0.0.1", "1.1.1.1", "10.0.0.1"),
    (0, "X-Forwarded-For", "10.0.0.1", "1.1.1.1", "10.0.0.1"),
    (1, "X-Forwarded-For", "10.0.0.1", "1.1.1.1, 2.2.2.2", "2.2.2.2"),
    (2, "X-Forwarded-For", "10.0.0.1", "1.1.1.1,2.2.2.2", "1.1.1.1"),
    (5, "X-Forwarded-For", "10.0.0.1", "1.1.1.1, 2.2.2.2", "1.1.1.1"),
    (1, "X-Forwarded-For", "10.0.0.1", None, "10.0.0.1"),
    (["10.0.0.0/8"], "X-Forwarded-For", "10.0.0.1", "1.1.1.1, 2.2.2.2", "2.2.2.2"),
    ("10.0.0.0/8, 192.168.1.1", "X-Forwarded-For", "10.0.0.1", "1.1.1.1, 192.168.1.1",
     "1.1.1.1"),
    (["10.0.0.0/8"], "X-Forwarded-For", "192.0.2.9", "1.1.1.1", "192.0.2.9"),
    (["10.0.0.0/8"], "X-Forwarded-For", "10.0.0.1", "10.0.0.3, 10.0.0.2", "10.0.0.3"),
    ("loopback", "X-Forwarded-For", "::ffff:127.0.0.1", "2001:DB8::0:1", "2001:db8::1"),
    (1, "Forwarded", "10.0.0.1", 'for=192.0.2.60;proto=http, For="[2001:db8::7]:4711"',
     "2001:db8::7"),
    (2, "Forwarded", "10.0.0.1", 'for=192.0.2.60:80;by=x, for="[2001:db8::7]:4711"',
     "192.0.2.60"),
    (["uniquelocal"], "forwarded", "10.1.2.3", "for=unknown", "unknown"),
])
def test_trust_proxy_reads_the_chain_from_the_right(trust: Any, header: str, peer: str,
                                                    chain: Optional[str], client: str) -> None:
    assert stamp.TrustProxy(0 if trust is None else trust, header).client(peer, chain) == client


@pytest.mark.parametrize("trust, header, error", [
    (True, "X-Forwarded-For", TypeError),
    (-1, "X-Forwarded-For", ValueError),
    ("10.0.0.0/33", "X-Forwarded-For", ValueError),
    ("proxy.example", "X-Forwarded-For", ValueError),
    (1, "X-Real-IP", ValueError),
])
def test_trust_proxy_refuses_what_it_cannot_mean(trust: Any, header: str, error: type) -> None:
    with pytest.raises(error):
        stamp.TrustProxy(trust, header)


def test_glue_settings_that_cannot_work_raise_at_once() -> None:
    pytest.importorskip("flask")
    import stamp.flask

    with pytest.raises(ValueError):
        stamp.flask.challenge_handler(stamp.Verifier())  # no challenges to issue
    with pytest.raises(ValueError):  # two answers to who sent it
        stamp.flask.guard(stamp.Verifier(), client=lambda request: "me", trust_proxy=1)
    with pytest.raises(ValueError):
        stamp.flask.guard(stamp.Verifier(), max_body=-1)


def test_fastapi_refuses_a_chunked_body_past_the_cap() -> None:
    pytest.importorskip("fastapi")
    from fastapi.testclient import TestClient

    import fastapi_app

    def chunks() -> Iterator[bytes]:
        for _ in range(100):
            yield b"a" * 8192

    with stamp.Verifier(difficulty=0) as verifier:
        client = TestClient(fastapi_app.create_app(verifier))
        response = client.post("/comment?thread=1", content=chunks(),
                               headers={"content-type": "application/x-www-form-urlencoded"})
        assert (response.status_code, response.json()) == (413, {"error": "too_large"})


def test_the_challenge_endpoint_signs_the_difficulty_the_verifier_then_demands() -> None:
    pytest.importorskip("flask")
    pytest.importorskip("fastapi")
    pytest.importorskip("django")
    import asyncio

    import flask
    from django.test import RequestFactory

    import stamp.django
    import stamp.fastapi
    import stamp.flask

    django_app(stamp.Verifier(), stamp.Verifier(challenges=stamp.Challenges(KEY)), 0)  # settings
    challenges = stamp.Challenges(KEY)
    with stamp.Verifier(difficulty=1, challenges=challenges) as verifier:
        asked: List[int] = []

        def load(request: object) -> int:  # say, from the load or the rate of failed checks
            return asked[-1]

        async def load_async(request: object) -> int:
            return asked[-1]

        app = flask.Flask(__name__)
        app.add_url_rule("/c", view_func=stamp.flask.challenge_handler(verifier, load))
        fastapi_view = stamp.fastapi.challenge_handler(verifier, load_async)
        django_view = stamp.django.challenge_handler(verifier, load)

        async def fastapi_answer() -> Any:
            return await fastapi_view(cast(Any, None))

        issue: Dict[str, Callable[[], Dict[str, Any]]] = {
            "flask": lambda: cast(Dict[str, Any], app.test_client().get("/c").get_json()),
            "fastapi": lambda: cast(Dict[str, Any], json.loads(asyncio.run(fastapi_answer()).body)),
            "django": lambda: cast(Dict[str, Any], json.loads(
                django_view(RequestFactory().get("/c")).content)),
        }
        for name, answer in issue.items():
            for wanted, told in ((3, 3), (0, 1)):  # the Verifier's own is the floor
                asked.append(wanted)
                body = answer()
                assert body["difficulty"] == told, name
                assert challenges.difficulty_of(body["challenge"]) == told, name
            asked.append(2)
            hard = answer()["challenge"]
            with pytest.raises(stamp.BelowRequired):
                verifier.check(stamp.mint(hard, 1), hard)


@pytest.mark.parametrize("refusal, status, retry", [
    (stamp.RateLimited, 429, "1"),
    (stamp.Busy, 503, "1"),
    (stamp.SpendUnknown, 503, "1"),
    (stamp.Stale, 403, None),
])
def test_refusals_answer_the_node_guards_statuses(site: Site, refusal: type, status: int,
                                                  retry: Optional[str]) -> None:
    def refuse(*args: Any) -> int:
        raise refusal()

    async def refuse_async(*args: Any) -> int:
        raise refusal()

    setattr(site.comments, "check", refuse)
    setattr(site.comments, "check_async", refuse_async)
    got = site.post("/comment?thread=1", form(stamp=forge(b"comment:1")))
    assert (got.status, got.body, got.headers.get("retry-after")) == \
        (status, {"error": refusal.code}, retry)  # type: ignore[attr-defined]


def test_the_fastapi_docstrings_example_runs_as_written() -> None:
    pytest.importorskip("fastapi")
    import textwrap

    from fastapi.testclient import TestClient

    import stamp.fastapi

    doc = stamp.fastapi.__doc__ or ""
    blocks = []
    for after in doc.split("::\n")[1:]:
        code = after.splitlines()[1:]
        end = next((i for i, line in enumerate(code) if line and not line.startswith(" ")),
                   len(code))
        blocks.append(textwrap.dedent("\n".join(code[:end])))
    scope: Dict[str, Any] = {"key": KEY}
    # As written, but for the comments' difficulty, which a test's stamp cannot pay.
    exec(blocks[0] + blocks[1].replace("difficulty=4", "difficulty=0"), scope)  # noqa: S102
    client = TestClient(scope["app"])
    # No thread in the query: refused for the stamp, not a 500 for the parameter.
    got = client.post("/comment", data={"stamp": "junk"})
    assert (got.status_code, got.json()) == (403, {"error": "malformed"})
    assert client.post("/comment", headers={"X-Stamp": forge(b"comment:")}).status_code == 200
    assert client.get("/challenge").json()["difficulty"] == 3
