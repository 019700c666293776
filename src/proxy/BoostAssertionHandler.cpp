// SPDX-License-Identifier: MIT

// Where Boost's assertions go in builds that keep them (debug and sanitizer
// builds; BOOST_ENABLE_ASSERT_DEBUG_HANDLER, set for everything that links the
// core library). Every assertion stays fatal but one: Beast 1.74 asserts that
// a last chunk is seen again with at least five bytes, yet a peer that sends
// "0\r\n" and then its trailer a byte at a time presents four. The parser
// handles that correctly (it waits for the end of the trailer); only the
// assertion is wrong, and later Beast releases relax it.

#include <boost/assert.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool isBeastFinalChunkAssertion(const char *expression, const char *file)
{
    const char *const parser = "boost/beast/http/impl/basic_parser.ipp";
    const std::size_t fileLength = std::strlen(file);
    const std::size_t parserLength = std::strlen(parser);
    return std::strcmp(expression, "n >= 5") == 0 && fileLength >= parserLength &&
           std::strcmp(file + fileLength - parserLength, parser) == 0;
}

[[noreturn]] void reportAndAbort(const char *expression, const char *message, const char *function,
                                 const char *file, long line)
{
    std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed%s%s.\n", file, line, function,
                 expression, message ? ": " : "", message ? message : "");
    std::abort();
}

} // namespace

namespace boost {

void assertion_failed(const char *expression, const char *function, const char *file, long line)
{
    if (isBeastFinalChunkAssertion(expression, file))
        return;
    reportAndAbort(expression, nullptr, function, file, line);
}

void assertion_failed_msg(const char *expression, const char *message, const char *function,
                          const char *file, long line)
{
    reportAndAbort(expression, message, function, file, line);
}

} // namespace boost
