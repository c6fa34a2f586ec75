"""A FastAPI server that takes comments only with a stamp minted for the thread they go to.

    uvicorn fastapi_app:app       # or any ASGI server; the client: python3 client.py URL 1 "Hello"

Environment: DIFFICULTY (3), REDIS_URL (spent stamps shared by every server of a farm; unset:
in this process's memory).
"""

from __future__ import annotations

import os
from typing import Any, Dict

from fastapi import Depends, FastAPI, Form

from stamp import Verifier
from stamp.fastapi import install, require_stamp


def create_app(verifier: Verifier) -> FastAPI:
    app = FastAPI()
    install(app)  # refusals answer {"error": code}
    # Clients by address, so that a forger waits (behind a proxy, the address it forwards).
    stamp_clock = require_stamp(
        verifier,
        lambda request: "comment:" + request.query_params.get("thread", ""),
        client=lambda request: request.client.host if request.client else "",
    )

    @app.post("/comment")
    async def comment(
        thread: str, text: str = Form(""), clock: int = Depends(stamp_clock)
    ) -> Dict[str, Any]:
        return {"thread": thread, "text": text, "clock": clock}

    return app


app = create_app(Verifier(difficulty=int(os.environ.get("DIFFICULTY", "3")),
                          redis=os.environ.get("REDIS_URL")))
