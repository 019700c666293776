// SPDX-License-Identifier: MIT

#include "proxy/upstream/ReplyParser.h"

#include "proxy/BeastParser.h"

#include <QList>

#include <cstring>
#include <limits>
#include <memory>

namespace http = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

namespace {

QByteArray bytesOf(string_view text)
{
    return QByteArray(text.data(), qsizetype(text.size()));
}

// Beast refuses a status code of fewer than three digits and a negative
// content length before we get to see them; these read the number back from
// the head so that the failure can say what was wrong.
std::optional<qint64> shortStatusCode(QByteArrayView head)
{
    const qsizetype lineEnd = head.indexOf('\n');
    QByteArrayView line = lineEnd < 0 ? head : head.first(lineEnd);
    if (!line.startsWith("HTTP/"))
        return std::nullopt;
    const qsizetype space = line.indexOf(' ');
    if (space < 0)
        return std::nullopt;
    line = line.sliced(space + 1);
    qsizetype end = 0;
    while (end < line.size() && line[end] != ' ' && line[end] != '\r')
        ++end;
    if (end == line.size())
        return std::nullopt;
    bool ok = false;
    const qint64 code = line.first(end).toLongLong(&ok);
    if (!ok || code >= 100)
        return std::nullopt;
    return code;
}

std::optional<qint64> negativeContentLength(QByteArrayView head)
{
    const QList<QByteArray> lines = head.toByteArray().split('\n');
    for (const QByteArray &line : lines) {
        const QByteArray name = "content-length:";
        if (!line.toLower().startsWith(name))
            continue;
        bool ok = false;
        const qint64 length = line.mid(name.size()).trimmed().toLongLong(&ok);
        if (ok && length < 0)
            return length;
    }
    return std::nullopt;
}

} // namespace

class ReplyParser::Reader : public http::basic_parser<false>
{
public:
    explicit Reader(ReplyParser &owner)
        : m_owner(owner)
    {
        eager(true);
        // Bodies are held whole, whatever their size. Boost 1.74 compares the
        // length against boost::none as if none were the smallest limit, so
        // "no limit" is spelled as the largest one.
        body_limit(std::numeric_limits<std::uint64_t>::max());
        header_limit(256 * 1024);
    }

    int status = 0;
    QByteArray body;
    QString refusal; // why a callback stopped the parse
    bool paused = false;

private:
    std::size_t takePiece(string_view piece, error_code &ec)
    {
        BodySink *const sink = m_owner.m_sink;
        if (!sink) {
            body += bytesOf(piece);
            return piece.size();
        }
        const qsizetype used =
            sink->takeBodyPiece(QByteArrayView(piece.data(), qsizetype(piece.size())));
        if (used < qsizetype(piece.size())) {
            // Not an error: the parse stops here and goes on where it stopped.
            paused = true;
            ec = http::error::need_buffer;
        }
        return std::size_t(used);
    }

    ReplyParser &m_owner;

    void on_request_impl(http::verb, string_view, string_view, int, error_code &) override {}

    void on_response_impl(int code, string_view, int, error_code &ec) override
    {
        status = code;
        if (code < 100) {
            refusal = QStringLiteral("Invalid status code %1.").arg(code);
            ec = http::error::bad_status;
        }
    }

    void on_field_impl(http::field, string_view name, string_view value, error_code &) override
    {
        // Trailer fields come after the body; they must not change how it is read.
        if (is_header_done())
            return;
        m_owner.addField(QByteArrayView(name.data(), qsizetype(name.size())),
                         QByteArrayView(value.data(), qsizetype(value.size())));
    }

    void on_header_impl(error_code &) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t> &, error_code &) override {}

    std::size_t on_body_impl(string_view piece, error_code &ec) override
    {
        return takePiece(piece, ec);
    }

    void on_chunk_header_impl(std::uint64_t, string_view, error_code &) override {}

    std::size_t on_chunk_body_impl(std::uint64_t, string_view piece, error_code &ec) override
    {
        return takePiece(piece, ec);
    }

    void on_finish_impl(error_code &) override {}
};

ReplyParser::ReplyParser()
{
    static_assert(sizeof(Reader) <= readerRoom && alignof(Reader) <= alignof(std::max_align_t));
    startReply();
}

ReplyParser::~ReplyParser()
{
    std::destroy_at(m_reader);
}

void ReplyParser::reset()
{
    if (!m_fed)
        return; // as it was made
    m_fed = false;
    startReply();
    m_pending.clear();
    m_paused = false;
    m_error.clear();
    m_complete = false;
    m_overran = false;
}

void ReplyParser::startReply()
{
    if (m_reader)
        std::destroy_at(m_reader);
    m_reader = std::construct_at(reinterpret_cast<Reader *>(m_readerRoom), *this);
    m_fieldBytes.clear();
    m_fields.clear();
}

void ReplyParser::addField(QByteArrayView name, QByteArrayView value)
{
    const qsizetype at = m_fieldBytes.size();
    m_fieldBytes.resize(at + name.size() + value.size());
    char *out = m_fieldBytes.data() + at;
    // A field name is a token: ASCII, so lower case is a byte's own business.
    for (const char c : name)
        *out++ = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    if (!value.isEmpty())
        std::memcpy(out, value.data(), size_t(value.size()));
    m_fields.push_back(Field{at, name.size(), value.size()});
}

bool ReplyParser::headerDone() const
{
    return m_reader->is_header_done();
}

int ReplyParser::status() const
{
    return m_reader->status;
}

QMap<QByteArray, QByteArray> ReplyParser::headers() const
{
    QMap<QByteArray, QByteArray> all;
    for (const Field &field : m_fields) {
        const QByteArray name(m_fieldBytes.constData() + field.at, field.nameSize);
        if (!all.contains(name))
            all.insert(name, *header(name));
    }
    return all;
}

std::optional<QByteArray> ReplyParser::header(QByteArrayView lowerCaseName) const
{
    std::optional<QByteArray> joined;
    for (const Field &field : m_fields) {
        const char *name = m_fieldBytes.constData() + field.at;
        if (QByteArrayView(name, field.nameSize) != lowerCaseName)
            continue;
        const QByteArrayView value(name + field.nameSize, field.valueSize);
        if (joined) {
            joined->append(',');
            joined->append(value);
        } else {
            joined.emplace(value.toByteArray());
        }
    }
    return joined;
}

bool ReplyParser::keepAlive() const
{
    return m_reader->is_header_done() && m_reader->keep_alive();
}

std::optional<quint64> ReplyParser::contentLength() const
{
    if (!m_reader->is_header_done())
        return std::nullopt;
    const boost::optional<std::uint64_t> length = m_reader->content_length();
    if (!length)
        return std::nullopt;
    return quint64(*length);
}

QByteArray ReplyParser::takeBody()
{
    return std::exchange(m_reader->body, QByteArray());
}

void ReplyParser::fail(const QString &error)
{
    if (m_error.isEmpty())
        m_error = error;
}

void ReplyParser::feed(QByteArrayView bytes)
{
    m_fed = true;
    if (m_complete && !bytes.isEmpty())
        m_overran = true;
    if (failed() || m_complete || bytes.isEmpty())
        return;
    if (m_pending.isEmpty() && !m_paused) {
        // The usual case: parsed where the bytes are, only a rest is kept.
        parse(bytes);
        return;
    }
    m_pending.append(bytes);
    if (!m_paused)
        resume();
}

void ReplyParser::resume()
{
    m_paused = false;
    if (m_pending.isEmpty())
        return;
    const QByteArray pending = std::exchange(m_pending, QByteArray());
    parse(pending);
}

void ReplyParser::parse(QByteArrayView bytes)
{
    while (!bytes.isEmpty() && !failed() && !m_complete) {
        error_code ec;
        m_reader->paused = false;
        const std::size_t used =
            m_reader->put(boost::asio::const_buffer(bytes.data(), size_t(bytes.size())), ec);
        if (m_reader->paused) {
            m_paused = true;
            bytes = bytes.sliced(qsizetype(used));
            break;
        }
        if (ec && ec != http::error::need_more) {
            const QByteArrayView head = bytes;
            if (!m_reader->refusal.isEmpty())
                fail(m_reader->refusal);
            else if (const auto code = shortStatusCode(head); ec == http::error::bad_status && code)
                fail(QStringLiteral("Invalid status code %1.").arg(*code));
            else if (const auto length = negativeContentLength(head);
                     ec == http::error::bad_content_length && length)
                fail(QStringLiteral("Invalid content length %1.").arg(*length));
            else
                fail(QStringLiteral("Invalid HTTP reply: %1")
                         .arg(QString::fromStdString(ec.message())));
            return;
        }
        bytes = bytes.sliced(qsizetype(used));
        if (m_reader->is_done()) {
            const int status = m_reader->status;
            if (status == 101) {
                fail(QStringLiteral("Invalid HTTP reply: a switch of protocols nobody asked for"));
                return;
            }
            if (status >= 200) {
                m_complete = true;
                m_overran = !bytes.isEmpty();
                return;
            }
            startReply(); // an interim reply; the final one follows
        } else if (ec == http::error::need_more || used == 0) {
            break;
        }
    }
    if (!bytes.isEmpty() && !failed() && !m_complete)
        m_pending.append(bytes);
}

void ReplyParser::feedEnd()
{
    m_fed = true;
    if (failed() || m_complete)
        return;
    if (!m_reader->got_some() || !m_reader->is_header_done()) {
        fail(QStringLiteral("Connection closed before the reply was complete"));
        return;
    }
    error_code ec;
    m_reader->put_eof(ec);
    if (ec)
        fail(QStringLiteral("Connection closed before the reply was complete"));
    else
        m_complete = m_reader->is_done();
}
