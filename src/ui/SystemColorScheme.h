// SPDX-License-Identifier: MIT

#pragma once

#include <QFuture>
#include <QObject>

#include <memory>

enum class ColorScheme { Light, Dark };

class SystemColorSchemeSource;

// The system's light/dark setting, read and followed by the platform's
// source (SystemColorSchemeSource.h).
class SystemColorScheme : public QObject
{
    Q_OBJECT
public:
    // The platform's own source.
    explicit SystemColorScheme(QObject *parent = nullptr);
    // A source of the caller's making (a test's portal on a bus of its own).
    explicit SystemColorScheme(std::unique_ptr<SystemColorSchemeSource> source,
                               QObject *parent = nullptr);
    ~SystemColorScheme() override;

    // The setting as it is now; completes on the event loop and never fails.
    QFuture<ColorScheme> read();

signals:
    void changed(ColorScheme scheme);

private:
    std::unique_ptr<SystemColorSchemeSource> m_source;
};
