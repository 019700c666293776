// SPDX-License-Identifier: MIT

// portlantern-relay-login: what the installer's Run value starts at login.
// The relay is a console program, to which Windows would give a console
// window of its own at every login; this one is a windowless program that
// starts the relay beside it with the same arguments and no console window,
// and ends.

#include <windows.h>

namespace {
// The longest command line Windows accepts, with its terminating zero.
constexpr DWORD commandLineSize = 32768;
const wchar_t relayName[] = L"portlantern-relay.exe";

// What follows the program's own name on a command line, by the rules that
// Windows' own parsing of the first argument follows: quoted up to the next
// quote, else up to the first blank.
const wchar_t *argumentsOf(const wchar_t *line)
{
    if (*line == L'"') {
        ++line;
        while (*line && *line != L'"')
            ++line;
        if (*line)
            ++line;
    } else {
        while (*line && *line != L' ' && *line != L'\t')
            ++line;
    }
    while (*line == L' ' || *line == L'\t')
        ++line;
    return line;
}

bool append(wchar_t *buffer, DWORD &length, const wchar_t *text)
{
    for (; *text; ++text) {
        if (length + 1 >= commandLineSize)
            return false;
        buffer[length++] = *text;
    }
    buffer[length] = L'\0';
    return true;
}
} // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    static wchar_t relay[commandLineSize];
    static wchar_t commandLine[commandLineSize];

    // The relay's path: this program's own folder.
    const DWORD ownLength = ::GetModuleFileNameW(nullptr, relay, commandLineSize);
    if (ownLength == 0 || ownLength >= commandLineSize)
        return 1;
    DWORD length = ownLength;
    while (length > 0 && relay[length - 1] != L'\\' && relay[length - 1] != L'/')
        --length;
    relay[length] = L'\0';
    if (!append(relay, length, relayName))
        return 1;

    DWORD lineLength = 0;
    const wchar_t *arguments = argumentsOf(::GetCommandLineW());
    if (!append(commandLine, lineLength, L"\"") || !append(commandLine, lineLength, relay) ||
        !append(commandLine, lineLength, L"\"") ||
        (*arguments &&
         (!append(commandLine, lineLength, L" ") || !append(commandLine, lineLength, arguments))))
        return 1;

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    // A console of its own that has no window: the relay writes its lines
    // as ever, and Ctrl+C handlers and taskkill treat it as a console program.
    if (!::CreateProcessW(relay, commandLine, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                          nullptr, &startup, &process))
        return 1;
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return 0;
}
