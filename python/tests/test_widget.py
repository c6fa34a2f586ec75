"""<stamp-widget> in headless Chromium against each framework's example server, as a site runs
it: Flask under gunicorn, FastAPI under uvicorn, Django under its own WSGI server. Needs the
browser module built (web/build) and web/'s packages (npm ci in web/); without them the test is
skipped, unless STAMP_BROWSER_TESTS=1 (as in CI), which makes that a failure."""

from __future__ import annotations

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path
from typing import Dict, Iterator, List

import pytest

from conftest import REPOSITORY

EXAMPLES = REPOSITORY / "python" / "examples"
WEB = REPOSITORY / "web"


def need(condition: bool, why: str) -> None:
    if not condition:
        if os.environ.get("STAMP_BROWSER_TESTS") == "1":
            pytest.fail(why)
        pytest.skip(why)


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


@pytest.fixture
def servers() -> Iterator[Dict[str, str]]:
    need((WEB / "dist" / "widget.js").is_file(), "the browser module is not built (web/build)")
    need((WEB / "node_modules" / "puppeteer-core").is_dir(), "no web/node_modules (npm ci in web/)")
    need(shutil.which("node") is not None and shutil.which("chromium") is not None,
         "needs node and chromium (scripts/install-deps web)")
    gunicorn = shutil.which("gunicorn")
    need(gunicorn is not None, "needs gunicorn (scripts/install-deps python)")
    environment = dict(os.environ, DIFFICULTY="1", STAMP_WEB=str(WEB / "dist"),
                       PYTHONPATH=os.pathsep.join([str(EXAMPLES), *(p for p in sys.path if p)]))
    environment.pop("REDIS_URL", None)
    ports = {name: free_port() for name in ("flask", "fastapi")}
    commands = {
        "flask": [sys.executable, str(gunicorn), "-w", "1", "--threads", "8", "-b",
                  f"127.0.0.1:{ports['flask']}", "flask_app:from_environment()"],
        "fastapi": [sys.executable, "-m", "uvicorn", "--port", str(ports["fastapi"]),
                    "--log-level", "warning", "fastapi_app:app"],
        "django": [sys.executable, "django_app.py"],
    }
    started: List[subprocess.Popen[str]] = []
    urls: Dict[str, str] = {}
    try:
        for name, command in commands.items():
            process = subprocess.Popen(command, cwd=EXAMPLES, text=True,
                                       env=dict(environment, PORT="0"),
                                       stdout=subprocess.PIPE if name == "django" else None,
                                       stderr=subprocess.DEVNULL)
            started.append(process)
            if name == "django":
                assert process.stdout is not None
                urls[name] = process.stdout.readline().split()[-1]
            else:
                urls[name] = f"http://127.0.0.1:{ports[name]}"
        for name, url in urls.items():
            port = int(url.rsplit(":", 1)[1])
            deadline = time.monotonic() + 30
            while True:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    assert time.monotonic() < deadline, f"{name} did not start"
                    time.sleep(0.05)
        yield urls
    finally:
        for process in started:
            process.send_signal(signal.SIGTERM)
            process.wait(30)


def test_the_widget_signs_up_on_each_framework(servers: Dict[str, str],
                                               capsys: pytest.CaptureFixture[str]) -> None:
    run = subprocess.run(["node", str(Path(__file__).with_name("widget.mjs")),
                          *(f"{name}={url}" for name, url in servers.items())],
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr
    lines = [json.loads(line) for line in run.stdout.splitlines()]
    with capsys.disabled():
        for line in lines:
            print(f"\n  widget on {line['framework']}, {line['flow']}: {line.get('ms')} ms",
                  end="")
    assert len(lines) == 3 * len(servers)
    for line in lines:
        assert f"Thanks, {line['name']}." in line.get("thanks", ""), line
