// SPDX-License-Identifier: MIT

#pragma once

// What Windows' socket calls need beyond SocketCalls.h, for its platform
// files alone.
namespace SocketCalls {

// Winsock hands a failed connect's error to the FD_CONNECT event and not to
// SO_ERROR: the readiness keeps it here for pendingError.
void keepConnectError(int socket, int winsockError);

} // namespace SocketCalls
