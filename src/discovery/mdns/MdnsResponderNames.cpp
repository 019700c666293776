// SPDX-License-Identifier: MIT

#include "MdnsResponderNames.h"

#include <QRandomGenerator>

namespace {

constexpr qsizetype maxLabel = 63;
constexpr qsizetype maxMachinePart = 24;

// The longest start of text that fits bytes UTF-8 bytes.
QByteArray utf8Prefix(const QString &text, qsizetype bytes)
{
    QByteArray out = text.toUtf8();
    if (out.size() <= bytes)
        return out;
    out.truncate(bytes);
    // Never cut a character in two: drop continuation bytes and their lead.
    while (!out.isEmpty() && (quint8(out.back()) & 0xc0) == 0x80)
        out.chop(1);
    if (!out.isEmpty() && (quint8(out.back()) & 0x80))
        out.chop(1);
    return out;
}

} // namespace

namespace MdnsResponderNames {

QByteArray instanceLabel(const QString &served, int number)
{
    QByteArray suffix = " (Portlantern)";
    if (number > 1)
        suffix += " (" + QByteArray::number(number) + ')';
    return utf8Prefix(served, maxLabel - suffix.size()) + suffix;
}

int nextNumber(int number)
{
    return number >= 999 ? 2 : number + 1;
}

QByteArray hostLabel(const QString &machineName)
{
    // Letters, digits and hyphens, as host names hold.
    QByteArray machine;
    for (const QChar c : machineName.toLower()) {
        if (machine.size() == maxMachinePart)
            break;
        if ((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9'))
            machine.append(char(c.unicode()));
        else if (!machine.isEmpty() && machine.back() != '-')
            machine.append('-');
    }
    while (machine.endsWith('-'))
        machine.chop(1);
    QByteArray label = "portlantern-";
    if (!machine.isEmpty())
        label += machine + '-';
    return label + QByteArray::number(QRandomGenerator::global()->bounded(0x1000, 0x10000), 16);
}

} // namespace MdnsResponderNames
