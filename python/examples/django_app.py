"""A Django server in one file that takes comments only with a stamp minted for their thread,
and sign-ups only through <stamp-widget>.

    python3 django_app.py         # then: python3 client.py http://127.0.0.1:8000 1 "Hello"
                                  # or open http://127.0.0.1:8000/ (web/build makes the widget)

Environment: PORT (8000), DIFFICULTY (3), REDIS_URL (spent stamps shared by every server of a
farm; unset: in this process's memory), STAMP_SECRET (the challenges' key, shared by a farm),
TRUST_PROXY (hops of reverse proxy in front; unset: none, the socket's peer is the client).
"""

from __future__ import annotations

import os
from typing import Any, Callable, List, Optional

from django.http import Http404, HttpRequest, HttpResponse, JsonResponse
from django.urls import path
from django.views.decorators import csrf

import signup
from stamp import Verifier
from stamp.django import bind, challenge_handler, guard, require_stamp


View = Callable[..., HttpResponse]
csrf_exempt: Callable[[View], View] = csrf.csrf_exempt


def urls(verifier: Verifier, widget: Optional[Verifier] = None, trust_proxy: int = 0) -> List[Any]:
    @require_stamp(verifier, lambda request: "comment:" + str(request.GET.get("thread", "")),
                   trust_proxy=trust_proxy)
    def comment(request: HttpRequest) -> JsonResponse:
        return JsonResponse({"thread": request.GET.get("thread", ""),
                             "text": request.POST.get("text", ""),
                             "clock": getattr(request, "stamp_clock")})

    patterns = [path("comment", comment)]
    if widget is None:
        return patterns

    def form(request: HttpRequest) -> HttpResponse:
        return HttpResponse(signup.page(str(request.GET.get("submit", "fetch"))))

    def bound_form(request: HttpRequest) -> HttpResponse:
        return HttpResponse(signup.page(bind=True))

    def module(request: HttpRequest, name: str) -> HttpResponse:
        found = signup.module_file(name)
        if found is None:
            raise Http404(name)
        return HttpResponse(found[0], content_type=found[1])

    # The widget's form carries no CSRF token; the stamp's challenge is what it proves instead.
    @csrf_exempt
    @guard(widget, trust_proxy=trust_proxy)
    def join(request: HttpRequest) -> HttpResponse:
        return HttpResponse(signup.thanks(str(request.POST.get("name", ""))))

    @csrf_exempt
    @guard(widget, bind("name", "email"), trust_proxy=trust_proxy)
    def join_bound(request: HttpRequest) -> HttpResponse:
        return HttpResponse(signup.thanks(str(request.POST.get("name", ""))))

    return patterns + [
        path("", form),
        path("bound", bound_form),
        path("stamp/<str:name>", module),
        path("challenge", challenge_handler(widget)),
        path("signup", join),
        path("signup-bound", join_bound),
    ]


if __name__ == "__main__":
    import sys
    from socketserver import ThreadingMixIn
    from wsgiref.simple_server import WSGIServer, make_server

    import django
    from django.conf import settings
    from django.core.wsgi import get_wsgi_application

    class ThreadingServer(ThreadingMixIn, WSGIServer):
        daemon_threads = True

    difficulty = int(os.environ.get("DIFFICULTY", "3"))
    redis = os.environ.get("REDIS_URL")
    urlpatterns = urls(Verifier(difficulty=difficulty, redis=redis),
                       Verifier(difficulty=difficulty, redis=redis, challenges=signup.challenges()),
                       int(os.environ.get("TRUST_PROXY", "0")))
    settings.configure(ROOT_URLCONF=sys.modules[__name__], ALLOWED_HOSTS=["127.0.0.1", "localhost"],
                       SECRET_KEY=os.urandom(32).hex(), MIDDLEWARE=[])
    django.setup()
    server = make_server("127.0.0.1", int(os.environ.get("PORT", "8000")), get_wsgi_application(),
                         server_class=ThreadingServer)
    print(f"serving on http://127.0.0.1:{server.server_port}", flush=True)
    server.serve_forever()
