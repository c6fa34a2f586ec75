"""Client keys behind Debian's nginx: the Flask example under gunicorn with TRUST_PROXY=1 (as
keyed_app, which names each check's client key in its answer), nginx in front on private ports,
and clients from 127.0.0.2, 127.0.0.3, ... so that nginx's X-Forwarded-For names them."""

from __future__ import annotations

import http.client
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path
from typing import Iterator, Optional, Tuple
from urllib.parse import urlencode

import pytest

from conftest import forge

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


def wait_for(port: int, process: subprocess.Popen[bytes], what: str) -> None:
    deadline = time.monotonic() + 30
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            assert process.poll() is None, f"{what} exited"
            assert time.monotonic() < deadline, f"{what} did not start"
            time.sleep(0.05)


@pytest.fixture
def nginx_site(tmp_path: Path) -> Iterator[int]:
    nginx = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)
    gunicorn = shutil.which("gunicorn")
    if nginx is None or gunicorn is None:
        pytest.skip("needs nginx and gunicorn (scripts/install-deps python)")
    app_port, proxy_port = free_port(), free_port()
    environment = dict(os.environ, TRUST_PROXY="1", PYTHONPATH=os.pathsep.join(
        [str(EXAMPLES), str(Path(__file__).parent), *(p for p in sys.path if p)]))
    environment.pop("REDIS_URL", None)
    app = subprocess.Popen([sys.executable, gunicorn, "-w", "1", "--threads", "4", "-b",
                            f"127.0.0.1:{app_port}", "keyed_app:app"],
                           env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    (tmp_path / "nginx.conf").write_text(f"""
worker_processes 1;
pid {tmp_path}/nginx.pid;
error_log {tmp_path}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {tmp_path}/body;
  proxy_temp_path {tmp_path}/proxy;
  fastcgi_temp_path {tmp_path}/fastcgi;
  uwsgi_temp_path {tmp_path}/uwsgi;
  scgi_temp_path {tmp_path}/scgi;
  server {{
    listen 127.0.0.1:{proxy_port};
    location / {{
      proxy_pass http://127.0.0.1:{app_port};
      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
    }}
  }}
}}
""")
    proxy = subprocess.Popen([nginx, "-p", str(tmp_path), "-c", str(tmp_path / "nginx.conf"),
                              "-g", "daemon off;"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for(app_port, app, "gunicorn")
        wait_for(proxy_port, proxy, "nginx")
        yield proxy_port
    finally:
        for process in (proxy, app):
            process.send_signal(signal.SIGTERM)
            process.wait(30)


def comment(port: int, source: str, forwarded: Optional[str] = None) -> Tuple[int, str]:
    """Posts a comment with a good stamp from `source`; the answer's status and the client key
    the app's check was given."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30,
                                            source_address=(source, 0))
    headers = {"Content-Type": "application/x-www-form-urlencoded"}
    if forwarded is not None:
        headers["X-Forwarded-For"] = forwarded
    try:
        connection.request("POST", "/comment?thread=1",
                           urlencode({"stamp": forge(b"comment:1")}), headers)
        response = connection.getresponse()
        return response.status, str(response.getheader("X-Client-Key"))
    finally:
        connection.close()


def test_behind_nginx_each_client_is_keyed_by_its_own_address(nginx_site: int) -> None:
    port = nginx_site
    assert comment(port, "127.0.0.2") == (200, "127.0.0.2")
    assert comment(port, "127.0.0.3") == (200, "127.0.0.3")
    # .2 naming .4 in a header of its own: nginx appends .2, which is what the app believes.
    assert comment(port, "127.0.0.2", forwarded="127.0.0.4") == (200, "127.0.0.2")
