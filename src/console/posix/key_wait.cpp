// The key wait on a terminal, and its signal handling. The loop: foreground check -> key mode
// -> the asking line shown again after a SIGCONT -> ppoll() -> read the key. What it keeps true:
// - `wait_state` is written only with every signal blocked: in a handler (each runs with all
//   blocked), or in the wait outside its unblocked windows (the asking line's write, the
//   foreground check, ppoll()).
// - SIGTTIN and SIGTTOU are never blocked, so that the terminal driver stops a background read
//   or tcsetattr() by them.
// - tcsetattr() only in the foreground process group, as tcgetpgrp() tells without the
//   terminal's lock (a handler never reads the terminal), and after a SIGCONT only once the
//   check has been made again; the saved termios go back only if the key mode was set.
// - Outside the key's own reads the mode is VMIN 1, VTIME 0, so that a shell given the
//   terminal by a kill -9 still blocks in its read. The key's reads are VMIN 0, VTIME 1, and
//   the saved termios go back right after them.
// - Bracketed paste is on exactly while the key mode is set: the terminal is given back with
//   both, the mode's sequence first.
// - An ending signal restores the terminal and ends the process by that signal; SIGTSTP
//   restores it and stops; SIGCONT is counted. All handlers are SA_RESTART. errno is read only
//   right after the call that set it, where no handler can have run since (a handler runs
//   before a system call's wrapper sets errno), or with every handled signal blocked.
#include "console/posix/key_wait.hpp"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>

#include "console/posix/key_press.hpp"

namespace silnia {
namespace {

// While a key press has begun and is not yet whole, how long to wait for each further byte, in
// tenths of a second (VTIME): a key split by a slow line, ssh or tmux still comes whole, and
// Esc pressed alone costs no more than this.
constexpr cc_t key_byte_timeout = 1;
// The same wait for a terminal left non-blocking, where VTIME does not wait and ppoll() does.
constexpr struct timespec key_byte_wait {0, key_byte_timeout * 100'000'000L};
// Within a paste, which may stop for a while mid-way over a slow line, how many such waits in
// a row with no byte end it (a second): a start marker whose end never comes holds the wait
// no longer.
constexpr int paste_byte_waits = 10;

// Bracketed paste (xterm's private mode 2004): the terminal marks a paste with ESC [ 200 ~ and
// ESC [ 201 ~, so that the key grammar takes it whole as one key. Written to the terminal on
// standard input, the one whose mode the wait takes, never into redirected output.
constexpr char paste_mode_on[] = "\033[?2004h";
constexpr char paste_mode_off[] = "\033[?2004l";

// What the handlers share with the wait, and what the wait needs to undo at its end.
struct WaitState {
    struct termios saved_termios;               // the shell's settings, to give back
    volatile std::sig_atomic_t key_mode_set;    // the terminal is in the wait's mode
    volatile std::sig_atomic_t sigcont_count;
    sigset_t open_mask;                         // the mask before the wait, SIGCONT unblocked
    sigset_t found_mask;                        // the mask before the wait
    struct sigaction tstp_action;               // SIGTSTP's handler, put back after a stop
    struct sigaction previous[NSIG];            // each handler as found
    bool handled[NSIG];                         // a handler of the wait's is on it
};
WaitState wait_state;

// The terminal is the program's to change: its group is the foreground one, or the terminal
// is not the controlling one (tcgetpgrp() fails), which job control does not reach.
bool in_foreground() {
    const pid_t foreground = tcgetpgrp(STDIN_FILENO);
    return foreground < 0 || foreground == getpgrp();
}

// The terminal as it was found, bracketed paste off; async-signal-safe. The sequence goes
// while the key mode, with no output flow control, is still in force, so that a Ctrl-S cannot
// hold it up. On a terminal opened only for reading it cannot be written: paste was never on.
void give_terminal_back() {
    if (write(STDIN_FILENO, paste_mode_off, sizeof paste_mode_off - 1) < 0) {}
    tcsetattr(STDIN_FILENO, TCSANOW, &wait_state.saved_termios);
    wait_state.key_mode_set = 0;
}

void restore_terminal() {
    if (wait_state.key_mode_set != 0 && in_foreground()) give_terminal_back();
}

// Raises `signal_number` at its default action from its handler and unblocks it: the process
// ends or stops here. Another signal pending comes through too; its handler ends, stops or counts.
void act_by_default(int signal_number) {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigaction(signal_number, &default_action, nullptr);
    raise(signal_number);
    sigprocmask(SIG_SETMASK, &wait_state.open_mask, nullptr);
}

extern "C" void restore_and_end(int signal_number) {
    restore_terminal();
    act_by_default(signal_number);
}

// Without job control (an orphaned group) the stop is dropped, and the wait goes on.
extern "C" void restore_and_stop(int) {
    restore_terminal();
    act_by_default(SIGTSTP);
    sigaction(SIGTSTP, &wait_state.tstp_action, nullptr);
}

extern "C" void count_sigcont(int) { wait_state.sigcont_count = wait_state.sigcont_count + 1; }

// The handler for each signal, or none: those that cannot be caught, and those whose default
// action, as Linux has it, neither ends the process nor stops it at the keyboard.
auto handler_for(int signal_number) -> void (*)(int) {
    switch (signal_number) {
    case SIGKILL: case SIGSTOP:
    case SIGTTIN: case SIGTTOU:  // their stop is what the background is for
    case SIGCHLD: case SIGURG: case SIGWINCH:
        return nullptr;
    case SIGTSTP:
        return restore_and_stop;
    case SIGCONT:
        return count_sigcont;
    default:
        return restore_and_end;
    }
}

// The key mode: no canonical line, no echo, no output flow control (Ctrl-S and Ctrl-Q are keys
// like any other), the signal keys live; a read returns once `vmin` bytes have come, or, with
// VMIN 0, after `vtime` tenths of a second with none. TCSANOW: a key typed ahead is the key
// waited for.
bool enter_key_mode(cc_t vmin, cc_t vtime) {
    struct termios key_mode = wait_state.saved_termios;
    key_mode.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    key_mode.c_iflag &= static_cast<tcflag_t>(~IXON);
    key_mode.c_cc[VMIN] = vmin;
    key_mode.c_cc[VTIME] = vtime;
    return tcsetattr(STDIN_FILENO, TCSANOW, &key_mode) == 0;
}

// The termios to give back are read anew, as the shell may have changed them meanwhile, and
// bracketed paste goes on with the mode.
void set_key_mode() {
    const bool taking = wait_state.key_mode_set == 0;
    if (taking && tcgetattr(STDIN_FILENO, &wait_state.saved_termios) != 0) return;
    if (!enter_key_mode(1, 0)) return;
    wait_state.key_mode_set = 1;
    if (taking && write(STDIN_FILENO, paste_mode_on, sizeof paste_mode_on - 1) < 0) {}
}

// In the background, stops the job by SIGTTIN as Linux stops any read there, until fg; then
// true: look again. False where it cannot stop (SIGTTIN ignored or blocked by the parent, an
// orphaned group): the read fails.
bool await_foreground() {
    if (in_foreground()) return true;
    char none;
    return read(STDIN_FILENO, &none, 0) == 0;
}

// Runs `action` with the signals unblocked, so that a write held up (Ctrl-S) or a stop does
// not hold them up too; returns what it returns.
template <class Action>
bool unblocked(Action action) {
    sigset_t blocked;
    sigprocmask(SIG_SETMASK, &wait_state.open_mask, &blocked);
    const bool result = action();
    sigprocmask(SIG_SETMASK, &blocked, nullptr);
    return result;
}

enum class Got { byte, none, failure };

// One byte of the key, awaited `waits` times the key's byte timeout: by the terminal's own
// timer (VMIN 0, VTIME), or, where the terminal was left non-blocking and so a read does not
// wait, by ppoll(). Runs with the handled signals blocked.
Got read_key_byte(unsigned char& byte, int waits) {
    for (; waits > 0; --waits) {
        ssize_t got = read(STDIN_FILENO, &byte, 1);
        if (got < 0 && errno == EAGAIN) {
            pollfd key{STDIN_FILENO, POLLIN, 0};
            if (ppoll(&key, 1, &key_byte_wait, nullptr) > 0) got = read(STDIN_FILENO, &byte, 1);
        }
        if (got == 1) return Got::byte;
        if (got < 0 && errno != EAGAIN) return Got::failure;
    }
    return Got::none;
}

enum class KeyRead { key, flushed, failed };

// Reads the key that ppoll() said is there, whole (see key_press.hpp), with VMIN 0: a key
// flushed away since by Ctrl-C or Ctrl-Z (whose signal acts once the wait sleeps again) cannot
// block the read, and a byte of the key still on its way is waited for a tenth of a second.
KeyRead read_key() {
    if (!enter_key_mode(0, key_byte_timeout)) return KeyRead::failed;
    const auto next = [](unsigned char& byte, key::Await await) {
        return read_key_byte(byte, await == key::Await::paste_byte ? paste_byte_waits : 1) == Got::byte;
    };
    unsigned char first;
    const Got got = read_key_byte(first, 1);
    if (got == Got::none) return enter_key_mode(1, 0) ? KeyRead::flushed : KeyRead::failed;
    if (got == Got::byte) key::take_rest_of_key(first, next);
    // Given back at once, with no check between: signals are blocked and the wait is in front.
    give_terminal_back();
    return got == Got::byte ? KeyRead::key : KeyRead::failed;
}

// While alive: a handler on each signal that has one, unless the parent ignores it (SIGCONT
// aside: a continue comes anyway), and every signal but SIGTTIN and SIGTTOU blocked outside
// `unblocked()` and ppoll(). At the end: the terminal restored, then the handlers, then the
// mask, so that a signal blocked meanwhile acts as without the wait. The signals that the C
// library keeps for itself (sigaction() refuses them) are left as they are.
class SignalHandling {
public:
    SignalHandling() {
        sigset_t all;
        sigfillset(&all);
        sigset_t blocked = all;
        sigdelset(&blocked, SIGTTIN);
        sigdelset(&blocked, SIGTTOU);
        sigprocmask(SIG_BLOCK, &blocked, &wait_state.found_mask);
        wait_state.open_mask = wait_state.found_mask;
        sigdelset(&wait_state.open_mask, SIGCONT);
        for (int s = 1; s < NSIG; ++s) {
            const auto handler = handler_for(s);
            if (handler == nullptr) continue;
            if (sigaction(s, nullptr, &wait_state.previous[s]) != 0) continue;  // the C library's own
            if (wait_state.previous[s].sa_handler == SIG_IGN && s != SIGCONT) continue;
            struct sigaction action {};
            action.sa_handler = handler;
            action.sa_mask = all;
            action.sa_flags = SA_RESTART;
            if (s == SIGTSTP) wait_state.tstp_action = action;
            wait_state.handled[s] = sigaction(s, &action, nullptr) == 0;
        }
    }

    ~SignalHandling() {
        sigset_t all;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, nullptr);
        restore_terminal();
        for (int s = 1; s < NSIG; ++s) {
            if (wait_state.handled[s]) sigaction(s, &wait_state.previous[s], nullptr);
        }
        sigprocmask(SIG_SETMASK, &wait_state.found_mask, nullptr);
    }

    SignalHandling(const SignalHandling&) = delete;
    SignalHandling& operator=(const SignalHandling&) = delete;
};

}  // namespace

bool wait_for_terminal_key(Console& console, std::string_view asking, bool show_again) {
    const auto show = [&] { return show_line(console, asking); };
    const SignalHandling signals;
    std::sig_atomic_t sigcont_seen = wait_state.sigcont_count;
    if (!unblocked(show)) return false;
    bool showing_again = false;
    for (;;) {
        if (!unblocked(await_foreground)) return true;
        if (wait_state.sigcont_count != sigcont_seen) {  // stopped since the check began
            sigcont_seen = wait_state.sigcont_count;
            showing_again = show_again;
            continue;
        }
        set_key_mode();
        // The mode is set before the line is shown again, so that a key typed as soon as the
        // line shows is neither echoed nor held for a line; then the check is made again, in
        // case a stop came while the line was written.
        if (showing_again) {
            showing_again = false;
            if (!unblocked(show)) return false;
            continue;
        }
        pollfd key{STDIN_FILENO, POLLIN, 0};
        // A handler that returned (SIGCONT's, or SIGTSTP's for a stop the system dropped) ends
        // the sleep with EINTR, as does an emulator's stray signal: check the foreground
        // again. Any other failure (ENOMEM, EINVAL under a limit of no descriptors) goes on to
        // the key's own read, which waits a tenth of a second for a byte: the loop cannot
        // spin, and a key still ends the wait.
        if (ppoll(&key, 1, nullptr, &wait_state.open_mask) < 0 && errno == EINTR) continue;
        // The line's read took everything up to its line feed, and a terminal hands out one
        // line a read, so the key is read from the terminal itself.
        if (read_key() != KeyRead::flushed) return true;
        if ((key.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
    }
}

}  // namespace silnia
