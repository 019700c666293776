# SPDX-License-Identifier: MIT
# A LAN host that keeps asking for _oscjson._tcp: COUNT queries (QM, from
# UDP 5353, shared) at INTERVAL seconds, then ends.
# Usage: /usr/bin/python3 query-loop.py INTERFACE_ADDRESS COUNT INTERVAL
import socket
import struct
import sys
import time

interface, count, interval = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
sock.bind(("", 5353))
sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(interface))
sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
name = b"".join(bytes([len(l)]) + l for l in (b"_oscjson", b"_tcp", b"local")) + b"\0"
query = struct.pack("!6H", 0, 0, 1, 0, 0, 0) + name + struct.pack("!HH", 12, 1)
for _ in range(count):
    sock.sendto(query, ("224.0.0.251", 5353))
    time.sleep(interval)
