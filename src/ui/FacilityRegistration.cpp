// SPDX-License-Identifier: MIT

#include "FacilityRegistration.h"

#include "common/Console.h"
#include "common/Failure.h"

#include <exception>

void registerFacility(const QString &facility, const std::function<void()> &registration)
{
    QString error;
    try {
        registration();
        return;
    } catch (const Failure &failure) {
        error = failure.message();
    } catch (const std::exception &e) {
        error = QString::fromUtf8(e.what());
    } catch (...) {
        error = QStringLiteral("unknown error");
    }
    Console::unawaitedFailure(QStringLiteral("Could not register the ") + facility +
                              QStringLiteral(": ") + error);
}
