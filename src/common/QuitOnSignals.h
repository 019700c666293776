// SPDX-License-Identifier: MIT

#pragma once

class QCoreApplication;

// SIGINT and SIGTERM (on Windows: Ctrl+C, Ctrl+Break and the console's
// close) end the event loop of app, so that the program returns from exec()
// and exits cleanly. One file per platform; neither handler does more than
// tell the loop.
void quitOnSignals(QCoreApplication &app);
