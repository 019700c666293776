// SPDX-License-Identifier: MIT

#include "proxy/HostInfoOscAddress.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QList>
#include <QStringDecoder>

#include <optional>
#include <utility>

namespace {

// Reads the members of a JSON object whose text is known to be well formed.
// Every step still checks its bounds: it gives up (nullopt) rather than read
// past the end, whatever the text.
class ObjectMembers
{
public:
    explicit ObjectMembers(const QByteArray &text)
        : m_text(text)
    {
    }

    // The spans [begin, end) of the string values of every first-level
    // member named name (ASCII); nullopt when the text is not read as an
    // object.
    std::optional<QList<std::pair<qsizetype, qsizetype>>> stringValuesOf(QLatin1StringView name)
    {
        QList<std::pair<qsizetype, qsizetype>> spans;
        skipSpace();
        if (!take('{'))
            return std::nullopt;
        skipSpace();
        if (take('}'))
            return spans;
        for (;;) {
            skipSpace();
            const std::optional<bool> named = keyIs(name);
            skipSpace();
            if (!named || !take(':'))
                return std::nullopt;
            skipSpace();
            const qsizetype begin = m_at;
            if (*named && peek() == '"') {
                if (!skipString())
                    return std::nullopt;
                spans.append({begin, m_at});
            } else if (!skipValue()) {
                return std::nullopt;
            }
            skipSpace();
            if (take('}'))
                return spans;
            if (!take(','))
                return std::nullopt;
        }
    }

    // The decoded text of the string at [begin, end), quotes included.
    std::optional<QString> stringAt(qsizetype begin)
    {
        m_at = begin;
        return readString();
    }

private:
    char peek() const { return m_at < m_text.size() ? m_text.at(m_at) : '\0'; }

    bool take(char c)
    {
        if (peek() != c || m_at >= m_text.size())
            return false;
        ++m_at;
        return true;
    }

    void skipSpace()
    {
        while (m_at < m_text.size()) {
            const char c = m_text.at(m_at);
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
                return;
            ++m_at;
        }
    }

    std::optional<char16_t> readHex4()
    {
        if (m_at + 4 > m_text.size())
            return std::nullopt;
        bool ok = false;
        const uint value = m_text.mid(m_at, 4).toUInt(&ok, 16);
        if (!ok)
            return std::nullopt;
        m_at += 4;
        return char16_t(value);
    }

    // Whether the string token from here, a member's key, is name; nullopt
    // where readString would fail. Only a key with escapes is decoded: the
    // UTF-8 of any other is name's exactly when its bytes are.
    std::optional<bool> keyIs(QLatin1StringView name)
    {
        const qsizetype begin = m_at;
        bool escaped = false;
        if (!skipString(&escaped))
            return std::nullopt;
        if (!escaped)
            return QLatin1StringView(m_text.constData() + begin + 1, m_at - begin - 2) == name;
        const qsizetype end = m_at;
        m_at = begin;
        const std::optional<QString> key = readString();
        m_at = end;
        return key && *key == name;
    }

    // A string token from its opening quote, passed over undecoded; false
    // exactly where readString would fail. escaped: whether it holds any.
    bool skipString(bool *escaped = nullptr)
    {
        if (!take('"'))
            return false;
        while (m_at < m_text.size()) {
            const char c = m_text.at(m_at);
            ++m_at;
            if (c == '"')
                return true;
            if (c != '\\')
                continue;
            if (escaped)
                *escaped = true;
            const char kind = peek();
            ++m_at;
            switch (kind) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                break;
            case 'u':
                if (!readHex4())
                    return false;
                break;
            default:
                return false;
            }
        }
        return false;
    }

    // A string token from its opening quote, decoded.
    std::optional<QString> readString()
    {
        if (!take('"'))
            return std::nullopt;
        QString decoded;
        qsizetype runStart = m_at;
        const auto endRun = [&] {
            // QString::fromUtf8 drops a leading byte-order mark; in a JSON
            // string it is a character, as every client reads it.
            QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless |
                                                          QStringDecoder::Flag::ConvertInitialBom);
            decoded += utf8(QByteArrayView(m_text.constData() + runStart, m_at - runStart));
        };
        while (m_at < m_text.size()) {
            const char c = m_text.at(m_at);
            if (c == '"') {
                endRun();
                ++m_at;
                return decoded;
            }
            if (c != '\\') {
                ++m_at;
                continue;
            }
            endRun();
            ++m_at;
            const char escaped = peek();
            ++m_at;
            switch (escaped) {
            case '"':
                decoded += u'"';
                break;
            case '\\':
                decoded += u'\\';
                break;
            case '/':
                decoded += u'/';
                break;
            case 'b':
                decoded += u'\b';
                break;
            case 'f':
                decoded += u'\f';
                break;
            case 'n':
                decoded += u'\n';
                break;
            case 'r':
                decoded += u'\r';
                break;
            case 't':
                decoded += u'\t';
                break;
            case 'u': {
                const std::optional<char16_t> unit = readHex4();
                if (!unit)
                    return std::nullopt;
                decoded += QChar(*unit);
                break;
            }
            default:
                return std::nullopt;
            }
            runStart = m_at;
        }
        return std::nullopt;
    }

    // Any value: a string, or a nested object or array (its strings skipped
    // whole, so that brackets inside them do not count), or a number or a
    // literal up to the next delimiter.
    bool skipValue()
    {
        if (peek() == '"')
            return skipString();
        int depth = 0;
        while (m_at < m_text.size()) {
            const char c = m_text.at(m_at);
            if (c == '"') {
                if (!skipString())
                    return false;
                continue;
            }
            if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (depth == 0)
                    return true;
                --depth;
            } else if (c == ',' && depth == 0) {
                return true;
            }
            ++m_at;
        }
        return false;
    }

    const QByteArray &m_text;
    qsizetype m_at = 0;
};

bool namesLoopback(const QString &text)
{
    QHostAddress address;
    if (!address.setAddress(text))
        return false;
    bool mapped = false;
    const quint32 ipv4 = address.toIPv4Address(&mapped);
    if (mapped && address.protocol() == QAbstractSocket::IPv6Protocol)
        return QHostAddress(ipv4).isLoopback();
    return address.isLoopback();
}

} // namespace

bool asksHostInfo(const QString &query)
{
    // Most requests carry no query at all; they pay no search.
    return !query.isEmpty() && query.contains(QLatin1String("HOST_INFO"));
}

QByteArray withOscAddress(const QByteArray &hostInfo, const QByteArray &address)
{
    // Only a text that is well formed, by the parser the clients' ones agree
    // with, is read further; the reader below relies on it.
    QJsonParseError error;
    if (!QJsonDocument::fromJson(hostInfo, &error).isObject() ||
        error.error != QJsonParseError::NoError)
        return hostInfo;
    ObjectMembers members(hostInfo);
    const std::optional<QList<std::pair<qsizetype, qsizetype>>> spans =
        members.stringValuesOf(QLatin1StringView("OSC_IP"));
    if (!spans)
        return hostInfo;
    QByteArray changed = hostInfo;
    // From the last, so that the earlier spans stay where they were.
    for (auto span = spans->crbegin(); span != spans->crend(); ++span) {
        const std::optional<QString> value = members.stringAt(span->first);
        if (value && namesLoopback(*value))
            changed.replace(span->first, span->second - span->first, '"' + address + '"');
    }
    return changed;
}
