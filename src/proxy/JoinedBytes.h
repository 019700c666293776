// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <cstddef>
#include <cstring>
#include <initializer_list>

// Writes the pieces one after the other over out, which keeps its room for
// the next time: a message head of many short pieces costs one allocation
// at most, where appending each would check and grow the buffer each time.
inline void writeJoined(QByteArray &out, std::initializer_list<QByteArrayView> pieces)
{
    qsizetype size = 0;
    for (const QByteArrayView piece : pieces)
        size += piece.size();
    out.resize(size);
    char *at = out.data();
    for (const QByteArrayView piece : pieces) {
        // An empty view may have no data pointer at all, which memcpy must not see.
        if (!piece.isEmpty())
            std::memcpy(at, piece.data(), size_t(piece.size()));
        at += piece.size();
    }
}

// The digits of value in base 10 or 16 (lower case), written at the end of
// buffer; the view points into it.
template <std::size_t Size>
QByteArrayView digitsOf(char (&buffer)[Size], quint64 value, unsigned base = 10)
{
    static_assert(Size >= 20, "room for the largest 64-bit number");
    static constexpr char digits[] = "0123456789abcdef";
    char *const end = buffer + Size;
    char *first = end;
    do {
        *--first = digits[value % base];
        value /= base;
    } while (value > 0);
    return QByteArrayView(first, end - first);
}
