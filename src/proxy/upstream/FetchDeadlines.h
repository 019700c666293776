// SPDX-License-Identifier: MIT

#pragma once

#include <QBasicTimer>
#include <QObject>

#include <chrono>

// The time limits of the fetches under way, kept on one timer: a fetch costs
// no timer of its own, and while no fetch is under way nothing is armed. Most
// fetches share one time limit and end long before it, so limits are kept in
// the order they fall due and a fetch comes and goes at no cost beyond a few
// pointers.
class FetchDeadlines : public QObject
{
public:
    // Someone with a time limit, listed while it runs.
    class Entry
    {
    public:
        Entry() = default;
        Entry(const Entry &) = delete;
        Entry &operator=(const Entry &) = delete;

        bool listed() const { return m_listed; }

    protected:
        // Taken off the list when it goes.
        ~Entry();
        // The limit has passed; the entry is no longer listed.
        virtual void onDeadline() = 0;

    private:
        friend class FetchDeadlines;
        Entry *m_previous = nullptr;
        Entry *m_next = nullptr;
        qint64 m_due = 0; // steady milliseconds
        bool m_listed = false;
    };

    // The program's one list, made on first use and owned by the application.
    static FetchDeadlines &instance();

    // Lists entry, which is not listed yet, to hear of its limit once within
    // has passed.
    void add(Entry &entry, std::chrono::milliseconds within);
    // Takes entry off the list, if it is on it.
    void remove(Entry &entry);

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    explicit FetchDeadlines(QObject *parent);
    ~FetchDeadlines() override;

    void unlink(Entry &entry);
    void arm(qint64 now);

    Entry *m_first = nullptr; // the one due first
    Entry *m_last = nullptr;
    QBasicTimer m_timer;
    qint64 m_timerDue = 0; // when the armed timer fires
};
