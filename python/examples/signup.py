"""What the example servers share for their sign-up form with <stamp-widget>: the page, the
browser module's files, and the secret their challenges are signed with."""

from __future__ import annotations

import html
import os
from pathlib import Path
from typing import Optional, Tuple

from stamp import Challenges

# The browser module as web/build makes it (stamp.js, stamp-worker.js, stamp.wasm, widget.js).
WEB = Path(os.environ.get("STAMP_WEB") or Path(__file__).resolve().parents[2] / "web" / "dist")
TYPES = {".js": "text/javascript; charset=utf-8", ".wasm": "application/wasm"}


def challenges() -> Challenges:
    """Signed with STAMP_SECRET, which every server of a farm must share (make one with
    `python3 -c 'import secrets; print(secrets.token_urlsafe(32))'`); without it, a key drawn
    for this process alone (and the workers forked from it: give pre-fork servers that do not
    preload the app a STAMP_SECRET too)."""
    secret = os.environ.get("STAMP_SECRET")
    return Challenges(secret if secret else os.urandom(32), lifetime=600)


def page(submit: str = "fetch", bind: bool = False) -> str:
    """The sign-up form: fetch mode sends it to /signup, native mode lets the browser do so;
    with `bind`, the stamp is minted for the name and email too (to /signup-bound)."""
    action = "/signup-bound" if bind else "/signup"
    bound = ' bind="name email"' if bind else ""
    return f"""<!doctype html><html lang="en"><meta charset="utf-8"><title>Sign up</title>
<script type="module" src="/stamp/widget.js"></script>
<form method="post" action="{action}">
  <label>Name <input name="name"></label> <label>Email <input name="email"></label>
  <stamp-widget challenge="/challenge" submit="{submit}"{bound}></stamp-widget>
  <button>Sign up</button>
</form></html>"""


def thanks(name: str) -> str:
    return (f'<!doctype html><html lang="en"><meta charset="utf-8"><title>Thanks</title>'
            f'<p id="thanks">Thanks, {html.escape(name)}.</p></html>')


def module_file(name: str) -> Optional[Tuple[bytes, str]]:
    """One of the browser module's files, with its type; None for any other name."""
    path = WEB / name
    if name not in ("stamp.js", "stamp-worker.js", "stamp.wasm", "widget.js", "search.js"):
        return None
    if not path.is_file():
        return None
    return path.read_bytes(), TYPES.get(path.suffix, "application/octet-stream")
