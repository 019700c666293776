# SPDX-License-Identifier: MIT
# `avahi-browse -r -p` (avahi-daemon on this host), read as an app reads it:
# prints one JSON line for each resolved instance, with what it read at its
# address and port. Usage: /usr/bin/python3 avahi-client.py SECONDS
import json
import re
import subprocess
import sys

from oscquery_read import read_service

try:
    out = subprocess.run(
        ["avahi-browse", "-r", "-p", "_oscjson._tcp"],
        capture_output=True, text=True, timeout=float(sys.argv[1]),
    ).stdout
except subprocess.TimeoutExpired as expired:
    out = expired.stdout or ""
    if isinstance(out, bytes):
        out = out.decode("utf-8", "replace")

seen = set()
for line in out.splitlines():
    # =;interface;protocol;name;type;domain;host;address;port;txt
    fields = line.split(";")
    if len(fields) < 9 or fields[0] != "=":
        continue
    # Parsable output escapes bytes outside [A-Za-z0-9-_] as \DDD, in decimal.
    name = re.sub(r"\\(\d{3})", lambda m: chr(int(m.group(1))), fields[3])
    address, port = fields[7], int(fields[8])
    if (name, address, port) in seen:
        continue
    seen.add((name, address, port))
    found = {"name": name, "address": address, "port": port}
    found.update(read_service(address, port))
    print(json.dumps(found), flush=True)
