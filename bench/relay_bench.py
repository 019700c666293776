# SPDX-License-Identifier: MIT
"""Measures the relay against nginx reverse proxies, all in front of the same
nginx upstream, on loopback only: nginx as installed (its default proxy
buffers, smaller than the 42 KB tree) and nginx tuned for the document (buffers
that hold the whole tree in memory, or no buffering at all), each also with a
pool of kept-alive upstream connections. The relay is measured the way
portlantern-relay runs (connections to the service kept) and the way the
window's proxy runs (a connection per fetch). Run through bench/run, which
installs and builds what this needs."""

import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import documents  # noqa: E402

UPSTREAM = "127.0.0.1"
RELAY = "127.0.0.3"  # proxy-driver --keep-alive-upstream, as portlantern-relay runs
BEFORE = "127.0.0.6"  # a second relay build, to compare a change with what it changes
WINDOW = "127.0.0.8"  # proxy-driver as the window's proxy runs: a connection per fetch
DRIVERS = {"relay": RELAY, "window": WINDOW, "before": BEFORE}
DOCUMENTS = {"/": "tree.json", "/hi": "hi.json"}
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def nginx_config(work: Path, name: str, server: str) -> str:
    """One nginx with one worker: the upstream and the reverse proxy each get
    their own, as they would on a real machine."""
    return f"""
worker_processes 1;
daemon off;
pid {work}/{name}.pid;
error_log {work}/{name}-error.log warn;
events {{ worker_connections 8192; }}
http {{
    access_log off;
    client_body_temp_path {work}/tmp/{name}-body;
    proxy_temp_path {work}/tmp/{name}-proxy;
    fastcgi_temp_path {work}/tmp/{name}-fastcgi;
    uwsgi_temp_path {work}/tmp/{name}-uwsgi;
    scgi_temp_path {work}/tmp/{name}-scgi;
    # wrk keeps its connections for the whole run, as it does with the relay.
    keepalive_requests 100000000;
    types {{ }}
    default_type application/json;
    {server}
}}
"""


def upstream_config(work: Path, port: int) -> str:
    return nginx_config(work, "upstream", f"""server {{
        listen {UPSTREAM}:{port};
        root {work}/docs;
        location = / {{ try_files /tree.json =404; }}
        location = /hi {{ try_files /hi.json =404; }}
    }}""")


@dataclass(frozen=True)
class NginxProxy:
    name: str
    address: str
    directives: str
    given: str  # what the table's legend says this nginx was given


# proxy_pass keeps nginx's defaults otherwise: HTTP/1.0 and a new upstream
# connection for each request, as the relay makes one for each fetch.
NGINX_PROXIES = {
    "nginx": NginxProxy("nginx", "127.0.0.2", "",
                        "proxy_pass with the default proxy buffers (8 × 4 KB and a 4 KB "
                        "head buffer: the 42 KB tree spills to a temporary file)"),
    "tuned": NginxProxy("tuned", "127.0.0.4", "proxy_buffer_size 8k; proxy_buffers 16 8k;",
                        "proxy_pass with proxy_buffer_size 8k and proxy_buffers 16 8k "
                        "(136 KB: the whole tree stays in memory)"),
    "unbuffered": NginxProxy("unbuffered", "127.0.0.5",
                             "proxy_buffering off; proxy_buffer_size 64k; "
                             "proxy_buffers 4 64k; proxy_busy_buffers_size 128k;",
                             "proxy_pass with proxy_buffering off and a 64 KB buffer "
                             "(passed on as it arrives)"),
}

# Not a contender: nginx held to what the relay must send the service (HTTP/1.1,
# a persistent connection wished, the connection closed by the proxy after each
# reply), so that the cost of that rule can be told from the proxy's own.
SAME_PROTOCOL = NginxProxy("same-protocol", "127.0.0.7",
                           "proxy_http_version 1.1; proxy_set_header Connection \"\"; "
                           "proxy_buffering off; proxy_buffer_size 64k; "
                           "proxy_buffers 4 64k; proxy_busy_buffers_size 128k;",
                           "like unbuffered, but speaking to the service as the relay must: "
                           "HTTP/1.1 with a persistent connection wished, closed by the proxy "
                           "after each reply")
NGINX_PROXIES[SAME_PROTOCOL.name] = SAME_PROTOCOL


# The same three buffer settings with nginx's pool of upstream connections, as
# its documentation gives it for HTTP keep-alive to the upstream.
KEEPALIVE_DIRECTIVES = 'proxy_http_version 1.1; proxy_set_header Connection "";'
for base, address in (("nginx", "127.0.0.9"), ("tuned", "127.0.0.10"),
                      ("unbuffered", "127.0.0.11")):
    plain = NGINX_PROXIES[base]
    name = "keepalive" if base == "nginx" else f"{base}-keepalive"
    NGINX_PROXIES[name] = NginxProxy(
        name, address, f"{KEEPALIVE_DIRECTIVES} {plain.directives}".strip(),
        f"{plain.given}, with upstream keep-alive (an upstream block with keepalive 16, "
        "proxy_http_version 1.1 and an empty Connection header)")
# The contenders for best nginx, as --tuned names them; nginx as installed
# always runs, and counts too.
CONTENDERS = ["tuned", "unbuffered", "keepalive", "tuned-keepalive", "unbuffered-keepalive"]


def proxy_config(work: Path, port: int, proxy: NginxProxy) -> str:
    if proxy.name.endswith("keepalive"):
        pool = f"upstream service {{ server {UPSTREAM}:{port}; keepalive 16; }}"
        upstream = "http://service"
    else:
        pool = ""
        upstream = f"http://{UPSTREAM}:{port}"
    return nginx_config(work, proxy.name, f"""{pool}
    server {{
        listen {proxy.address}:{port};
        location / {{
            proxy_pass {upstream};
            {proxy.directives}
        }}
    }}""")


@dataclass
class Run:
    ok: bool
    why: str = ""
    rps: float = 0.0
    p50_ms: float = 0.0
    p99_ms: float = 0.0
    requests: int = 0
    cpu_us_per_request: float = 0.0
    peak_rss_mb: float = 0.0


@dataclass
class Case:
    path: str
    connections: int
    runs: dict  # target name -> runs, in the order the targets are measured


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def status_field(pid: int, name: str) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(name + ":"):
            return int(line.split()[1])
    return 0


def reset_peak_rss(pid: int) -> None:
    # Writing 5 resets VmHWM, so each run reports its own peak.
    Path(f"/proc/{pid}/clear_refs").write_text("5")


def milliseconds(text: str) -> float:
    number, unit = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text).groups()
    return float(number) * {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}[unit]


def parse_wrk(output: str) -> Run:
    rps = re.search(r"Requests/sec:\s+([\d.]+)", output)
    total = re.search(r"(\d+) requests in", output)
    p50 = re.search(r"^\s+50%\s+(\S+)", output, re.M)
    p99 = re.search(r"^\s+99%\s+(\S+)", output, re.M)
    if not (rps and total and p50 and p99):
        return Run(False, "wrk printed no result")
    problems = []
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", output)
    if errors and any(int(n) for n in errors.groups()):
        problems.append("socket errors " + "/".join(errors.groups()) + " (connect/read/write/timeout)")
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", output)
    if non2xx:
        problems.append(f"{non2xx.group(1)} non-2xx answers")
    run = Run(not problems, "; ".join(problems), float(rps.group(1)),
              milliseconds(p50.group(1)), milliseconds(p99.group(1)), int(total.group(1)))
    return run


class Bench:
    def __init__(self, args):
        self.args = args
        self.work = Path(tempfile.mkdtemp(prefix="portlantern-bench-"))
        self.port = args.port
        self.processes = []
        self.expected = {}

    def url(self, address: str, path: str) -> str:
        return f"http://{address}:{self.port}{path}"

    def address(self, target: str) -> str:
        if target == "direct":
            return UPSTREAM
        if target in DRIVERS:
            return DRIVERS[target]
        return NGINX_PROXIES[target].address

    def start(self) -> None:
        (self.work / "docs").mkdir()
        (self.work / "tmp").mkdir()
        self.expected = {"/": documents.oscquery_tree(), "/hi": documents.host_info()}
        for path, name in DOCUMENTS.items():
            (self.work / "docs" / name).write_bytes(self.expected[path])
        os.chmod(self.work, 0o755)
        os.chmod(self.work / "docs", 0o755)
        configs = {"upstream": upstream_config(self.work, self.port)}
        for name in self.args.nginx:
            configs[name] = proxy_config(self.work, self.port, NGINX_PROXIES[name])
        masters = {}
        for name, config in configs.items():
            (self.work / f"{name}.conf").write_text(config)
            master = subprocess.Popen(["nginx", "-c", str(self.work / f"{name}.conf"), "-e",
                                       str(self.work / f"{name}-error.log")],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.processes.append(master)
            masters[name] = master
        drivers = {"relay": [self.args.proxy_driver, "--keep-alive-upstream"],
                   "window": [self.args.proxy_driver]}
        if self.args.before:
            drivers["before"] = [self.args.before]
        started = {}
        self.pids = {"direct": None}
        for name, command in drivers.items():
            log = open(self.work / f"{name}.log", "wb")
            started[name] = subprocess.Popen(command + [DRIVERS[name], "--upstream-port",
                                                        str(self.port)],
                                             stdout=subprocess.DEVNULL, stderr=log)
            self.processes.append(started[name])
            self.pids[name] = started[name].pid

        def driver_bound(name: str) -> bool:
            return b"bound" in (self.work / f"{name}.log").read_bytes()

        def any_ended() -> bool:
            return any(p.poll() is not None for p in [*started.values(), *masters.values()])

        deadline = time.time() + 10
        while time.time() < deadline:
            for name in self.args.nginx:
                children = Path(f"/proc/{masters[name].pid}/task/{masters[name].pid}/children")
                if name not in self.pids and children.exists() and children.read_text().split():
                    self.pids[name] = int(children.read_text().split()[0])
            if all(name in self.pids for name in self.args.nginx) and all(
                    driver_bound(name) for name in drivers):
                break
            if any_ended():
                break
            time.sleep(0.05)
        else:
            sys.exit("bench: nginx or the relay did not start; see " + str(self.work))
        if any_ended():
            sys.exit("bench: nginx or the relay did not start; see " + str(self.work))
        for path in DOCUMENTS:
            if self.fetch(self.url(UPSTREAM, path)) != self.expected[path]:
                sys.exit(f"bench: the upstream does not serve {path} as generated")

    def stop(self) -> None:
        for process in self.processes:
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
        for process in self.processes:
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                process.kill()
        if not self.args.keep:
            shutil.rmtree(self.work, ignore_errors=True)

    def fetch(self, url: str):
        result = subprocess.run(["curl", "-s", "--max-time", "5", "-o", "-", "-w", "%{http_code}",
                                 url], capture_output=True)
        if result.returncode != 0 or not result.stdout.endswith(b"200"):
            return None
        return result.stdout[:-3]

    def measure(self, target: str, path: str, connections: int) -> Run:
        address = self.address(target)
        pid = self.pids[target]
        if pid:
            reset_peak_rss(pid)
            cpu_before = cpu_seconds(pid)
        wrk = subprocess.run(["wrk", "-t1", f"-c{connections}", f"-d{self.args.duration}s",
                              "--latency", self.url(address, path)],
                             capture_output=True, text=True)
        run = parse_wrk(wrk.stdout)
        if pid:
            cpu = cpu_seconds(pid) - cpu_before
            run.cpu_us_per_request = cpu * 1e6 / run.requests if run.requests else 0.0
            run.peak_rss_mb = status_field(pid, "VmHWM") / 1024
        body = self.fetch(self.url(address, path))
        if body != self.expected[path]:
            run.ok = False
            run.why = "; ".join(filter(None, [run.why, "the body differs from the upstream's"]))
        return run

    def idle_wakeups(self, seconds: float) -> dict:
        """Wake-ups of each proxy-driver while nothing is asked of it."""
        # The last run's connections close first; that is work, not idling.
        time.sleep(1.0)

        def switches(pid):
            return (status_field(pid, "voluntary_ctxt_switches")
                    + status_field(pid, "nonvoluntary_ctxt_switches"))

        drivers = [name for name in ("relay", "window") if self.pids.get(name)]
        before = {name: switches(self.pids[name]) for name in drivers}
        time.sleep(seconds)
        return {name: switches(self.pids[name]) - before[name] for name in drivers}


def median_or_none(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def paired_ratios(case: Case, numerator: str, denominator: str):
    return [a.rps / b.rps for a, b in zip(case.runs[numerator], case.runs[denominator])
            if a.ok and b.ok and b.rps > 0]


def paired_ratio(case: Case, numerator: str, denominator: str):
    return median_or_none(paired_ratios(case, numerator, denominator))


def ratio_spread(case: Case, numerator: str, denominator) -> str:
    """The median of the paired ratios, with the lowest and highest beside it."""
    if denominator is None:
        return "n/a"
    ratios = paired_ratios(case, numerator, denominator)
    if not ratios:
        return "n/a"
    median = statistics.median(ratios)
    if len(ratios) == 1:
        return f"{median:.2f}×"
    return f"{median:.2f}× ({min(ratios):.2f}–{max(ratios):.2f})"


def valid(case: Case, target: str, attribute: str):
    return median_or_none([getattr(r, attribute) for r in case.runs[target] if r.ok])


def spread(case: Case, target, attribute: str, pattern="{:.2f}") -> str:
    """The median of a measure over the counted runs, with its lowest and highest."""
    if target is None:
        return "n/a"
    values = [getattr(r, attribute) for r in case.runs[target] if r.ok]
    if not values:
        return "n/a"
    median = pattern.format(statistics.median(values))
    if len(values) == 1:
        return median
    return f"{median} ({pattern.format(min(values))}–{pattern.format(max(values))})"


def fmt(value, pattern="{:.0f}"):
    return "n/a" if value is None else pattern.format(value)


def best_nginx(case: Case, contenders):
    """The nginx that served this case fastest (median req/s)."""
    measured = [(valid(case, name, "rps"), name) for name in contenders
                if valid(case, name, "rps")]
    return max(measured)[1] if measured else None


def p50_p99(case: Case, target) -> str:
    if target is None:
        return "n/a"
    return (f"{fmt(valid(case, target, 'p50_ms'), '{:.2f}')} / "
            f"{fmt(valid(case, target, 'p99_ms'), '{:.2f}')}")


def peak_rss(case: Case, target: str):
    return max([r.peak_rss_mb for r in case.runs[target] if r.ok], default=None)


def table(head, rows) -> None:
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for row in rows:
        print("| " + " | ".join(row) + " |")


def print_tables(cases, contenders, idle) -> None:
    label = {id(case): f"{case.connections} conn, `{case.path}`" for case in cases}
    best = {id(case): best_nginx(case, contenders) for case in cases}

    print("The relay's path (proxy-driver --keep-alive-upstream, as portlantern-relay runs) "
          "against the best nginx; medians of the paired runs, (lowest–highest):")
    print()
    table(["case", "best nginx", "best nginx req/s", "relay req/s", "relay/best nginx",
           "p99 ms best nginx", "p99 ms relay", "p50 ms best nginx / relay",
           "relay peak RSS MB", "CPU µs/req relay / best nginx"],
          [[label[id(c)], best[id(c)] or "n/a",
            fmt(valid(c, best[id(c)], "rps") if best[id(c)] else None),
            fmt(valid(c, "relay", "rps")),
            ratio_spread(c, "relay", best[id(c)]),
            spread(c, best[id(c)], "p99_ms"), spread(c, "relay", "p99_ms"),
            f"{fmt(valid(c, best[id(c)], 'p50_ms') if best[id(c)] else None, '{:.2f}')} / "
            f"{fmt(valid(c, 'relay', 'p50_ms'), '{:.2f}')}",
            fmt(peak_rss(c, "relay"), "{:.1f}"),
            f"{fmt(valid(c, 'relay', 'cpu_us_per_request'), '{:.1f}')} / "
            f"{fmt(valid(c, best[id(c)], 'cpu_us_per_request') if best[id(c)] else None, '{:.1f}')}"]
           for c in cases])
    print()
    print("The relay's path and the window's path (proxy-driver without the flag: a "
          "connection per fetch, closed before the answer is delivered), side by side:")
    print()
    table(["case", "direct req/s", "nginx req/s", "relay req/s", "window req/s",
           "relay p50/p99 ms", "window p50/p99 ms", "relay/window", "window/best nginx",
           "relay/nginx", "relay/direct", "peak RSS MB relay / window",
           "CPU µs/req relay / window"],
          [[label[id(c)], fmt(valid(c, "direct", "rps")), fmt(valid(c, "nginx", "rps")),
            fmt(valid(c, "relay", "rps")), fmt(valid(c, "window", "rps")),
            p50_p99(c, "relay"), p50_p99(c, "window"),
            ratio_spread(c, "relay", "window"), ratio_spread(c, "window", best[id(c)]),
            ratio_spread(c, "relay", "nginx"), ratio_spread(c, "relay", "direct"),
            f"{fmt(peak_rss(c, 'relay'), '{:.1f}')} / {fmt(peak_rss(c, 'window'), '{:.1f}')}",
            f"{fmt(valid(c, 'relay', 'cpu_us_per_request'), '{:.1f}')} / "
            f"{fmt(valid(c, 'window', 'cpu_us_per_request'), '{:.1f}')}"]
           for c in cases])
    print()
    every = contenders
    print("Every nginx, median req/s:")
    print()
    table(["case"] + every,
          [[label[id(c)]] + [fmt(valid(c, name, "rps")) for name in every] for c in cases])
    print()
    for name in every:
        print(f"{name}: {NGINX_PROXIES[name].given}.")
    print("best nginx: for each case, the fastest of " + ", ".join(every) + ".")
    print("Each nginx: its own process with one worker; the upstream is an nginx of its own "
          "on 127.0.0.1.")
    print("Idle wake-ups in 3 s, counted from 1 s after the last run: "
          + ", ".join(f"{name} {count}" for name, count in idle.items())
          + " (the relay closes its idle connections to the service 2 s after their last use).")
    if SAME_PROTOCOL.name in cases[0].runs:
        print()
        name = SAME_PROTOCOL.name
        table(["case", f"{name} req/s", f"{name} p50/p99 ms", f"{name}/best nginx",
               f"relay/{name}", f"window/{name}"],
              [[label[id(c)], fmt(valid(c, name, "rps")), p50_p99(c, name),
                ratio_spread(c, name, best[id(c)]), ratio_spread(c, "relay", name),
                ratio_spread(c, "window", name)] for c in cases])
        print(f"{name}: {SAME_PROTOCOL.given}; not counted as best nginx.")
    if "before" in cases[0].runs:
        print()
        print("The build before (--before, measured as it runs by default) against this "
              "build's two paths:")
        print()
        table(["case", "before req/s", "before p50/p99 ms", "window req/s",
               "window p50/p99 ms", "window/before", "relay/before", "before/best nginx",
               "CPU µs/req window / before"],
              [[label[id(c)], fmt(valid(c, "before", "rps")), p50_p99(c, "before"),
                fmt(valid(c, "window", "rps")), p50_p99(c, "window"),
                ratio_spread(c, "window", "before"), ratio_spread(c, "relay", "before"),
                ratio_spread(c, "before", best[id(c)]),
                f"{fmt(valid(c, 'window', 'cpu_us_per_request'), '{:.1f}')} / "
                f"{fmt(valid(c, 'before', 'cpu_us_per_request'), '{:.1f}')}"]
               for c in cases])


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--proxy-driver", required=True)
    parser.add_argument("--port", type=int, default=18080)
    parser.add_argument("--duration", type=int, default=5, help="seconds per wrk run")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--connections", default="1,16,256")
    parser.add_argument("--paths", default="/,/hi")
    parser.add_argument("--tuned", default=",".join(CONTENDERS),
                        help="the tuned nginx proxies to measure beside nginx as installed, of: "
                             "tuned (buffers that hold the tree), unbuffered (proxy_buffering "
                             "off), keepalive, tuned-keepalive, unbuffered-keepalive (the same "
                             "three with upstream keep-alive); comma-separated")
    parser.add_argument("--before", help="a second proxy-driver, measured beside the relay "
                                             "(the build before a change)")
    parser.add_argument("--same-protocol", action="store_true",
                        help="also measure an unbuffered nginx that speaks to the service as "
                             "the window's proxy must (HTTP/1.1, persistent connection wished)")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()
    contenders = [name for name in args.tuned.split(",") if name]
    if not contenders or any(name not in CONTENDERS for name in contenders):
        parser.error("--tuned takes some of " + ", ".join(CONTENDERS))
    args.nginx = ["nginx"] + contenders + ([SAME_PROTOCOL.name] if args.same_protocol else [])
    targets = (["direct"] + args.nginx + (["before"] if args.before else [])
               + ["window", "relay"])

    bench = Bench(args)
    cases = []
    failed = []
    try:
        bench.start()
        for path in args.paths.split(","):
            for connections in map(int, args.connections.split(",")):
                case = Case(path, connections, {target: [] for target in targets})
                cases.append(case)
                # Warm-up, not counted: connections, caches and the heap settle.
                for target in targets:
                    subprocess.run(["wrk", "-t1", f"-c{connections}", "-d1s",
                                    bench.url(bench.address(target), path)],
                                   capture_output=True)
                for repeat in range(args.repeats):
                    for target in targets:
                        run = bench.measure(target, path, connections)
                        case.runs[target].append(run)
                        mark = "" if run.ok else f"  NOT COUNTED: {run.why}"
                        print(f"{path:4} c={connections:<3} #{repeat + 1} {target:20} "
                              f"{run.rps:9.0f} req/s  p50 {run.p50_ms:7.2f} ms  "
                              f"p99 {run.p99_ms:7.2f} ms{mark}", file=sys.stderr, flush=True)
                        if not run.ok:
                            failed.append(f"{path} c={connections} #{repeat + 1} {target}: {run.why}")
        idle = bench.idle_wakeups(3.0)
    finally:
        bench.stop()
    print_tables(cases, ["nginx"] + contenders, idle)
    if failed:
        print("\nRuns that do not count:")
        for line in failed:
            print("  " + line)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
