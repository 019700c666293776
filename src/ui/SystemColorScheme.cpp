// SPDX-License-Identifier: MIT

#include "SystemColorScheme.h"

#include "SystemColorSchemeSource.h"

SystemColorScheme::SystemColorScheme(QObject *parent)
    : SystemColorScheme(SystemColorSchemeSource::create(), parent)
{
}

SystemColorScheme::SystemColorScheme(std::unique_ptr<SystemColorSchemeSource> source,
                                     QObject *parent)
    : QObject(parent)
    , m_source(std::move(source))
{
    connect(m_source.get(), &SystemColorSchemeSource::changed, this, &SystemColorScheme::changed);
}

SystemColorScheme::~SystemColorScheme() = default;

QFuture<ColorScheme> SystemColorScheme::read()
{
    return m_source->read();
}
