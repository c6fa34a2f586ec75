"""What the server side costs as sites run it (the package installed, Debian's gunicorn):

    python3 python/bench_server.py body      # a gunicorn worker of the Flask example sent a
                                             # 100 MB form: its answer and peak memory
    python3 python/bench_server.py one-key   # 200 genuine stamps from 16 threads under one
                                             # client key (a proxy's): how many are accepted
"""

from __future__ import annotations

import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Dict

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE / "tests"))

import stamp  # noqa: E402
from conftest import forge, in_threads  # noqa: E402


def peak_mb(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) // 1024
    raise RuntimeError("no VmHWM")


def processes() -> list[int]:
    return [int(name) for name in os.listdir("/proc") if name.isdigit()]


def parent(pid: int) -> int:
    try:
        return int(Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return 0  # gone meanwhile


def body() -> None:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    examples = HERE / "examples"
    server = subprocess.Popen(
        [sys.executable, shutil.which("gunicorn") or "gunicorn", "-w", "1", "-b",
         f"127.0.0.1:{port}", "--chdir", str(examples), "flask_app:from_environment()"],
        env=dict(os.environ, DIFFICULTY="0", PYTHONPATH=str(examples)),
        stderr=subprocess.DEVNULL)
    try:
        while True:
            try:
                socket.create_connection(("127.0.0.1", port)).close()
                break
            except OSError:
                time.sleep(0.1)
        time.sleep(1)
        worker = next(pid for pid in processes() if parent(pid) == server.pid)
        before = peak_mb(worker)
        form = b"text=" + b"a" * (100 * 2**20)
        with socket.create_connection(("127.0.0.1", port)) as client:
            client.sendall(b"POST /comment?thread=1 HTTP/1.1\r\nHost: x\r\n"
                           b"Content-Type: application/x-www-form-urlencoded\r\n"
                           + f"Content-Length: {len(form)}\r\n\r\n".encode())
            start = time.monotonic()
            try:
                client.sendall(form)
            except OSError:
                pass  # refused before the body was read
            answer = client.recv(200).split(b"\r\n")[0].decode()
        print(f"{answer} after {time.monotonic() - start:.2f} s; the worker's peak memory "
              f"{before} MB before, {peak_mb(worker)} MB after")
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait()


def one_key() -> None:
    codes: Dict[str, int] = {}
    lock = threading.Lock()
    verifier = stamp.Verifier(difficulty=0)

    def one(text: str) -> None:
        try:
            verifier.check(text, "r", client="203.0.113.1")
            code = "accepted"
        except stamp.StampError as error:
            code = error.code
        with lock:
            codes[code] = codes.get(code, 0) + 1

    took = in_threads([forge(b"r") for _ in range(200)], 16, one)
    print(f"{codes} in {took:.1f} s")


if __name__ == "__main__":
    {"body": body, "one-key": one_key}[sys.argv[1] if len(sys.argv) > 1 else "one-key"]()
