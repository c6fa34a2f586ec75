"""A FastAPI server that takes comments only with a stamp minted for the thread they go to, and
sign-ups only through <stamp-widget>.

    uvicorn fastapi_app:app       # or any ASGI server; the client: python3 client.py URL 1 "Hello"
                                  # or open the server's / (web/build makes the widget)

Environment: DIFFICULTY (3), REDIS_URL (spent stamps shared by every server of a farm; unset:
in this process's memory), STAMP_SECRET (the challenges' key, shared by a farm), TRUST_PROXY
(hops of reverse proxy in front; unset: none, the socket's peer is the client).
"""

from __future__ import annotations

import os
from typing import Any, Dict, Optional

from fastapi import Depends, FastAPI, HTTPException, Request
from fastapi.responses import HTMLResponse, Response

import signup
from stamp import Verifier
from stamp.fastapi import Accepted, bind, challenge_handler, guard, install, require_stamp


async def field(request: Request, name: str) -> str:
    value = (await request.form()).get(name) if "form" in request.headers.get("content-type", "") \
        else None
    return value if isinstance(value, str) else ""


def create_app(verifier: Verifier, widget: Optional[Verifier] = None,
               trust_proxy: int = 0) -> FastAPI:
    app = FastAPI()
    install(app)  # refusals answer {"error": code}; bodies over 64 KiB are refused first
    stamp_clock = require_stamp(
        verifier,
        lambda request: "comment:" + request.query_params.get("thread", ""),
        trust_proxy=trust_proxy,
    )

    # The form is read from the request (the guard has read the body by then, within its cap)
    # rather than as Form parameters, which FastAPI would parse before any dependency runs.
    @app.post("/comment")
    async def comment(
        request: Request, thread: str = "", clock: int = Depends(stamp_clock)
    ) -> Dict[str, Any]:
        return {"thread": thread, "text": await field(request, "text"), "clock": clock}

    if widget is None:
        return app
    signups: Verifier = widget
    app.get("/challenge")(challenge_handler(signups))

    @app.get("/", response_class=HTMLResponse)
    async def form(submit: str = "fetch") -> str:
        return signup.page(submit)

    @app.get("/bound", response_class=HTMLResponse)
    async def bound_form() -> str:
        return signup.page(bind=True)

    @app.get("/stamp/{name}")
    async def module(name: str) -> Response:
        found = signup.module_file(name)
        if found is None:
            raise HTTPException(404)
        return Response(found[0], media_type=found[1])

    @app.post("/signup", response_class=HTMLResponse)
    async def join(request: Request,
                   stamp: Accepted = Depends(guard(signups, trust_proxy=trust_proxy))) -> str:
        return signup.thanks(await field(request, "name"))

    @app.post("/signup-bound", response_class=HTMLResponse)
    async def join_bound(
        request: Request,
        stamp: Accepted = Depends(guard(signups, bind("name", "email"), trust_proxy=trust_proxy)),
    ) -> str:
        return signup.thanks(await field(request, "name"))

    return app


def from_environment() -> FastAPI:
    difficulty = int(os.environ.get("DIFFICULTY", "3"))
    redis = os.environ.get("REDIS_URL")
    return create_app(Verifier(difficulty=difficulty, redis=redis),
                      Verifier(difficulty=difficulty, redis=redis, challenges=signup.challenges()),
                      int(os.environ.get("TRUST_PROXY", "0")))


app = from_environment()
