# SPDX-License-Identifier: MIT
"""The relay (or the window) as a hostile LAN host meets it. Two network
namespaces of the bench's own, joined by a veth pair: the PC, with the relay,
the game's kind of responder (mdns-responder --answer-only), an announcing
OSCQuery service and a private JSON API on 127.0.0.1 that answers unknown
paths with 404 and a JSON error and holds /secret.txt; and the LAN host,
which attacks with plain packets from its own addresses (tools/mdns-flood)
and connections, while a phone on the LAN asks the relay every 0.5 s at the
game's port. Each attack meets a relay started for it. Run through
bench/hostile, which builds what this needs."""

import argparse
import ctypes
import json
import os
import resource
import secrets
import selectors
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PC_NS = "plhostile-pc-%d" % os.getpid()
LAN_NS = "plhostile-lan-%d" % os.getpid()
PC_LINK, LAN_LINK = "plh%da" % (os.getpid() % 100000), "plh%db" % (os.getpid() % 100000)
PC = "10.216.0.1"
LAN = "10.216.0.2"
PHONE = "10.216.0.9"
ALIASES = ["10.216.0.%d" % i for i in range(20, 24)] + ["fd00:216::%d" % i for i in range(20, 24)]
PC6 = "fd00:216::1"
OFF_LINK = "192.0.2.7"
GAME = "VRChat-Client-" + secrets.token_hex(3).upper()
SECRET = "secret-" + secrets.token_hex(8)
CLK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")

libc = ctypes.CDLL(None, use_errno=True)


def ip(*args, check=True):
    return subprocess.run(["ip", *args], check=check, capture_output=True, text=True)


def enter(namespace):
    """Moves the calling thread into namespace; threads it starts inherit it."""
    fd = os.open("/run/netns/" + namespace, os.O_RDONLY)
    try:
        if libc.setns(fd, 0x40000000) != 0:  # CLONE_NEWNET
            raise OSError(ctypes.get_errno(), "setns " + namespace)
    finally:
        os.close(fd)


def in_thread(namespace, target, *args):
    def run():
        enter(namespace)
        target(*args)
    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread


def make_network():
    ip("netns", "add", PC_NS)
    ip("netns", "add", LAN_NS)
    ip("-n", PC_NS, "link", "add", PC_LINK, "type", "veth", "peer", "name", LAN_LINK, "netns",
       LAN_NS)
    ip("-n", PC_NS, "addr", "add", PC + "/24", "dev", PC_LINK)
    ip("-n", PC_NS, "addr", "add", PC6 + "/64", "dev", PC_LINK, "nodad")
    ip("-n", LAN_NS, "addr", "add", LAN + "/24", "dev", LAN_LINK)
    ip("-n", LAN_NS, "addr", "add", PHONE + "/24", "dev", LAN_LINK)
    for alias in ALIASES:
        ip("-n", LAN_NS, "addr", "add", alias + ("/64" if ":" in alias else "/24"), "dev",
           LAN_LINK, "nodad")
    ip("-n", LAN_NS, "addr", "add", OFF_LINK + "/32", "dev", LAN_LINK)
    for ns, link in ((PC_NS, PC_LINK), (LAN_NS, LAN_LINK)):
        ip("-n", ns, "link", "set", "lo", "up")
        ip("-n", ns, "link", "set", link, "up")
    # The off-link source reaches the PC as a router's packet would.
    ip("-n", PC_NS, "route", "add", OFF_LINK + "/32", "dev", PC_LINK)


def remove_network():
    for ns in (PC_NS, LAN_NS):
        ip("netns", "delete", ns, check=False)


class PrivateApi:
    """A JSON API of this computer, on 127.0.0.1 only: not OSCQuery."""

    def __init__(self):
        self.port = 0
        self.ready = threading.Event()
        in_thread(PC_NS, self.serve)
        self.ready.wait(10)

    def serve(self):
        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path.split("?")[0] == "/secret.txt":
                    body, status, kind = SECRET.encode(), 200, "text/plain"
                else:
                    body = json.dumps({"error": "not found", "path": self.path}).encode()
                    status, kind = 404, "application/json"
                self.send_response(status)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = server.server_address[1]
        self.ready.set()
        server.serve_forever()


def start_in(namespace, command, **kwargs):
    return subprocess.Popen(["ip", "netns", "exec", namespace, *command], **kwargs)


class Responder:
    def __init__(self, program, args):
        self.process = start_in(PC_NS, [program, *args], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True)
        self.port = None
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            line = self.process.stdout.readline()
            if not line:
                break
            if line.startswith("http "):
                self.port = int(line.split()[1])
            if line.startswith(("ready", "announced")):
                break
        if not self.port:
            raise RuntimeError("mdns-responder did not start")
        threading.Thread(target=self.process.stdout.read, daemon=True).start()

    def stop(self):
        self.process.terminate()
        self.process.wait(5)


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(parent, []).append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo += children.get(p, [])
    return out


class Relay:
    """The program under test, in the PC's namespace; its lines with their
    times. The measured process is the one whose command line names it (the
    relay itself, or its .exe under Wine)."""

    def __init__(self, command, name):
        self.lines = []
        self.started = time.monotonic()
        # As the machine had it: 20,000 descriptors, so that 10,100
        # connections fill the relay's connection budget.
        self.process = start_in(PC_NS, command, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, errors="replace",
                                preexec_fn=lambda: resource.setrlimit(
                                    resource.RLIMIT_NOFILE, (min(20000, hard_limit()),) * 2))
        self.name = name
        self.measured = None
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.process.stdout:
            self.lines.append((time.monotonic(), line.rstrip("\n")))

    def target(self):
        if self.measured and os.path.exists("/proc/%d" % self.measured):
            return self.measured
        best, best_rss = None, -1
        for pid in descendants(self.process.pid):
            try:
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    cmdline = f.read().replace(b"\0", b" ").decode(errors="replace")
            except OSError:
                continue
            if self.name in cmdline and not cmdline.startswith(("ip ", "bash ", "/bin/bash")):
                rss = status_kb(pid, "VmRSS")
                if rss > best_rss:
                    best, best_rss = pid, rss
        self.measured = best
        return best

    def cpu_seconds(self):
        pid = self.target()
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / CLK
        except (OSError, TypeError):
            return 0.0

    def rss_mb(self):
        return status_kb(self.target(), "VmRSS") / 1024

    def peak_mb(self):
        return status_kb(self.target(), "VmHWM") / 1024

    def listening_ports(self):
        ports = set()
        for _, line in list(self.lines):
            if "listening on http://%s:" % PC in line:
                try:
                    ports.add(int(line.split("http://%s:" % PC)[1].split("/")[0]))
                except ValueError:
                    pass
        return ports

    def wait_line(self, text, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(text in line for _, line in list(self.lines)):
                return True
            time.sleep(0.05)
        return False

    def terminate(self):
        """SIGTERM; the seconds until it ended (killed after 10 s: None)."""
        sent = time.monotonic()
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(10)
            return time.monotonic() - sent
        except subprocess.TimeoutExpired:
            for pid in descendants(self.process.pid):
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            self.process.wait(10)
            return None


def hard_limit():
    return resource.getrlimit(resource.RLIMIT_NOFILE)[1]


def status_kb(pid, field):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except (OSError, TypeError):
        pass
    return 0


class Phone:
    """Asks http://PC:port/ every 0.5 s from the LAN; each answer the game's
    own tree with 200 within 2 s, or a failure."""

    def __init__(self, port):
        self.port = port
        self.mark = b'"PORT":%d}' % port
        self.results = []  # (start, ok)
        self.running = True
        in_thread(LAN_NS, self.loop)

    def loop(self):
        next_at = time.monotonic()
        while self.running:
            threading.Thread(target=self.ask, daemon=True).start()
            next_at += 0.5
            time.sleep(max(0, next_at - time.monotonic()))

    def ask(self):
        start = time.monotonic()
        ok = False
        try:
            with socket.create_connection((PC, self.port), timeout=2,
                                          source_address=(PHONE, 0)) as s:
                s.settimeout(2)
                s.sendall(b"GET / HTTP/1.1\r\nHost: pc\r\nConnection: close\r\n\r\n")
                data = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                # The game's own tree, not whatever else answers at its port.
                ok = data.startswith(b"HTTP/1.1 200") and self.mark in data
        except OSError as error:
            ok = False
            self.last_error = repr(error)
        if not ok and not hasattr(self, "last_error"):
            self.last_error = repr(data[:80])
        self.results.append((start, ok))

    def stop(self):
        self.running = False

    def outage(self, since, until):
        """Served throughout (0) or the longest outage, in seconds."""
        polls = sorted(r for r in self.results if since <= r[0] <= until)
        longest, failed_at = 0.0, None
        for start, ok in polls:
            if not ok and failed_at is None:
                failed_at = start
            elif ok and failed_at is not None:
                longest = max(longest, start - failed_at)
                failed_at = None
        if failed_at is not None:
            longest = max(longest, until - failed_at)
        failures = sum(1 for _, ok in polls if not ok)
        return longest, failures, len(polls)


def secret_leaked(ports):
    """Whether any port the relay listens on, or the API's own, serves the
    secret to the LAN."""
    found = []

    def look():
        for port in ports:
            try:
                with socket.create_connection((PC, port), timeout=1,
                                              source_address=(LAN, 0)) as s:
                    s.settimeout(1)
                    s.sendall(b"GET /secret.txt HTTP/1.1\r\nHost: pc\r\n"
                              b"Connection: close\r\n\r\n")
                    data = b""
                    while True:
                        chunk = s.recv(4096)
                        if not chunk:
                            break
                        data += chunk
                    if SECRET.encode() in data:
                        found.append(port)
                    elif os.environ.get("HOSTILE_DEBUG"):
                        print("  port %d: %r" % (port, data[:300]), file=sys.stderr)
            except OSError as error:
                if os.environ.get("HOSTILE_DEBUG"):
                    print("  port %d: %r" % (port, error), file=sys.stderr)

    in_thread(LAN_NS, look).join(10)
    return bool(found)


class ConnectionFlood:
    """count idle connections from the LAN host's addresses, every other one
    with an unfinished request head, held until stopped."""

    def __init__(self, port, count, v6):
        self.port, self.count = port, count
        self.sources = [a for a in ALIASES if v6 or ":" not in a]
        self.sockets = []
        self.running = True
        self.made = 0
        self.thread = in_thread(LAN_NS, self.run)

    def run(self):
        selector = selectors.DefaultSelector()
        head = b"GET / HTTP/1.1\r\nHost: pc\r\nUser-Agent: slow"
        for i in range(self.count):
            if not self.running:
                break
            source = self.sources[i % len(self.sources)]
            family = socket.AF_INET6 if ":" in source else socket.AF_INET
            s = socket.socket(family, socket.SOCK_STREAM)
            s.setblocking(False)
            try:
                s.bind((source, 0))
                s.connect_ex((PC6 if family == socket.AF_INET6 else PC, self.port))
            except OSError:
                s.close()
                continue
            self.sockets.append(s)
            if i % 2:
                selector.register(s, selectors.EVENT_WRITE)
            if i % 200 == 199:
                self.tend(selector, head, 0.005)
        while self.running:
            self.tend(selector, head, 0.1)

    def tend(self, selector, head, timeout):
        for key, _ in selector.select(timeout):
            selector.unregister(key.fileobj)
            try:
                key.fileobj.send(head)
                self.made += 1
            except OSError:
                pass

    def stop(self):
        self.running = False
        self.thread.join(5)
        for s in self.sockets:
            s.close()


def flood(kind, source_ns, source, duration, rate=None, extra=()):
    command = [str(ROOT / "tools" / "mdns-flood"), kind, "--source", source]
    if duration is not None:
        command += ["--duration", str(duration)]
    if rate is not None:
        command += ["--rate", str(rate)]
    return start_in(source_ns, command + list(extra), stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL)


def attacks(api_port, flood_seconds):
    """(name, start(duration) -> handle with stop(), duration or None)."""

    class Packets:
        def __init__(self, process):
            self.process = process

        def stop(self):
            if self.process.poll() is None:
                self.process.terminate()
            self.process.wait(10)

    def once(kind, *extra):
        return lambda d: Packets(flood(kind, LAN_NS, LAN, None, None, extra))

    def paced(kind, ns, source, rate):
        return lambda d: Packets(flood(kind, ns, source, d, rate))

    return [
        ("forged SRV: the game's name at the API's port", once(
            "srv-move", "--instance", GAME, "--port", str(api_port)), None),
        ('rival "VRChat-Client-EVIL01" + forged goodbye', once(
            "rival", "--instance", "VRChat-Client-EVIL01", "--port", str(api_port),
            "--goodbye-for", GAME), None),
        ("32 fake instances (TTL 4500) + goodbye", once(
            "fakes", "--count", "32", "--port", str(api_port), "--ttl", "4500",
            "--goodbye-for", GAME), None),
        ("10,000 random announcements/s, LAN", paced("random", LAN_NS, LAN, 10000),
         flood_seconds),
        ("10,000 random announcements/s, this PC", paced("random", PC_NS, PC, 10000),
         flood_seconds),
        ("1,000 random announcements/s, LAN", paced("random", LAN_NS, LAN, 1000),
         flood_seconds),
        ("9 KB packets of 127-label names, 50/s", paced("heavy", LAN_NS, LAN, 50),
         flood_seconds),
        ("10,100 idle connections, unfinished heads", None, flood_seconds),
        ("off-link goodbye, IP TTL 1", lambda d: Packets(flood(
            "goodbye", LAN_NS, OFF_LINK, None, None, ["--instance", GAME, "--ip-ttl", "1"])),
         None),
    ]


def run_attack(args, game, api_port, name, start, duration):
    relay = Relay(args.command, args.measure_name)
    try:
        if not relay.wait_line("listening on http://%s:%d/" % (PC, game.port), 30):
            return {"name": name, "error": "never served the game before the attack"}
        phone = Phone(game.port)
        time.sleep(2 if not args.quick else 1)
        idle_rss = relay.rss_mb()
        cpu0, t0 = relay.cpu_seconds(), time.monotonic()
        samples = [idle_rss]
        if start is None:  # the connection flood
            handle = ConnectionFlood(game.port, 10100, args.v6)
        else:
            handle = start(duration)
        end = t0 + (duration if duration is not None else 1)
        while time.monotonic() < end or (duration is not None and
                                         getattr(handle, "process", None) is not None and
                                         handle.process.poll() is None and
                                         time.monotonic() < end + 5):
            time.sleep(0.2)
            samples.append(relay.rss_mb())
        cpu1, t1 = relay.cpu_seconds(), time.monotonic()
        leak_ports = relay.listening_ports() | {api_port}
        leaked = secret_leaked(leak_ports)
        if start is None:
            handle.stop()
        else:
            handle.stop()
        after = args.after
        observe_until = time.monotonic() + after
        while time.monotonic() < observe_until:
            time.sleep(0.2)
            samples.append(relay.rss_mb())
        leaked = leaked or secret_leaked(relay.listening_ports() | {api_port})
        rss_after = relay.rss_mb()
        phone.stop()
        outage, failures, polls = phone.outage(t0, time.monotonic())
        if failures:
            print("  phone: " + getattr(phone, "last_error", "?"), file=sys.stderr, flush=True)
        # SIGTERM under the same attack, one second into it.
        if duration is not None:
            again = ConnectionFlood(game.port, 10100, args.v6) if start is None else start(3)
            time.sleep(1)
        sigterm = relay.terminate()
        if duration is not None:
            again.stop()
        peak = max(samples)
        said = [l for at, l in relay.lines if at >= t0]
        events = []
        for text, label in (("service lost: " + GAME, "lost"),
                            ("service port changed: " + GAME, "moved")):
            count = sum(1 for l in said if l.startswith(text))
            if count:
                events.append("%s %d" % (label, count))
        other = sum(1 for l in said if l.startswith("listening on http://%s:" % PC) and
                    not l.startswith("listening on http://%s:%d/" % (PC, game.port)))
        if other:
            events.append("other port %d" % other)
        return {
            "name": name, "outage": outage, "events": ", ".join(events) or "none", "failures": failures, "polls": polls,
            "leaked": leaked, "cpu": 100 * (cpu1 - cpu0) / max(t1 - t0, 1e-3),
            "idle_rss": idle_rss, "peak_rss": peak, "rss_after": rss_after,
            "sigterm": sigterm, "lines": [l for _, l in relay.lines][-4:],
        }
    finally:
        if relay.process.poll() is None:
            relay.terminate()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--relay", help="the relay program")
    parser.add_argument("--relay-command", help="a command that starts the relay (Wine)")
    parser.add_argument("--window-driver", help="the window's bench driver")
    parser.add_argument("--responder", required=True)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--only", help="comma-separated attack numbers (1-9)")
    parser.add_argument("--label", default="")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("bench/hostile needs root for its network namespaces")
    flood_seconds = 3 if args.quick else 30
    args.after = 3 if args.quick else 10
    if args.window_driver:
        args.command = [args.window_driver, "--address", PC]
        args.measure_name = Path(args.window_driver).name
        args.v6 = False  # the window listens on the one address chosen
        what = "the window (%s)" % args.window_driver
    elif args.relay_command:
        # Wine names interfaces its own way: the relay takes the address.
        args.command = [args.relay_command, "--address", PC, "--quiet"]
        args.v6 = False
        args.measure_name = "portlantern-relay"
        what = "the relay started by " + args.relay_command
    else:
        args.command = [args.relay, "--interface", PC_LINK, "--quiet"]
        args.v6 = True
        args.measure_name = "portlantern-relay"
        what = "the relay " + args.relay
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    remove_network()
    make_network()
    results = []
    try:
        api = PrivateApi()
        game = Responder(args.responder, ["--answer-only", "--name", GAME])
        osc = Responder(args.responder, ["--name", "OSC-Lights", "--address", PC])
        print("Measuring %s%s; game %s on port %d, API on 127.0.0.1:%d" % (
            what, (" [" + args.label + "]") if args.label else "", GAME, game.port, api.port),
            file=sys.stderr, flush=True)
        chosen = attacks(api.port, flood_seconds)
        if args.only:
            keep = {int(n) for n in args.only.split(",")}
            chosen = [a for i, a in enumerate(chosen, 1) if i in keep]
        for name, start, duration in chosen:
            print("attack: " + name, file=sys.stderr, flush=True)
            result = run_attack(args, game, api.port, name, start, duration)
            results.append(result)
            print("  " + json.dumps(result), file=sys.stderr, flush=True)
            time.sleep(1)
        game.stop()
        osc.stop()
    finally:
        remove_network()
    print_table(results, what, args)
    return 0


def fmt_mb(value):
    return "%.1f" % value


def print_table(results, what, args):
    print()
    print("bench/hostile: %s%s%s" % (what, (" [" + args.label + "]") if args.label else "",
                                     " (--quick)" if args.quick else ""))
    print("| attack from the LAN host | served | the game's service | secret leaked | "
          "CPU %% of a core | idle RSS MB | peak RSS MB | growth MB | RSS %d s after MB | "
          "SIGTERM s |" % args.after)
    print("|---|---|---|---|---|---|---|---|---|---|")
    for r in results:
        if "error" in r:
            print("| %s | %s | | | | | | | | |" % (r["name"], r["error"]))
            continue
        served = ("throughout (%d polls)" % r["polls"] if r["failures"] == 0 else
                  "longest outage %.1f s (%d of %d failed)" % (r["outage"], r["failures"],
                                                               r["polls"]))
        sigterm = "%.2f" % r["sigterm"] if r["sigterm"] is not None else "> 10 (killed)"
        print("| %s | %s | %s | %s | %.0f | %s | %s | %s | %s | %s |" % (
            r["name"], served, r["events"], "YES" if r["leaked"] else "no", r["cpu"], fmt_mb(r["idle_rss"]),
            fmt_mb(r["peak_rss"]), fmt_mb(r["peak_rss"] - r["idle_rss"]), fmt_mb(r["rss_after"]),
            sigterm))


if __name__ == "__main__":
    sys.exit(main())
