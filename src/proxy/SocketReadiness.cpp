// SPDX-License-Identifier: MIT

#include "proxy/SocketReadiness.h"

#include "proxy/SocketReadinessEngine.h"

#include <QCoreApplication>

namespace {
SocketReadiness *current = nullptr;
} // namespace

SocketReadiness &SocketReadiness::instance()
{
    // Made anew should a connection outlive the application's set.
    if (!current)
        current = new SocketReadiness(QCoreApplication::instance());
    return *current;
}

SocketReadiness::SocketReadiness(QObject *parent)
    : QObject(parent)
    , m_engine(SocketReadinessEngine::create(
          this, [this](Id id, std::uint32_t events) { deliver(id, events); }))
{
    m_resumeTimer.setSingleShot(true);
    m_resumeTimer.setInterval(0);
    connect(&m_resumeTimer, &QTimer::timeout, this, &SocketReadiness::resumeWaiting);
}

SocketReadiness::~SocketReadiness()
{
    if (current == this)
        current = nullptr;
}

SocketReadiness::Id SocketReadiness::watch(int descriptor, ReadinessWatcher *watcher)
{
    const Id id = m_nextId++;
    if (!m_engine->watch(descriptor, id))
        return 0;
    m_watchers.emplace(id, watcher);
    return id;
}

void SocketReadiness::forget(Id id)
{
    // Events of it already fetched find no watcher.
    if (m_watchers.erase(id))
        m_engine->forget(id);
}

void SocketReadiness::resumeSoon(Id id)
{
    m_resuming.push_back(id);
    if (!m_resumeTimer.isActive())
        m_resumeTimer.start();
}

void SocketReadiness::deliver(Id id, std::uint32_t events)
{
    // Looked up each time: an earlier event of the same batch may have ended
    // this watcher.
    const auto found = m_watchers.find(id);
    if (found != m_watchers.end())
        found->second->onReadiness(events);
}

void SocketReadiness::resumeWaiting()
{
    std::vector<Id> resuming;
    resuming.swap(m_resuming);
    for (const Id id : resuming)
        deliver(id, Ready::In);
}
