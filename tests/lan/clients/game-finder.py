# SPDX-License-Identifier: MIT
# Finds OSCQuery apps as the game does, and sends its OSC output to them.
# It browses _oscjson._tcp from UDP port 5353 (shared, multicast loopback on,
# as .NET's sockets have it), and reads each answer as the game's library
# does: the first A record in the packet whatever its name, SRV from the
# answer or the additional section, one service per instance name, the first
# seen kept. Then, for each service other than its own game's, it fetches /
# at that address and port; where the tree holds /avatar it sends one OSC
# datagram to that address at HOST_INFO's OSC_PORT. Prints one JSON line per
# service it kept, then ends.
# Usage: /usr/bin/python3 game-finder.py INTERFACE_ADDRESS SECONDS [OWN_NAME]
import json
import socket
import struct
import sys
import time

from oscquery_read import fetch_json

GROUP = "224.0.0.251"
SERVICE = ["_oscjson", "_tcp", "local"]
A, PTR, SRV = 1, 12, 33


def read_name(packet, offset):
    labels, jumps, end = [], 0, None
    while True:
        length = packet[offset]
        if length & 0xC0 == 0xC0:
            if end is None:
                end = offset + 2
            offset = ((length & 0x3F) << 8) | packet[offset + 1]
            jumps += 1
            if jumps > 64:
                raise ValueError("pointer loop")
            continue
        offset += 1
        if length == 0:
            return labels, end if end is not None else offset
        labels.append(packet[offset:offset + length].decode("utf-8", "replace"))
        offset += length


def records(packet):
    """(name, type, data offset, data length) of every record, in order."""
    _, _, qd, an, ns, ar = struct.unpack("!6H", packet[:12])
    offset = 12
    for _ in range(qd):
        _, offset = read_name(packet, offset)
        offset += 4
    for _ in range(an + ns + ar):
        name, offset = read_name(packet, offset)
        rtype, _, _, length = struct.unpack("!HHIH", packet[offset:offset + 10])
        offset += 10
        yield name, rtype, offset, length
        offset += length


def lower(labels):
    return [l.lower() for l in labels]


def read_answer(packet, kept):
    if not struct.unpack("!H", packet[2:4])[0] & 0x8000:
        return
    instances, srv, first_a = [], {}, None
    for name, rtype, offset, length in records(packet):
        if rtype == PTR and lower(name) == SERVICE:
            instances.append(read_name(packet, offset)[0][0])
        elif rtype == SRV and lower(name[1:]) == SERVICE:
            srv[name[0]] = struct.unpack("!H", packet[offset + 4:offset + 6])[0]
        elif rtype == A and first_a is None and length == 4:
            first_a = socket.inet_ntoa(packet[offset:offset + 4])
    for instance in instances:
        if instance in kept or instance not in srv or first_a is None:
            continue
        kept[instance] = (first_a, srv[instance])


def query():
    question = b"".join(bytes([len(l)]) + l.encode() for l in SERVICE) + b"\0"
    return struct.pack("!6H", 0, 0, 1, 0, 0, 0) + question + struct.pack("!HH", PTR, 1)


def main():
    interface, seconds = sys.argv[1], float(sys.argv[2])
    own = sys.argv[3] if len(sys.argv) > 3 else None
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    sock.bind(("", 5353))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                    socket.inet_aton(GROUP) + socket.inet_aton(interface))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(interface))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
    kept = {}
    end = time.monotonic() + seconds
    next_query = 0.0
    while time.monotonic() < end:
        now = time.monotonic()
        if now >= next_query:
            sock.sendto(query(), (GROUP, 5353))
            next_query = now + 1.0
        sock.settimeout(max(0.01, min(next_query, end) - now))
        try:
            packet, _ = sock.recvfrom(9000)
        except socket.timeout:
            continue
        try:
            read_answer(packet, kept)
        except (IndexError, ValueError, struct.error):
            pass
    sock.close()

    out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for instance, (address, port) in kept.items():
        line = {"name": instance, "address": address, "port": port, "avatar": False, "sentTo": None}
        if instance != own:
            try:
                base = "http://%s:%d" % (address, port)
                tree = fetch_json(base + "/")
                line["avatar"] = "avatar" in (tree.get("CONTENTS") or {})
                if line["avatar"]:
                    osc_port = int(fetch_json(base + "/?HOST_INFO")["OSC_PORT"])
                    out.sendto(b"/avatar/change\0\0,s\0\0game-finder\0", (address, osc_port))
                    line["sentTo"] = "%s:%d" % (address, osc_port)
            except (OSError, ValueError, KeyError, TypeError, AttributeError):
                pass
        print(json.dumps(line), flush=True)


main()
