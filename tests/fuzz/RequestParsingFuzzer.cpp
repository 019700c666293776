// SPDX-License-Identifier: MIT

// libFuzzer target: bytes from a client, in pieces of a size the input picks,
// through the request parser and the target normalisation, as a connection
// reads them. Whatever the bytes, nothing may crash, and a target that is
// relayed must be normalised and hold only what a URI may hold.

#include "proxy/server/RequestParser.h"
#include "proxy/server/RequestTarget.h"

#include <QByteArray>
#include <QList>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

bool isHex(QChar c)
{
    return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F');
}

bool onlyUriCharacters(const QString &text, QStringView literal)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == u'%') {
            if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2]))
                return false;
            i += 2;
            continue;
        }
        const bool plain = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
                           (c >= u'0' && c <= u'9') || literal.contains(c);
        if (!plain)
            return false;
    }
    return true;
}

void checkTarget(const QByteArray &raw)
{
    const std::optional<RequestTarget> target = RequestTarget::parse(raw);
    if (!target)
        return;
    if (!target->path.startsWith(u'/') || !onlyUriCharacters(target->path, u"-._~!$&'()*+,;=:@/") ||
        !onlyUriCharacters(target->query, u"-._~!$&'()*+,;=:@/?"))
        std::abort();
    for (const QStringView segment : QStringView(target->path).split(u'/')) {
        if (segment == u"." || segment == u"..")
            std::abort();
    }
    // Normalising a normalised target changes nothing.
    const QByteArray again = (target->path + u'?' + target->query).toLatin1();
    const std::optional<RequestTarget> reparsed = RequestTarget::parse(again);
    if (!reparsed || reparsed->path != target->path || reparsed->query != target->query)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t piece = data[0] % 64 + 1;
    const QByteArray bytes(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));

    auto parser = std::make_unique<RequestParser>(1024);
    QByteArray input;
    for (qsizetype at = 0; at < bytes.size();) {
        input += bytes.mid(at, qsizetype(piece));
        at += qsizetype(piece);
        for (;;) {
            const RequestParser::Status status = parser->feed(input);
            if (status == RequestParser::Status::NeedMore)
                break;
            if (status != RequestParser::Status::Complete)
                return 0;
            checkTarget(parser->target());
            // A pipelined request follows in what is left.
            parser = std::make_unique<RequestParser>(1024);
        }
    }
    return 0;
}
