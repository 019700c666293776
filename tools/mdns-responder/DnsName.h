// SPDX-License-Identifier: MIT

#pragma once

#include <string>
#include <vector>

// A DNS name as its labels: an instance label may hold dots of its own.
using DnsName = std::vector<std::string>;

// "_oscjson._tcp.local" as labels.
DnsName splitName(const std::string &dotted);
// Names compare label by label, ASCII letters in either case.
bool sameName(const DnsName &a, const DnsName &b);
// The name uncompressed, as it goes on the wire.
void appendName(std::string &bytes, const DnsName &name);
// Reads a name, compressed or not, at offset and moves offset past it;
// false when it is malformed.
bool readName(const std::string &packet, size_t &offset, DnsName &name);
