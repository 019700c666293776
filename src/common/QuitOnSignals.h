// SPDX-License-Identifier: MIT

#pragma once

class QCoreApplication;

// SIGINT and SIGTERM end the event loop of app, so that the program returns
// from exec() and exits cleanly. The handler only writes a byte to a socket
// that the loop watches.
void quitOnSignals(QCoreApplication &app);
