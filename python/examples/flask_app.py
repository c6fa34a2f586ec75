"""A Flask server that takes comments only with a stamp minted for the thread they go to, and
sign-ups only through <stamp-widget>.

    python3 flask_app.py          # then: python3 client.py http://127.0.0.1:8000 1 "Hello"
                                  # or open http://127.0.0.1:8000/ (web/build makes the widget)

Environment: PORT (8000), DIFFICULTY (3), REDIS_URL (spent stamps shared by every server of a
farm, e.g. redis://127.0.0.1:6379; unset: in this process's memory), STAMP_SECRET (the
challenges' key, shared by a farm), TRUST_PROXY (hops of reverse proxy in front: 1 behind one
nginx; unset: none, the socket's peer is the client).
"""

from __future__ import annotations

import os
from typing import Optional

import flask

import signup
from stamp import Verifier
from stamp.flask import bind, challenge_handler, guard, require_stamp


def create_app(verifier: Verifier, widget: Optional[Verifier] = None,
               trust_proxy: int = 0) -> flask.Flask:
    app = flask.Flask(__name__)

    @app.post("/comment")
    @require_stamp(verifier, lambda request: "comment:" + request.args.get("thread", ""),
                   trust_proxy=trust_proxy)
    def comment() -> flask.Response:
        text = flask.request.form.get("text", "")
        return flask.jsonify(thread=flask.request.args.get("thread", ""), text=text,
                             clock=flask.g.stamp_clock)

    if widget is None:
        return app
    app.add_url_rule("/challenge", view_func=challenge_handler(widget))

    @app.get("/")
    def form() -> str:
        return signup.page(flask.request.args.get("submit", "fetch"))

    @app.get("/bound")
    def bound_form() -> str:
        return signup.page(bind=True)

    @app.get("/stamp/<name>")
    def module(name: str) -> flask.Response:
        found = signup.module_file(name)
        if found is None:
            flask.abort(404)
        return flask.Response(found[0], content_type=found[1])

    @app.post("/signup")
    @guard(widget, trust_proxy=trust_proxy)
    def join() -> str:
        return signup.thanks(flask.request.form.get("name", ""))

    @app.post("/signup-bound")
    @guard(widget, bind("name", "email"), trust_proxy=trust_proxy)
    def join_bound() -> str:
        return signup.thanks(flask.request.form.get("name", ""))

    return app


def from_environment() -> flask.Flask:
    difficulty = int(os.environ.get("DIFFICULTY", "3"))
    redis = os.environ.get("REDIS_URL")
    return create_app(Verifier(difficulty=difficulty, redis=redis),
                      Verifier(difficulty=difficulty, redis=redis, challenges=signup.challenges()),
                      int(os.environ.get("TRUST_PROXY", "0")))


if __name__ == "__main__":
    # Threads: a check releases the GIL while it derives, so requests are checked side by side.
    from_environment().run(port=int(os.environ.get("PORT", "8000")), threaded=True)
