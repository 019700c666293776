# SPDX-License-Identifier: MIT
"""What clients that give up leave behind: the relay (as portlantern-relay runs
it, and as the window's proxy runs) against an nginx reverse proxy, all in
front of a local service that accepts connections and never
answers (a game that hangs). Many clients each send one GET and give up after
a short time (curl -m); the open descriptors and the RSS of each proxy are
read before, during and one second after, and so is the number of upstream
connections the service still holds. Loopback only. Run through bench/abort,
which installs and builds what this needs."""

import argparse
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.dont_write_bytecode = True  # nothing left beside the scripts
sys.path.insert(0, str(Path(__file__).resolve().parent))
from relay_bench import nginx_config, status_field  # noqa: E402

SERVICE = "127.0.0.1"
NGINX_PROXY = "127.0.0.2"
RELAY = "127.0.0.3"  # proxy-driver --keep-alive-upstream, as portlantern-relay runs
WINDOW = "127.0.0.4"  # proxy-driver as the window's proxy runs
DRIVERS = {"relay": (RELAY, ["--keep-alive-upstream"]), "window": (WINDOW, [])}
# The most idle connections the relay keeps to its service (UpstreamPool).
POOL_IDLE_BOUND = 256


class HungService:
    """Accepts every connection and never reads or answers; counts the
    connections whose other end is still open."""

    def __init__(self, port: int):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((SERVICE, port))
        self.listener.listen(4096)
        self.connections = []
        self.lock = threading.Lock()
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.connections.append(connection)

    def open_connections(self) -> int:
        """Drops the connections that the proxy has closed (read 0 or reset),
        and counts the rest."""
        with self.lock:
            alive = []
            for connection in self.connections:
                readable, _, _ = select.select([connection], [], [], 0)
                if readable:
                    try:
                        # The request is read and dropped; only the end counts.
                        while True:
                            data = connection.recv(65536, socket.MSG_DONTWAIT)
                            if not data:
                                break
                    except BlockingIOError:
                        alive.append(connection)
                        continue
                    except OSError:
                        pass
                    connection.close()
                else:
                    alive.append(connection)
            self.connections = alive
            return len(alive)


def descriptors(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/fd"))


def rss_mb(pid: int) -> float:
    return status_field(pid, "VmRSS") / 1024


def proxy_config(work: Path, port: int) -> str:
    # nginx's defaults, proxy_ignore_client_abort off among them.
    return nginx_config(work, "proxy", f"""server {{
        listen {NGINX_PROXY}:{port};
        location / {{ proxy_pass http://{SERVICE}:{port}; }}
    }}""")


class Bench:
    def __init__(self, args):
        self.args = args
        self.work = Path(tempfile.mkdtemp(prefix="portlantern-abort-bench-"))
        self.processes = []

    def start(self):
        (self.work / "tmp").mkdir()
        os.chmod(self.work, 0o755)
        self.service = HungService(self.args.port)
        (self.work / "proxy.conf").write_text(proxy_config(self.work, self.args.port))
        master = subprocess.Popen(["nginx", "-c", str(self.work / "proxy.conf"), "-e",
                                   str(self.work / "proxy-error.log")],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(master)
        self.pids = {}
        drivers = {}
        for name, (address, flags) in DRIVERS.items():
            log = open(self.work / f"{name}.log", "wb")
            drivers[name] = subprocess.Popen([self.args.proxy_driver, address, "--upstream-port",
                                              str(self.args.port), *flags],
                                             stdout=subprocess.DEVNULL, stderr=log)
            self.processes.append(drivers[name])
            self.pids[name] = drivers[name].pid
        deadline = time.time() + 10
        while time.time() < deadline:
            children = Path(f"/proc/{master.pid}/task/{master.pid}/children")
            if children.exists() and children.read_text().split() and all(
                    b"bound" in (self.work / f"{name}.log").read_bytes() for name in drivers):
                self.pids["nginx"] = int(children.read_text().split()[0])
                break
            if master.poll() is not None or any(d.poll() is not None for d in drivers.values()):
                break
            time.sleep(0.05)
        if "nginx" not in self.pids:
            sys.exit("abort bench: nginx or the relay did not start; see " + str(self.work))
        self.addresses = {"nginx": NGINX_PROXY, **{name: a for name, (a, _) in DRIVERS.items()}}

    def stop(self):
        for process in self.processes:
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
        for process in self.processes:
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                process.kill()
        shutil.rmtree(self.work, ignore_errors=True)

    def sample(self, pid: int):
        return descriptors(pid), rss_mb(pid), self.service.open_connections()

    def settle(self, pid: int):
        # Whatever an earlier round left must be gone before "before" is read.
        deadline = time.time() + 90
        previous = None
        while time.time() < deadline:
            now = self.sample(pid)
            if now[2] == 0 and previous and now[0] == previous[0]:
                return
            previous = now
            time.sleep(0.5)

    def give_up_round(self, target: str):
        pid = self.pids[target]
        self.settle(pid)
        before = self.sample(pid)
        url = f"http://{self.addresses[target]}:{self.args.port}/"
        clients = [subprocess.Popen(["curl", "-s", "-o", "/dev/null", "-m",
                                     str(self.args.give_up), url],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                   for _ in range(self.args.clients)]
        during = before
        while any(c.poll() is None for c in clients):
            now = self.sample(pid)
            during = tuple(max(a, b) for a, b in zip(during, now))
            time.sleep(0.02)
        # curl exits 28 when it gave up; anything else means it got an answer.
        answered = sum(c.returncode != 28 for c in clients)
        time.sleep(1.0)
        after = self.sample(pid)
        return before, during, after, answered

    def half_close_round(self, target: str, version: str):
        """One client that sends its request and shuts down its sending side
        only, still reading: is its upstream request still held half a second
        later?"""
        pid = self.pids[target]
        self.settle(pid)
        client = socket.create_connection((self.addresses[target], self.args.port))
        client.sendall(f"GET /half {version}\r\nHost: proxy\r\n\r\n".encode())
        time.sleep(0.2)
        client.shutdown(socket.SHUT_WR)
        time.sleep(0.5)
        held = self.service.open_connections()
        # A reset, so that neither proxy waits for its time limit.
        client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        client.close()
        return held > 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--proxy-driver", required=True)
    parser.add_argument("--port", type=int, default=18081)
    parser.add_argument("--clients", type=int, default=200)
    parser.add_argument("--give-up", type=float, default=0.3, help="curl -m, seconds")
    parser.add_argument("--repeats", type=int, default=2)
    args = parser.parse_args()

    bench = Bench(args)
    bench.start()
    rows = []
    half = {}
    try:
        for repeat in range(args.repeats):
            for target in ("nginx", "relay", "window"):
                before, during, after, answered = bench.give_up_round(target)
                rows.append((target, repeat + 1, before, during, after, answered))
                print(f"{target:5} #{repeat + 1}: descriptors {before[0]} / {during[0]} / "
                      f"{after[0]}, upstream connections {after[2]} after",
                      file=sys.stderr, flush=True)
        for version in ("HTTP/1.0", "HTTP/1.1"):
            for target in ("nginx", "relay", "window"):
                half[target, version] = bench.half_close_round(target, version)
    finally:
        bench.stop()

    print(f"{args.clients} clients, each one GET given up after {args.give_up} s "
          f"(curl -m), against a service that accepts and never answers:")
    print()
    print("| proxy | run | descriptors before / during / 1 s after | RSS MB before / during / "
          "1 s after | upstream connections during / 1 s after | answered |")
    print("|---|---|---|---|---|---|")
    for target, repeat, before, during, after, answered in rows:
        print(f"| {target} | {repeat} | {before[0]} / {during[0]} / {after[0]} "
              f"| {before[1]:.1f} / {during[1]:.1f} / {after[1]:.1f} "
              f"| {during[2]} / {after[2]} | {answered} |")
    print()
    print("relay: proxy-driver --keep-alive-upstream, as portlantern-relay runs (connections to "
          "the service kept between fetches); window: proxy-driver as the window's proxy runs "
          "(a connection per fetch).")
    for target in DRIVERS:
        back = all(after[0] <= before[0] + POOL_IDLE_BOUND and after[2] == 0
                   for t, _, before, _, after, _ in rows if t == target)
        print(f"{target}: 1 s after, descriptors within the pool's idle bound "
              f"({POOL_IDLE_BOUND}) of before, and no upstream connection left: "
              f"{'yes' if back else 'NO'}.")
    print()
    for (target, version), held in half.items():
        print(f"A client that half-closes after an {version} request and still reads: "
              f"{target} {'keeps' if held else 'drops'} its upstream request.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
