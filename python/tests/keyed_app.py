"""The Flask example for the tests behind a proxy, under gunicorn: each answer names, in
X-Client-Key, the client key its check was given. TRUST_PROXY as the example has it."""

from __future__ import annotations

import os
from typing import Optional

import flask

import flask_app
import stamp


class Keyed(stamp.Verifier):
    def check(self, text: stamp.Text, resource: stamp.Text,
              client: Optional[stamp.Text] = None) -> int:
        flask.g.client_key = client
        return super().check(text, resource, client)


app = flask_app.create_app(Keyed(difficulty=0), trust_proxy=int(os.environ.get("TRUST_PROXY", "0")))


@app.after_request
def name_the_key(response: flask.Response) -> flask.Response:
    response.headers["X-Client-Key"] = str(getattr(flask.g, "client_key", ""))
    return response
