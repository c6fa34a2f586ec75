"""A Django server in one file that takes comments only with a stamp minted for their thread.

    python3 django_app.py         # then: python3 client.py http://127.0.0.1:8000 1 "Hello"

Environment: PORT (8000), DIFFICULTY (3), REDIS_URL (spent stamps shared by every server of a
farm; unset: in this process's memory).
"""

from __future__ import annotations

import os
from typing import Any, List

from django.http import HttpRequest, JsonResponse
from django.urls import path

from stamp import Verifier
from stamp.django import require_stamp


def urls(verifier: Verifier) -> List[Any]:
    # Clients by address, so that a forger waits (behind a proxy, the address it forwards).
    @require_stamp(verifier, lambda request: "comment:" + str(request.GET.get("thread", "")),
                   client=lambda request: str(request.META.get("REMOTE_ADDR", "")))
    def comment(request: HttpRequest) -> JsonResponse:
        return JsonResponse({"thread": request.GET["thread"], "text": request.POST.get("text", ""),
                             "clock": getattr(request, "stamp_clock")})

    return [path("comment", comment)]


if __name__ == "__main__":
    import sys
    from wsgiref.simple_server import make_server

    import django
    from django.conf import settings
    from django.core.wsgi import get_wsgi_application

    verifier = Verifier(difficulty=int(os.environ.get("DIFFICULTY", "3")),
                        redis=os.environ.get("REDIS_URL"))
    urlpatterns = urls(verifier)
    settings.configure(ROOT_URLCONF=sys.modules[__name__], ALLOWED_HOSTS=["127.0.0.1", "localhost"],
                       SECRET_KEY=os.urandom(32).hex(), MIDDLEWARE=[])
    django.setup()
    server = make_server("127.0.0.1", int(os.environ.get("PORT", "8000")), get_wsgi_application())
    print(f"serving on http://127.0.0.1:{server.server_port}", flush=True)
    server.serve_forever()
