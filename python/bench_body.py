"""Peak memory of a gunicorn worker of the Flask example sent a 100 MB form: python3 python/bench_body.py
(with the package installed; Debian's gunicorn)."""
import os, socket, subprocess, sys, time, signal
EX = os.path.join(os.path.dirname(os.path.abspath(__file__)), "examples")
port = 18000 + os.getpid() % 1000
env = dict(os.environ, DIFFICULTY="0", PYTHONPATH=EX)
g = subprocess.Popen([sys.executable, "/usr/bin/gunicorn", "-w", "1", "-b", f"127.0.0.1:{port}",
                      "--chdir", EX, "flask_app:from_environment()"], env=env,
                     stderr=subprocess.DEVNULL)
while True:
    try: socket.create_connection(("127.0.0.1", port)).close(); break
    except OSError: time.sleep(0.1)
time.sleep(1)
worker = [p for p in os.listdir("/proc") if p.isdigit() and open(f"/proc/{p}/stat").read().split()[3] == str(g.pid)][0]
def hwm():
    return int([l for l in open(f"/proc/{worker}/status") if l.startswith("VmHWM")][0].split()[1]) // 1024
before = hwm()
body = b"text=" + b"a" * (100 * 2**20)
s = socket.create_connection(("127.0.0.1", port))
s.sendall(b"POST /comment?thread=1 HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
          + f"Content-Length: {len(body)}\r\n\r\n".encode())
start = time.monotonic()
try:
    s.sendall(body)
except OSError:
    pass
answer = s.recv(200).split(b"\r\n")[0]
print(f"answer {answer.decode()} after {time.monotonic() - start:.2f} s; worker peak {before} MB before, {hwm()} MB after")
g.send_signal(signal.SIGTERM); g.wait()
