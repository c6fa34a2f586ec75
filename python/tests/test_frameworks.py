"""The glue for Flask, FastAPI and Django, through each framework's test client, on the apps in
python/examples/."""

from __future__ import annotations

import sys
import time
import types
from pathlib import Path
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple

import pytest

import stamp
from conftest import Redis, forge

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))

# post(stamp in the header, stamp in the form field, thread) -> (status, JSON body); the
# Retry-After header of the last answer in retry_after[0].
Post = Callable[[Optional[str], Optional[str], str], Tuple[int, Dict[str, Any]]]
retry_after: List[Optional[str]] = [None]


def flask_client(verifier: stamp.Verifier) -> Post:
    pytest.importorskip("flask")
    import flask_app

    client = flask_app.create_app(verifier).test_client()

    def post(header: Optional[str], field: Optional[str], thread: str) -> Tuple[int, Dict[str, Any]]:
        form = {"text": "hello"} | ({} if field is None else {"stamp": field})
        headers = {} if header is None else {"X-Stamp": header}
        response = client.post(f"/comment?thread={thread}", data=form, headers=headers)
        retry_after[0] = response.headers.get("Retry-After")
        return response.status_code, response.get_json()

    return post


def fastapi_client(verifier: stamp.Verifier) -> Post:
    pytest.importorskip("fastapi")
    pytest.importorskip("httpx")  # for the test client
    from fastapi.testclient import TestClient

    import fastapi_app

    client = TestClient(fastapi_app.create_app(verifier))

    def post(header: Optional[str], field: Optional[str], thread: str) -> Tuple[int, Dict[str, Any]]:
        form = {"text": "hello"} | ({} if field is None else {"stamp": field})
        headers = {} if header is None else {"X-Stamp": header}
        response = client.post(f"/comment?thread={thread}", data=form, headers=headers)
        retry_after[0] = response.headers.get("Retry-After")
        return response.status_code, response.json()

    return post


def django_client(verifier: stamp.Verifier) -> Post:
    pytest.importorskip("django")
    import django
    from django.conf import settings
    from django.test import Client, override_settings

    import django_app

    if not settings.configured:
        settings.configure(ALLOWED_HOSTS=["testserver"], SECRET_KEY="tests", MIDDLEWARE=[],
                           ROOT_URLCONF=types.ModuleType("no_urls"))
        django.setup()
    urlconf = types.ModuleType("urls")  # a module's stand-in: hashable, with urlpatterns
    setattr(urlconf, "urlpatterns", django_app.urls(verifier))
    client = Client()

    def post(header: Optional[str], field: Optional[str], thread: str) -> Tuple[int, Dict[str, Any]]:
        form = {"text": "hello"} | ({} if field is None else {"stamp": field})
        headers = {} if header is None else {"HTTP_X_STAMP": header}
        with override_settings(ROOT_URLCONF=urlconf):
            response = client.post(f"/comment?thread={thread}", data=form, **headers)
        retry_after[0] = response.get("Retry-After")
        return response.status_code, response.json()

    return post


FRAMEWORKS = {"flask": flask_client, "fastapi": fastapi_client, "django": django_client}


@pytest.fixture(params=sorted(FRAMEWORKS))
def served(request: pytest.FixtureRequest, redis: Redis) -> Iterator[Tuple[Post, Redis]]:
    with stamp.Verifier(difficulty=0, redis=redis.url) as verifier:
        yield FRAMEWORKS[request.param](verifier), redis


def test_glue_accepts_refuses_and_answers_503_without_its_store(served: Tuple[Post, Redis]) -> None:
    post, redis = served
    header, field = forge(b"comment:1"), forge(b"comment:1")
    clock = int(header.split(":")[1])
    # The header, or else the form field; the view sees the accepted clock.
    assert post(header, None, "1") == (200, {"thread": "1", "text": "hello", "clock": clock})
    assert post(None, field, "1")[0] == 200
    # The header wins over the field.
    assert post("junk", forge(b"comment:1"), "1") == (403, {"error": "malformed"})
    assert post(None, None, "1") == (403, {"error": "malformed"})
    assert post(header, None, "1") == (403, {"error": "replayed"})
    assert retry_after[0] is None
    redis.stop()
    assert post(forge(b"comment:1"), None, "1") == (503, {"error": "store_unavailable"})
    assert retry_after[0] == "1"
    redis.start()  # a new run id: a loss, so these are dated past it
    later = int(time.time()) + 2
    # A forgery; its sender (the examples name clients by address) is then served from spare
    # capacity only, which an idle Verifier has.
    assert post(forge(b"comment:1", later), None, "2") == (403, {"error": "digest_mismatch"})
    assert post(forge(b"comment:1", later), None, "1")[0] == 200


def test_async_views_are_checked_with_check_async() -> None:
    pytest.importorskip("flask")
    pytest.importorskip("django")
    pytest.importorskip("asgiref")  # Flask's async views
    import asyncio

    import flask
    from django.http import HttpRequest, JsonResponse
    from django.test import AsyncClient, override_settings
    from django.urls import path

    import stamp.django
    import stamp.flask

    django_client(stamp.Verifier())  # settings configured
    with stamp.Verifier(difficulty=0) as verifier:
        app = flask.Flask(__name__)

        @app.post("/flask")
        @stamp.flask.require_stamp(verifier, lambda request: "r")
        async def flask_view() -> flask.Response:
            await asyncio.sleep(0)
            return flask.jsonify(clock=flask.g.stamp_clock)

        @stamp.django.require_stamp(verifier, lambda request: "r")
        async def django_view(request: HttpRequest) -> JsonResponse:
            await asyncio.sleep(0)
            return JsonResponse({"clock": getattr(request, "stamp_clock")})

        assert asyncio.iscoroutinefunction(django_view)
        urlconf = types.ModuleType("urls")
        setattr(urlconf, "urlpatterns", [path("django", django_view)])

        async def through_django(text: str) -> Tuple[int, Dict[str, Any]]:
            with override_settings(ROOT_URLCONF=urlconf):
                # Django 3.2's AsyncClient sends its extra arguments as headers, by name.
                response = await AsyncClient().post("/django", **{"x-stamp": text})
            return response.status_code, response.json()

        for name, post in [
            ("flask", lambda text: (lambda r: (r.status_code, r.get_json()))(
                app.test_client().post("/flask", headers={"X-Stamp": text}))),
            ("django", lambda text: asyncio.run(through_django(text))),
        ]:
            text = forge(b"r")
            assert post(text) == (200, {"clock": int(text.split(":")[1])}), name
            assert post(text) == (403, {"error": "replayed"}), name


def test_the_client_example_posts_to_the_django_example_over_http() -> None:
    pytest.importorskip("django")
    import os
    import subprocess

    examples = Path(__file__).resolve().parents[1] / "examples"
    environment = dict(os.environ, PORT="0", DIFFICULTY="1",
                       PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    server = subprocess.Popen([sys.executable, str(examples / "django_app.py")],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                              env=environment)
    try:
        assert server.stdout is not None
        url = server.stdout.readline().split()[-1]
        assert url.startswith("http://127.0.0.1:")
        posted = subprocess.run([sys.executable, str(examples / "client.py"), url, "7", "hi", "1"],
                                capture_output=True, text=True, env=environment, timeout=60)
        assert posted.returncode == 0, posted
        status, body = posted.stdout.split(" ", 1)
        assert status == "200" and '"thread": "7"' in body and '"text": "hi"' in body
        # The server asks for difficulty 1: a stamp of 0 is refused, with the client's status 1.
        refused = subprocess.run([sys.executable, str(examples / "client.py"), url, "7", "hi", "0"],
                                 capture_output=True, text=True, env=environment, timeout=60)
        assert refused.returncode == 1 and refused.stdout.startswith("403 ")
        assert "below_required" in refused.stdout
    finally:
        server.terminate()
        server.wait()
