# SPDX-License-Identifier: MIT
# Reads an OSCQuery service as its clients do: the tree at / and HOST_INFO.
import json
import urllib.request


def fetch_json(url):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(url, timeout=3) as answer:
        return json.loads(answer.read().decode("utf-8"))


def read_service(address, port):
    """The host information's NAME and OSC_PORT, and whether the tree holds
    /avatar; None where nothing could be read."""
    host = "[%s]" % address if ":" in address else address
    base = "http://%s:%d" % (host, port)
    read = {"hostInfoName": None, "oscPort": None, "avatar": False}
    try:
        tree = fetch_json(base + "/")
        read["avatar"] = isinstance(tree, dict) and "avatar" in (tree.get("CONTENTS") or {})
        info = fetch_json(base + "/?HOST_INFO")
        if isinstance(info, dict):
            read["hostInfoName"] = info.get("NAME")
            read["oscPort"] = info.get("OSC_PORT")
    except (OSError, ValueError):
        pass
    return read
