// SPDX-License-Identifier: MIT

// libFuzzer target: a service's HOST_INFO text, with a loopback OSC_IP set to
// the address the client reached. Whatever the bytes, nothing may crash; a
// text that is no JSON object comes back unchanged, and one that is comes
// back as the same object but for OSC_IP, or unchanged where Qt's parser is
// more lenient than JSON itself (an escape JSON has not, a byte-order mark
// it drops).

#include "proxy/HostInfoOscAddress.h"

#include <QByteArray>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

const QByteArray reached = "10.1.2.3";

bool loopback(const QJsonValue &value)
{
    QHostAddress address;
    if (!value.isString() || !address.setAddress(value.toString()))
        return false;
    bool mapped = false;
    const quint32 ipv4 = address.toIPv4Address(&mapped);
    if (mapped && address.protocol() == QAbstractSocket::IPv6Protocol)
        return QHostAddress(ipv4).isLoopback();
    return address.isLoopback();
}

// What Qt's parser takes and JSON does not: those texts may come back as
// they were.
bool beyondJson(const QByteArray &text)
{
    // Qt drops a byte-order mark at the start of the text and of any string
    // in it; JSON and the clients keep it as a character.
    if (text.contains("\xEF\xBB\xBF"))
        return true;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i) != '\\')
            continue;
        if (i + 1 >= text.size() || !QByteArrayView("\"\\/bfnrtu").contains(text.at(i + 1)))
            return true;
        ++i;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray text(reinterpret_cast<const char *>(data), qsizetype(size));
    const QByteArray changed = withOscAddress(text, reached);

    QJsonParseError error;
    const QJsonDocument served = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !served.isObject()) {
        if (changed != text)
            std::abort();
        return 0;
    }
    if (changed == text && beyondJson(text))
        return 0;
    const QJsonDocument relayed = QJsonDocument::fromJson(changed, &error);
    if (error.error != QJsonParseError::NoError || !relayed.isObject())
        std::abort();
    QJsonObject expected = served.object();
    if (loopback(expected.value(QLatin1String("OSC_IP"))))
        expected.insert(QLatin1String("OSC_IP"), QString::fromLatin1(reached));
    if (relayed.object() != expected)
        std::abort();
    return 0;
}
