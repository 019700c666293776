// SPDX-License-Identifier: MIT

#include "DnsName.h"

namespace {

char lowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

} // namespace

DnsName splitName(const std::string &dotted)
{
    DnsName labels;
    std::string label;
    for (const char c : dotted) {
        if (c == '.') {
            labels.push_back(label);
            label.clear();
        } else {
            label += c;
        }
    }
    if (!label.empty())
        labels.push_back(label);
    return labels;
}

bool sameName(const DnsName &a, const DnsName &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].size() != b[i].size())
            return false;
        for (size_t j = 0; j < a[i].size(); ++j) {
            if (lowerAscii(a[i][j]) != lowerAscii(b[i][j]))
                return false;
        }
    }
    return true;
}

void appendName(std::string &bytes, const DnsName &name)
{
    for (const std::string &label : name) {
        bytes.push_back(char(label.size()));
        bytes += label;
    }
    bytes.push_back('\0');
}

bool readName(const std::string &packet, size_t &offset, DnsName &name)
{
    name.clear();
    size_t at = offset;
    bool jumped = false;
    // A bound on the pointers followed, so that a loop of them ends.
    for (int hops = 0; hops < 128; ++hops) {
        if (at >= packet.size())
            return false;
        const auto length = static_cast<unsigned char>(packet[at]);
        if (length == 0) {
            if (!jumped)
                offset = at + 1;
            return true;
        }
        if ((length & 0xc0) == 0xc0) {
            if (at + 1 >= packet.size())
                return false;
            const size_t target =
                size_t((length & 0x3f) << 8) | static_cast<unsigned char>(packet[at + 1]);
            if (!jumped)
                offset = at + 2;
            jumped = true;
            at = target;
            continue;
        }
        if ((length & 0xc0) != 0 || at + 1 + length > packet.size())
            return false;
        name.push_back(packet.substr(at + 1, length));
        at += 1 + length;
    }
    return false;
}
