// SPDX-License-Identifier: MIT

// libFuzzer target: a service's reply, in pieces of a size the input picks,
// through the reply parser, gzip inflation when the reply asks for it and the
// charset decoding of the body. Whatever the bytes, nothing may crash, and
// the vector check of UTF-8 gives Qt's verdict on them.

#include "proxy/upstream/BodyDecoding.h"
#include "proxy/upstream/GzipDecoder.h"
#include "proxy/upstream/MediaType.h"
#include "proxy/upstream/ReplyParser.h"
#include "proxy/upstream/Utf8Validation.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const qsizetype piece = data[0] % 64 + 1;
    const QByteArrayView bytes(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    if (isWhollyValidUtf8(bytes) != bytes.isValidUtf8())
        std::abort();

    ReplyParser reply;
    std::unique_ptr<GzipDecoder> gzip;
    QByteArray body;
    const auto takeBody = [&] {
        if (!reply.headerDone())
            return true;
        if (!gzip && reply.header("content-encoding") == QByteArray("gzip"))
            gzip = std::make_unique<GzipDecoder>();
        const QByteArray taken = reply.takeBody();
        if (gzip)
            return gzip->feed(taken, body);
        body += taken;
        return true;
    };
    for (qsizetype at = 0; at < bytes.size() && !reply.failed(); at += piece) {
        reply.feed(bytes.sliced(at, std::min(piece, bytes.size() - at)));
        if (!takeBody())
            return 0;
    }
    if (!reply.failed())
        reply.feedEnd();
    if (reply.failed() || !reply.complete() || !takeBody())
        return 0;
    if (gzip && !gzip->finish())
        return 0;
    const std::optional<QByteArray> contentType = reply.header("content-type");
    if (contentType)
        (void)parseMediaType(*contentType);
    (void)decodeBody(body, contentType);
    return 0;
}
