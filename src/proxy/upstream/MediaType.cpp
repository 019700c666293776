// SPDX-License-Identifier: MIT

#include "proxy/upstream/MediaType.h"

namespace {

bool isWhiteSpace(char c)
{
    return c == ' ' || c == '\t';
}

bool isControl(unsigned char c)
{
    return c < 0x20 || c == 0x7f;
}

bool isSeparator(char c)
{
    return QByteArrayView("()<>@,;:\\\"/[]?={} \t").contains(c);
}

// Bytes above 127 count as token characters, as the obsolete header text of
// older HTTP allowed them.
bool isTokenChar(char c)
{
    return !isControl(static_cast<unsigned char>(c)) && !isSeparator(c);
}

bool equalIgnoringCase(QByteArrayView a, QByteArrayView b)
{
    return a.size() == b.size() && a.compare(b, Qt::CaseInsensitive) == 0;
}

class Reader
{
public:
    explicit Reader(QByteArrayView text)
        : m_text(text)
    {
    }

    bool atEnd() const { return m_at >= m_text.size(); }
    char peek() const { return m_text[m_at]; }
    bool skip(char c)
    {
        if (atEnd() || peek() != c)
            return false;
        ++m_at;
        return true;
    }
    void skipWhiteSpace()
    {
        while (!atEnd() && isWhiteSpace(peek()))
            ++m_at;
    }

    std::optional<QByteArray> token()
    {
        const qsizetype start = m_at;
        while (!atEnd() && isTokenChar(peek()))
            ++m_at;
        if (m_at == start)
            return std::nullopt;
        return m_text.sliced(start, m_at - start).toByteArray();
    }

    std::optional<QByteArray> quotedString()
    {
        if (!skip('"'))
            return std::nullopt;
        QByteArray value;
        while (!atEnd()) {
            char c = m_text[m_at++];
            if (c == '"')
                return value;
            if (c == '\\') {
                if (atEnd())
                    return std::nullopt;
                c = m_text[m_at++];
            }
            if (isControl(static_cast<unsigned char>(c)))
                return std::nullopt;
            value += c;
        }
        return std::nullopt; // unclosed quote
    }

private:
    QByteArrayView m_text;
    qsizetype m_at = 0;
};

} // namespace

std::optional<QByteArray> MediaType::parameter(QByteArrayView name) const
{
    for (const auto &[key, value] : parameters) {
        if (equalIgnoringCase(key, name))
            return value;
    }
    return std::nullopt;
}

bool MediaType::isJson() const
{
    if (equalIgnoringCase(type, "application") && equalIgnoringCase(subtype, "json"))
        return true;
    const QByteArrayView suffix("+json");
    return subtype.size() > suffix.size() &&
           equalIgnoringCase(QByteArrayView(subtype).last(suffix.size()), suffix);
}

std::optional<MediaType> parseMediaType(QByteArrayView text)
{
    Reader reader(text);
    MediaType result;

    reader.skipWhiteSpace();
    auto type = reader.token();
    if (!type || !reader.skip('/'))
        return std::nullopt;
    auto subtype = reader.token();
    if (!subtype)
        return std::nullopt;
    result.type = *type;
    result.subtype = *subtype;

    for (;;) {
        reader.skipWhiteSpace();
        if (reader.atEnd())
            return result;
        if (!reader.skip(';'))
            return std::nullopt;
        reader.skipWhiteSpace();
        auto name = reader.token();
        if (!name || !reader.skip('='))
            return std::nullopt;
        auto value =
            !reader.atEnd() && reader.peek() == '"' ? reader.quotedString() : reader.token();
        if (!value)
            return std::nullopt;
        result.parameters.append({*name, *value});
    }
}
