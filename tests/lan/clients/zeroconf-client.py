# SPDX-License-Identifier: MIT
# python-zeroconf's ServiceBrowser, as an OSCQuery app on the LAN runs it:
# prints one JSON line for each instance it resolves, with what it read
# there, then ends: after SECONDS, or once it has read the service whose
# HOST_INFO names UNTIL_NAME.
# Usage: /usr/bin/python3 zeroconf-client.py SECONDS [INTERFACE_ADDRESS [UNTIL_NAME]]
import json
import sys
import threading

from zeroconf import ServiceBrowser, ServiceStateChange, Zeroconf

from oscquery_read import read_service

TYPE = "_oscjson._tcp.local."
found = []
lock = threading.Lock()
done = threading.Event()
until = sys.argv[3] if len(sys.argv) > 3 else None


def on_change(zeroconf, service_type, name, state_change):
    if state_change is not ServiceStateChange.Added:
        return
    info = zeroconf.get_service_info(service_type, name, timeout=3000)
    if info is None:
        return
    for address in info.parsed_addresses():
        line = {"name": name[: -len(TYPE) - 1], "address": address, "port": info.port}
        line.update(read_service(address, info.port))
        with lock:
            found.append(line)
            print(json.dumps(line), flush=True)
        if until is not None and line["hostInfoName"] == until:
            done.set()


zc = Zeroconf(interfaces=[sys.argv[2]] if len(sys.argv) > 2 else None)
browser = ServiceBrowser(zc, TYPE, handlers=[on_change])
done.wait(float(sys.argv[1]))
browser.cancel()
zc.close()
