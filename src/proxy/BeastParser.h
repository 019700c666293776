// SPDX-License-Identifier: MIT

#pragma once

// Boost.Beast's HTTP parser, for the request and the reply parsers.
//
// Boost lives in /usr/include, a system directory, so its warnings are not
// ours; yet GCC still reports one from Beast's inlined parser code (a
// boost::optional in basic_parser.hpp "may be used uninitialized") in
// optimised sanitizer builds, which -Werror would turn into a failed build.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
