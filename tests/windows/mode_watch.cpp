// Runs a program on this process's own console and prints the console's output mode before it
// starts, every mode seen while it runs, and the mode after it has ended, with its exit code:
// "before 3 during 5 after 3 status 0". Ctrl-C and Ctrl-Break leave this process running.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>

namespace {

BOOL WINAPI stay(DWORD) { return TRUE; }

DWORD mode_of(HANDLE output) {
    DWORD mode = 0;
    return GetConsoleMode(output, &mode) ? mode : 0xFFFFFFFF;
}

}  // namespace

int main() {
    // The command line in UTF-16, as Windows keeps it: the ANSI one loses whatever letters of
    // the path its code page lacks (a Polish folder's, in Wine's default one).
    int argc = 0;
    wchar_t** const argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr || argc != 2) {
        std::fprintf(stderr, "usage: mode_watch COMMAND_LINE\n");
        return 2;
    }
    // A handler of its own rather than SetConsoleCtrlHandler(NULL, TRUE), which the program would
    // inherit, and then ignore Ctrl-C too.
    SetConsoleCtrlHandler(stay, TRUE);
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    const DWORD before = mode_of(output);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, argv[1], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
        std::fprintf(stderr, "mode_watch: cannot start %ls (error %lu)\n", argv[1], GetLastError());
        return 2;
    }
    // Each mode the first time it is seen, in the order seen.
    DWORD seen[8];
    int count = 0;
    while (WaitForSingleObject(process.hProcess, 5) == WAIT_TIMEOUT) {
        const DWORD mode = mode_of(output);
        bool known = false;
        for (int i = 0; i < count; ++i) known = known || seen[i] == mode;
        if (!known && count < 8) seen[count++] = mode;
    }
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    const DWORD after = mode_of(output);

    std::printf("\nbefore %lu during", before);
    for (int i = 0; i < count; ++i) std::printf(" %lu", seen[i]);
    std::printf(" after %lu status %lu\n", after, status);
    return 0;
}
