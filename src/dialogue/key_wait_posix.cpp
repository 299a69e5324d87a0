// The key wait on a terminal, and its signal handling. What the code keeps true:
// - `shared` is written only with every signal blocked: in a handler, or in the wait outside
//   its unblocked windows (the asking line's write, the look for the foreground, ppoll()).
// - SIGTTIN and SIGTTOU are never blocked, so that the terminal driver stops a background
//   read or change of settings by them.
// - The settings change only in the foreground process group, as tcgetpgrp() tells without
//   a lock (a handler never reads the terminal), and after a SIGCONT only once it has looked
//   again; they are given back only if the mode was taken, as read when it was.
// - Outside the key's own reads the mode is VMIN 1, so that a shell given the terminal by a
//   kill -9 still blocks in its read; the settings go back right after those reads.
// - An ending signal gives the settings back and ends the process by that signal; SIGTSTP
//   gives them back and stops; SIGCONT is counted. All handlers are SA_RESTART, and no code
//   reads errno, which they may change.
#include "dialogue/key_wait_posix.hpp"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>

namespace silnia {
namespace {

// What the handlers share with the wait; written only with every signal blocked.
struct Shared {
    struct termios shell_settings;            // to give back
    volatile std::sig_atomic_t mode_taken;    // the terminal is in the wait's mode
    volatile std::sig_atomic_t continues;     // how many SIGCONTs have come
    sigset_t open_mask;                       // the mask before the wait, SIGCONT unblocked
    struct sigaction stop_action;             // SIGTSTP's handler, put back after a stop
};
Shared shared;

// The terminal is the program's to change: its group is the foreground one, or the terminal
// is not the controlling one (tcgetpgrp() fails), which job control does not reach.
bool in_foreground() {
    const pid_t foreground = tcgetpgrp(STDIN_FILENO);
    return foreground < 0 || foreground == getpgrp();
}

void give_terminal_back() {
    if (shared.mode_taken != 0 && in_foreground()) {
        tcsetattr(STDIN_FILENO, TCSANOW, &shared.shell_settings);
        shared.mode_taken = 0;
    }
}

// Raises `signal_number` at its default action from its handler and unblocks it: the process
// ends or stops here. Another signal pending comes through too; its handler ends, stops or counts.
void act_by_default(int signal_number) {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigaction(signal_number, &default_action, nullptr);
    raise(signal_number);
    sigprocmask(SIG_SETMASK, &shared.open_mask, nullptr);
}

extern "C" void give_back_and_end(int signal_number) {
    give_terminal_back();
    act_by_default(signal_number);
}

// Without job control (an orphaned group) the stop is dropped, and the wait goes on.
extern "C" void give_back_and_stop(int) {
    give_terminal_back();
    act_by_default(SIGTSTP);
    sigaction(SIGTSTP, &shared.stop_action, nullptr);
}

extern "C" void count_continue(int) { shared.continues = shared.continues + 1; }

// The handler for each signal, or none: those that cannot be caught, and those whose default
// action, as Linux has it, neither ends the process nor stops it at the keyboard.
auto handler_for(int signal_number) -> void (*)(int) {
    switch (signal_number) {
    case SIGKILL: case SIGSTOP:
    case SIGTTIN: case SIGTTOU:  // their stop is what the background is for
    case SIGCHLD: case SIGURG: case SIGWINCH:
        return nullptr;
    case SIGTSTP:
        return give_back_and_stop;
    case SIGCONT:
        return count_continue;
    default:
        return give_back_and_end;
    }
}

// One key at a time, no echo, the signal keys live, no timer; a read returns once `minimum`
// bytes have come. TCSANOW: a key typed ahead is the key waited for.
bool set_single_key_mode(cc_t minimum) {
    struct termios single_key = shared.shell_settings;
    single_key.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    single_key.c_cc[VMIN] = minimum;
    single_key.c_cc[VTIME] = 0;
    return tcsetattr(STDIN_FILENO, TCSANOW, &single_key) == 0;
}

// The settings to give back are read anew, as the shell may have changed them meanwhile.
void take_terminal() {
    if (shared.mode_taken == 0 && tcgetattr(STDIN_FILENO, &shared.shell_settings) != 0) return;
    if (set_single_key_mode(1)) shared.mode_taken = 1;
}

// In the background, stops the job by SIGTTIN as a read there does, until fg; false where it
// cannot stop (SIGTTIN ignored or blocked by the parent, an orphaned group: the read fails).
// Where such a read does not stop, as POSIX allows, SIGTTIN is raised; true: look again.
bool await_foreground() {
    if (in_foreground()) return true;
    char none;
    if (read(STDIN_FILENO, &none, 0) != 0) return false;
    if (in_foreground()) return true;
    const std::sig_atomic_t before = shared.continues;
    raise(SIGTTIN);
    return shared.continues != before;
}

// Takes the rest of the key press that began with `first`, as far as it has come (VMIN 0):
// an ECMA-48 CSI sequence (parameter and intermediate bytes, then the final one), SS3 and its
// byte, ESC with one key (Alt), or a UTF-8 character's continuation bytes. Esc alone has none.
void take_rest_of_key(unsigned char first) {
    unsigned char byte = first;
    const auto next = [&byte] { return read(STDIN_FILENO, &byte, 1) == 1; };
    if (first == 0x1B && next() && (byte == '[' || byte == 'O')) {
        const bool csi = byte == '[';  // else SS3, whose one byte ends it
        while (next() && csi && byte >= 0x20 && byte <= 0x3F) {}
        return;
    }
    for (int left = byte >= 0xF0 ? 3 : byte >= 0xE0 ? 2 : byte >= 0xC0 ? 1 : 0; left > 0 && next(); --left) {}
}

enum class KeyRead { key, flushed, failed };

// Reads the key that ppoll() said is there, with VMIN 0, so that a key flushed away since by
// Ctrl-C or Ctrl-Z (whose signal acts once the wait sleeps again) cannot block the read.
KeyRead read_key() {
    if (!set_single_key_mode(0)) return KeyRead::failed;
    unsigned char first;
    const ssize_t got = read(STDIN_FILENO, &first, 1);
    if (got == 0) return set_single_key_mode(1) ? KeyRead::flushed : KeyRead::failed;
    if (got == 1) take_rest_of_key(first);
    // Given back at once, with no look between: signals are blocked and the wait is in front.
    tcsetattr(STDIN_FILENO, TCSANOW, &shared.shell_settings);
    shared.mode_taken = 0;
    return got == 1 ? KeyRead::key : KeyRead::failed;
}

// While alive: a handler on each signal that has one, unless the parent ignores it (SIGCONT
// aside: a continue comes anyway), and every signal but SIGTTIN and SIGTTOU blocked outside
// `unblocked()` and `sleep_until()`. At the end: the terminal's settings back, then the
// handlers, then the mask, so that a signal blocked meanwhile acts as without the wait.
class SignalsAndTerminalSettings {
public:
    SignalsAndTerminalSettings() {
        sigset_t all;
        sigfillset(&all);
        sigset_t blocked = all;
        sigdelset(&blocked, SIGTTIN);
        sigdelset(&blocked, SIGTTOU);
        sigprocmask(SIG_BLOCK, &blocked, &found_mask_);
        shared.open_mask = found_mask_;
        sigdelset(&shared.open_mask, SIGCONT);
        for (int s = 1; s < NSIG; ++s) {
            const auto handler = handler_for(s);
            if (handler == nullptr) continue;
            if (sigaction(s, nullptr, &previous_[s]) != 0) continue;  // the C library's own
            if (previous_[s].sa_handler == SIG_IGN && s != SIGCONT) continue;
            struct sigaction action {};
            action.sa_handler = handler;
            action.sa_mask = all;
            action.sa_flags = SA_RESTART;
            if (s == SIGTSTP) shared.stop_action = action;
            handled_[s] = sigaction(s, &action, nullptr) == 0;
        }
    }

    ~SignalsAndTerminalSettings() {
        sigset_t all;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, nullptr);
        give_terminal_back();
        for (int s = 1; s < NSIG; ++s) {
            if (handled_[s]) sigaction(s, &previous_[s], nullptr);
        }
        sigprocmask(SIG_SETMASK, &found_mask_, nullptr);
    }

    SignalsAndTerminalSettings(const SignalsAndTerminalSettings&) = delete;
    SignalsAndTerminalSettings& operator=(const SignalsAndTerminalSettings&) = delete;
    // Runs `action` with the signals unblocked, so that a write held up (Ctrl-S) or a stop
    // does not hold them up too; returns what it returns.
    template <class Action>
    static bool unblocked(Action action) {
        sigset_t blocked;
        sigprocmask(SIG_SETMASK, &shared.open_mask, &blocked);
        const bool result = action();
        sigprocmask(SIG_SETMASK, &blocked, nullptr);
        return result;
    }

    static int sleep_until(pollfd& key) { return ppoll(&key, 1, nullptr, &shared.open_mask); }
private:
    // Static, as the shared state is: one wait at a time, and nothing large on the stack.
    inline static sigset_t found_mask_;
    inline static struct sigaction previous_[NSIG];
    inline static bool handled_[NSIG];
};

}  // namespace

void wait_for_terminal_key(Console& console, std::string_view asking, bool show_again) {
    const auto show = [&] { return show_line(console, asking); };
    const SignalsAndTerminalSettings signals;
    std::sig_atomic_t continues_seen = shared.continues;
    signals.unblocked(show);
    bool showing_again = false;
    for (;;) {
        if (!signals.unblocked(await_foreground)) return;
        if (shared.continues != continues_seen) {  // stopped since the look began
            continues_seen = shared.continues;
            showing_again = show_again;
            continue;
        }
        take_terminal();
        if (showing_again) {  // below what the shell wrote meanwhile; then look again
            showing_again = false;
            signals.unblocked(show);
            continue;
        }
        pollfd key{STDIN_FILENO, POLLIN, 0};
        // Woken by a handler (EINTR), or, as rarely, short of kernel memory: look again.
        if (signals.sleep_until(key) < 0) continue;
        // The line's read took everything up to its line feed, and a terminal hands out one
        // line a read, so the key is read from the terminal itself.
        if (read_key() != KeyRead::flushed) return;
        if ((key.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return;
    }
}

}  // namespace silnia
