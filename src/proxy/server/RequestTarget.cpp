// SPDX-License-Identifier: MIT

#include "proxy/server/RequestTarget.h"

#include <QByteArray>
#include <QList>

namespace {

bool isUnreserved(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

bool isSubDelimiter(char c)
{
    return QByteArrayView("!$&'()*+,;=").contains(c);
}

bool isPathCharacter(char c)
{
    return isUnreserved(c) || isSubDelimiter(c) || c == ':' || c == '@' || c == '/';
}

bool isQueryCharacter(char c)
{
    return isPathCharacter(c) || c == '?';
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

void appendEscaped(QByteArray &out, unsigned char byte)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    out += '%';
    out += digits[byte >> 4];
    out += digits[byte & 0xF];
}

// Decodes the escapes of unreserved characters, writes the other escapes
// with upper-case digits and escapes every byte that may not stand literally.
std::optional<QByteArray> normaliseEscapes(QByteArrayView part, bool (*literal)(char))
{
    QByteArray out;
    out.reserve(part.size());
    for (qsizetype i = 0; i < part.size(); ++i) {
        const char c = part[i];
        if (c != '%') {
            if (literal(c))
                out += c;
            else
                appendEscaped(out, static_cast<unsigned char>(c));
            continue;
        }
        const int high = i + 1 < part.size() ? hexValue(part[i + 1]) : -1;
        const int low = i + 2 < part.size() ? hexValue(part[i + 2]) : -1;
        if (high < 0 || low < 0)
            return std::nullopt;
        const char decoded = char(high * 16 + low);
        if (isUnreserved(decoded))
            out += decoded;
        else
            appendEscaped(out, static_cast<unsigned char>(decoded));
        i += 2;
    }
    return out;
}

// RFC 3986 section 5.2.4 for a path that starts with "/". A path that ends
// in "." or ".." keeps its trailing "/", and empty segments stay.
QByteArray removeDotSegments(const QByteArray &path)
{
    QList<QByteArray> segments = path.split('/');
    segments.removeFirst();
    QList<QByteArray> kept;
    bool trailingSlash = false;
    for (const QByteArray &segment : std::as_const(segments)) {
        trailingSlash = segment == "." || segment == "..";
        if (segment == "..") {
            if (!kept.isEmpty())
                kept.removeLast();
        } else if (segment != ".") {
            kept.append(segment);
        }
    }
    QByteArray out;
    for (const QByteArray &segment : std::as_const(kept))
        out += '/' + segment;
    if (out.isEmpty() || trailingSlash)
        out += '/';
    return out;
}

// Whether the part holds only bytes that stand as they are: no escape to
// normalise, nothing to escape.
bool isPlain(QByteArrayView part, bool (*literal)(char))
{
    for (const char c : part) {
        if (!literal(c))
            return false;
    }
    return true;
}

// Whether a segment of the path is "." or "..".
bool hasDotSegment(QByteArrayView path)
{
    for (qsizetype at = path.indexOf("/."); at >= 0; at = path.indexOf("/.", at + 1)) {
        const QByteArrayView rest = path.sliced(at + 2);
        if (rest.isEmpty() || rest.startsWith('/') || rest == "." || rest.startsWith("./"))
            return true;
    }
    return false;
}

} // namespace

std::optional<RequestTarget> RequestTarget::parse(QByteArrayView target)
{
    if (!target.startsWith('/'))
        return std::nullopt;
    const qsizetype fragment = target.indexOf('#');
    const QByteArrayView beforeFragment = fragment < 0 ? target : target.first(fragment);
    const qsizetype question = beforeFragment.indexOf('?');
    const QByteArrayView rawPath = question < 0 ? beforeFragment : beforeFragment.first(question);
    const QByteArrayView rawQuery =
        question < 0 ? QByteArrayView() : beforeFragment.sliced(question + 1);

    // The usual target is normal already, and stays as it came.
    if (isPlain(rawPath, isPathCharacter) && !hasDotSegment(rawPath) &&
        isPlain(rawQuery, isQueryCharacter))
        return RequestTarget{QString::fromLatin1(rawPath), QString::fromLatin1(rawQuery)};

    // Escapes are decoded first, so "%2E%2E" is a ".." segment like any other.
    const std::optional<QByteArray> path = normaliseEscapes(rawPath, isPathCharacter);
    const std::optional<QByteArray> query = normaliseEscapes(rawQuery, isQueryCharacter);
    if (!path || !query)
        return std::nullopt;
    return RequestTarget{QString::fromLatin1(removeDotSegments(*path)),
                         QString::fromLatin1(*query)};
}
