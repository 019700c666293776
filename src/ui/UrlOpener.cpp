// SPDX-License-Identifier: MIT

#include "UrlOpener.h"

#include "common/Failure.h"

namespace {
std::unique_ptr<UrlOpener> &registered()
{
    static std::unique_ptr<UrlOpener> opener;
    return opener;
}
} // namespace

void UrlOpener::registerInstance(std::unique_ptr<UrlOpener> opener)
{
    if (!opener)
        throw Failure(QStringLiteral("no implementation was given"));
    // The page keeps the pointer it was given; replacing it would leave that
    // pointer dangling.
    if (registered())
        throw Failure(QStringLiteral("one is registered already"));
    registered() = std::move(opener);
}

UrlOpener *UrlOpener::instance()
{
    return registered().get();
}
