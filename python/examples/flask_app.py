"""A Flask server that takes comments only with a stamp minted for the thread they go to.

    python3 flask_app.py          # then: python3 client.py http://127.0.0.1:8000 1 "Hello"

Environment: PORT (8000), DIFFICULTY (3), REDIS_URL (spent stamps shared by every server of a
farm, e.g. redis://127.0.0.1:6379; unset: in this process's memory).
"""

from __future__ import annotations

import os

import flask

from stamp import Verifier
from stamp.flask import require_stamp


def create_app(verifier: Verifier) -> flask.Flask:
    app = flask.Flask(__name__)

    @app.post("/comment")
    # Clients by address, so that a forger waits (behind a proxy, the address it forwards).
    @require_stamp(verifier, lambda request: "comment:" + request.args.get("thread", ""),
                   client=lambda request: request.remote_addr or "")
    def comment() -> flask.Response:
        text = flask.request.form.get("text", "")
        return flask.jsonify(thread=flask.request.args["thread"], text=text, clock=flask.g.stamp_clock)

    return app


if __name__ == "__main__":
    verifier = Verifier(difficulty=int(os.environ.get("DIFFICULTY", "3")),
                        redis=os.environ.get("REDIS_URL"))
    # Threads: a check releases the GIL while it derives, so requests are checked side by side.
    create_app(verifier).run(port=int(os.environ.get("PORT", "8000")), threaded=True)
