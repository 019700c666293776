// SPDX-License-Identifier: MIT

#include "proxy/server/RequestParser.h"

#include "proxy/BeastParser.h"

#include <algorithm>
#include <limits>
#include <memory>

namespace http = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

class RequestParser::Parser : public http::basic_parser<true>
{
public:
    QByteArray target;
    bool head = false;
    int version = 11;
    bool expectsContinue = false;

private:
    void on_request_impl(http::verb method, string_view, string_view requestTarget,
                         int requestVersion, error_code &) override
    {
        head = method == http::verb::head;
        target = QByteArray(requestTarget.data(), qsizetype(requestTarget.size()));
        version = requestVersion;
    }

    void on_response_impl(int, string_view, int, error_code &) override {}

    void on_field_impl(http::field name, string_view, string_view value, error_code &) override
    {
        if (name == http::field::host)
            ++m_hostFields;
        else if (name == http::field::transfer_encoding)
            m_transferEncoding = true;
        else if (name == http::field::expect)
            expectsContinue = boost::beast::iequals(value, "100-continue");
    }

    void on_header_impl(error_code &ec) override
    {
        // An HTTP/1.1 request names exactly one host; a transfer coding that
        // does not end in chunked leaves the body's end unknown (RFC 7230 3.3.3),
        // and guessing it would let one request hide another.
        if ((version >= 11 && m_hostFields != 1) || m_hostFields > 1 ||
            (m_transferEncoding && !chunked()))
            ec = http::error::bad_value;
    }

    void on_body_init_impl(const boost::optional<std::uint64_t> &, error_code &) override {}
    std::size_t on_body_impl(string_view body, error_code &) override { return body.size(); }
    void on_chunk_header_impl(std::uint64_t, string_view, error_code &) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code &) override
    {
        return body.size();
    }
    void on_finish_impl(error_code &) override {}

    int m_hostFields = 0;
    bool m_transferEncoding = false;
};

RequestParser::RequestParser(qsizetype maxHeadBytes)
    : m_maxHeadBytes(maxHeadBytes)
{
    reset();
}

RequestParser::~RequestParser() = default;

void RequestParser::reset()
{
    // Made anew in the room of the last one: a keep-alive connection's
    // requests cost no allocation each for it.
    if (m_parser) {
        std::destroy_at(m_parser.get());
        std::construct_at(m_parser.get());
    } else {
        m_parser = std::make_unique<Parser>();
    }
    m_headBytes = 0;
    m_parser->header_limit(std::uint32_t(m_maxHeadBytes));
    // No limit on the body, which is dropped as it streams. Beast 1.74 takes
    // boost::none for that but then refuses every content-length, so the
    // largest length stands in for it.
    m_parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    m_parser->eager(true);
}

RequestParser::Status RequestParser::feed(QByteArray &input)
{
    while (!m_parser->is_done()) {
        if (input.isEmpty())
            return Status::NeedMore;
        // Beast applies its header limit to the request line and to the fields
        // each on its own when they arrive together; handing it no more than
        // the head may still take makes the limit hold for the whole head,
        // however its bytes arrive.
        const bool inHead = !m_parser->is_header_done();
        std::size_t offered = std::size_t(input.size());
        if (inHead)
            offered = std::min(offered, std::size_t(m_maxHeadBytes - m_headBytes));
        error_code ec;
        const std::size_t used =
            m_parser->put(boost::asio::const_buffer(input.constData(), offered), ec);
        input.remove(0, qsizetype(used));
        if (inHead)
            m_headBytes += qsizetype(used);
        if (ec == http::error::header_limit)
            return Status::HeadTooLarge;
        if (ec == http::error::need_more || (!ec && used == 0)) {
            if (!m_parser->is_header_done()) {
                if (m_headBytes + input.size() >= m_maxHeadBytes)
                    return Status::HeadTooLarge;
                return Status::NeedMore;
            }
            // Body bytes are used as they come; what waits after the head is
            // at most a chunk header or a trailer, which may not grow unbounded.
            if (input.size() > m_maxHeadBytes)
                return Status::Malformed;
            return Status::NeedMore;
        }
        if (ec)
            return Status::Malformed;
    }
    return Status::Complete;
}

bool RequestParser::headComplete() const
{
    return m_parser->is_header_done();
}

const QByteArray &RequestParser::target() const
{
    return m_parser->target;
}

bool RequestParser::isHead() const
{
    return m_parser->head;
}

bool RequestParser::isHttp10() const
{
    return m_parser->version == 10;
}

bool RequestParser::keepAlive() const
{
    return m_parser->keep_alive();
}

bool RequestParser::expectsContinue() const
{
    return m_parser->expectsContinue && !m_parser->is_done();
}
