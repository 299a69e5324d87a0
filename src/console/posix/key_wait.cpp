// The key wait on a terminal, and its signal handling: the one place that says how it works.
// The loop: foreground check -> the asking line shown again after a stop -> key mode and
// bracketed paste taken -> read the key, sleeping in ppoll() between its bytes.
// - The terminal is read and written through a descriptor of the wait's own: standard input's
//   terminal opened anew (/proc/self/fd/0; where that is refused and standard input is the
//   controlling terminal, /dev/tty) with O_NONBLOCK. A new open file description, so that the
//   flags that the shell shares stay as found, and no read or write on it can sleep. Where
//   neither opens, the wait reads standard input with VMIN 0, VTIME 0, which cannot sleep
//   either, and writes nothing to it: no bracketed paste there.
// - The wait sleeps in one place, ppoll() with the signals open, where every signal acts at
//   once: for a key, for a key's next byte, and for room for what it owes of the paste mode.
//   Where ppoll() cannot watch the terminal at all (a limit of no descriptors), the wait ends
//   as at a hangup.
// - Every handled signal is blocked elsewhere, so that a handler finds `wait_state` whole, but
//   while the asking line is written and the foreground looked for, where the terminal is as
//   found. Before each read of a key's byte, a ppoll() with no wait lets a signal that came
//   meanwhile act (ppoll() reports a ready descriptor before a pending signal): a byte typed
//   after a Ctrl-Z has acted stays the shell's. What no program can keep: where the Ctrl-Z and
//   what follows it arrive in one burst (a paste, an ssh packet, tmux send-keys), the next byte
//   can come between that look and the read, which takes what is ready without looking at
//   signals; that one byte is read and lost with the cut key (a byte cannot be put back:
//   TIOCSTI is gone).
// - SIGTTIN and SIGTTOU are never blocked, so that the terminal driver stops a background read
//   or tcsetattr() by them.
// - tcsetattr() and the paste mode's sequences only in the foreground process group, as
//   tcgetpgrp() tells without the terminal's lock (a handler never reads the terminal).
// - The key mode: no canonical input, no echo, no output flow control (Ctrl-S and Ctrl-Q are
//   keys), and VMIN 1, VTIME 0, so that a shell given the terminal by a kill -9 still blocks in
//   its read; the wait's own reads do not wait, whatever VMIN says.
// - Bracketed paste is on only while the key mode is set: the terminal is given back with both,
//   the paste mode's off first, while the key mode's lack of output flow control still holds.
//   A sequence cut by a partial write goes on from where it stopped.
// - An ending signal gives the terminal back, as far as it can at once, and ends the process by
//   that signal. SIGTSTP gives it back and stops; a key is cut exactly when the key mode is not
//   set. The line is shown again exactly after a stop of the wait: a SIGCONT that comes after
//   SIGTSTP's handler (a stop that the system drops has none), one that finds the key mode's
//   settings changed (SIGSTOP, which no program sees, and the shell's settings meanwhile), or a
//   return from the background. Any other continue changes nothing.
// - Handlers keep errno, and errno is read only right after the call that set it.
#include "console/posix/key_wait.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "console/posix/key_press.hpp"

namespace silnia {
namespace {

// While a key press has begun and is not yet whole, how long each further byte is awaited: a
// key split by a slow line, ssh or tmux still comes whole, and Esc pressed alone costs no more
// than this.
constexpr struct timespec key_byte_wait {0, 100'000'000L};
// Within a paste, which may stop for a while mid-way over a slow line: a start marker whose end
// never comes holds the wait no longer.
constexpr struct timespec paste_byte_wait {1, 0};
constexpr struct timespec no_wait {0, 0};

// Bracketed paste (xterm's private mode 2004): the terminal marks a paste with ESC [ 200 ~ and
// ESC [ 201 ~, so that the key grammar takes it whole as one key. Written to the terminal that
// the key is read from, never into redirected output.
constexpr std::string_view paste_mode_on = "\033[?2004h";
constexpr std::string_view paste_mode_off = "\033[?2004l";

// What the handlers share with the wait, and what the wait needs to undo at its end.
struct WaitState {
    int terminal;                               // the descriptor the key is read from
    struct termios saved_termios;               // the shell's settings, to give back
    volatile std::sig_atomic_t key_mode_set;    // the terminal is in the key mode
    bool marks_pastes;                          // the terminal is one to mark pastes
    volatile std::sig_atomic_t paste_wanted;    // the paste mode that the terminal should be in
    volatile std::sig_atomic_t paste_mode_set;  // the paste mode that the last whole sequence set
    std::size_t sent;                           // how much of the next sequence is written
    volatile std::sig_atomic_t stop_asked;      // SIGTSTP's handler ran since the key mode was taken
    volatile std::sig_atomic_t stopped;         // a stop of the wait has ended: show the line again
    sigset_t open_mask;                         // the mask before the wait, SIGCONT unblocked
    sigset_t found_mask;                        // the mask before the wait
    struct sigaction previous[NSIG];            // each handler as found
};
WaitState wait_state;

// Whether the wait reads a description of its own rather than standard input's.
bool own_terminal() { return wait_state.terminal != STDIN_FILENO; }

// The terminal is the program's to change: its group is the foreground one, or the terminal
// is not the controlling one (tcgetpgrp() fails), which job control does not reach.
bool in_foreground() {
    const pid_t foreground = tcgetpgrp(wait_state.terminal);
    return foreground < 0 || foreground == getpgrp();
}

// The terminal for the wait: standard input's, opened anew, non-blocking; else, for a
// terminal that the program may not open (another user's), the controlling terminal, which
// standard input is where tcgetpgrp() succeeds on it; else -1.
int open_terminal() {
    constexpr int flags = O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    const int terminal = open("/proc/self/fd/0", flags);
    if (terminal >= 0 || tcgetpgrp(STDIN_FILENO) < 0) return terminal;
    return open("/dev/tty", flags);
}

// The key mode's VMIN: 1, so that a shell given the terminal by a kill -9 still blocks in its
// read. Standard input's own description, which the shell shares, may block: where the wait
// reads from it, VMIN 0 keeps a read from waiting.
cc_t key_mode_vmin() { return own_terminal() ? 1 : 0; }

// Whether the terminal still has the key mode's settings: after a SIGCONT, a stop that the
// wait did not see (SIGSTOP) may have let the shell set its own.
bool still_in_key_mode() {
    struct termios now;
    if (tcgetattr(wait_state.terminal, &now) != 0) return true;  // gone: the read says so
    return (now.c_lflag & (ICANON | ECHO)) == 0 && (now.c_iflag & IXON) == 0 &&
           now.c_cc[VMIN] == key_mode_vmin() && now.c_cc[VTIME] == 0;
}

// As readline decides: a terminal that TERM does not name, or names "dumb" (Emacs' shell
// buffer), gets no paste mode.
bool terminal_marks_pastes() {
    const char* const term = std::getenv("TERM");
    return term != nullptr && std::string_view(term) != "" && std::string_view(term) != "dumb";
}

// Whether the terminal is owed some of a paste mode's sequence.
bool paste_mode_owed() {
    return wait_state.sent > 0 || wait_state.paste_mode_set != wait_state.paste_wanted;
}

// Writes what the terminal is owed of the paste mode, as far as it takes it now: true once
// nothing is owed. The next sequence is always the one that turns the mode the last whole one
// set the other way. One cut by a partial write goes on from where it stopped, and counts once
// whole. A terminal that fails a write (a hangup) is owed nothing more.
// Async-signal-safe; never sleeps.
bool send_paste_mode() {
    while (paste_mode_owed()) {
        const std::string_view sequence = wait_state.paste_mode_set != 0 ? paste_mode_off : paste_mode_on;
        const ssize_t written = write(wait_state.terminal, sequence.data() + wait_state.sent, sequence.size() - wait_state.sent);
        if (written < 0 && errno == EAGAIN) return false;
        if (written <= 0) {
            wait_state.sent = 0;
            wait_state.paste_wanted = wait_state.paste_mode_set;
            wait_state.marks_pastes = false;
            return true;
        }
        wait_state.sent += static_cast<std::size_t>(written);
        if (wait_state.sent == sequence.size()) {
            wait_state.paste_mode_set = wait_state.paste_mode_set != 0 ? 0 : 1;
            wait_state.sent = 0;
        }
    }
    return true;
}

// The terminal as it was found, as far as it can be given back at once: the paste mode's off,
// if the terminal takes it now, then the settings; async-signal-safe. Where the terminal takes
// no output, the paste mode stays on (docs/terminal.md says how to turn it off), and the
// settings go back all the same.
void give_terminal_back_now() {
    if ((wait_state.key_mode_set == 0 && !paste_mode_owed()) || !in_foreground()) return;
    wait_state.paste_wanted = 0;
    send_paste_mode();
    if (wait_state.key_mode_set != 0) tcsetattr(wait_state.terminal, TCSANOW, &wait_state.saved_termios);
    wait_state.key_mode_set = 0;
}

// Puts `handler` on `signal_number`, with every signal blocked while it runs; async-signal-safe.
bool install(int signal_number, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(signal_number, &action, nullptr) == 0;
}

// Raises `signal_number` at its default action and unblocks it alone: the process ends or stops
// here. Other signals that are pending come through once the caller's mask is back.
void act_by_default(int signal_number) {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigaction(signal_number, &default_action, nullptr);
    raise(signal_number);
    sigset_t opened;
    sigprocmask(SIG_BLOCK, nullptr, &opened);
    sigdelset(&opened, signal_number);
    sigprocmask(SIG_SETMASK, &opened, nullptr);
}

extern "C" void give_back_and_end(int signal_number) {
    give_terminal_back_now();
    act_by_default(signal_number);
}

// Gives the terminal back and stops. Without job control (an orphaned group) the system drops
// the stop, no continue follows, and the wait takes the terminal again showing nothing.
extern "C" void give_back_and_stop(int) {
    const int found_errno = errno;
    give_terminal_back_now();
    wait_state.stop_asked = 1;
    act_by_default(SIGTSTP);
    install(SIGTSTP, give_back_and_stop);
    errno = found_errno;
}

// A continue ends a stop of the wait's: one that SIGTSTP's handler made, or, in the key mode,
// one that it could not see, where the shell set its own settings meanwhile (given back here,
// as a stop would have). Any other continue changes nothing.
extern "C" void note_continue(int) {
    const int found_errno = errno;
    if (wait_state.key_mode_set != 0 ? !still_in_key_mode() : wait_state.stop_asked != 0) {
        give_terminal_back_now();
        wait_state.stopped = 1;
    }
    errno = found_errno;
}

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
        return note_continue;
    default:
        return give_back_and_end;
    }
}

// Takes the terminal for the wait: the settings as they are now, to give back, then the key
// mode, the signal keys live; TCSANOW, so that a key typed ahead is the key waited for. Then
// bracketed paste, as far as the terminal takes it now: the wait's sleep also waits for room
// for the rest, and a key that comes first is read without the mode. False where the
// terminal has none of this (a hangup).
bool take_terminal() {
    if (tcgetattr(wait_state.terminal, &wait_state.saved_termios) != 0) return false;
    struct termios key_mode = wait_state.saved_termios;
    key_mode.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    key_mode.c_iflag &= static_cast<tcflag_t>(~IXON);
    key_mode.c_cc[VMIN] = key_mode_vmin();
    key_mode.c_cc[VTIME] = 0;
    if (tcsetattr(wait_state.terminal, TCSANOW, &key_mode) != 0) return false;
    wait_state.key_mode_set = 1;
    wait_state.stop_asked = 0;
    wait_state.paste_wanted = wait_state.marks_pastes ? 1 : 0;
    send_paste_mode();
    return true;
}

// In the background, stops the job by SIGTTIN as Linux stops any read there, until fg; then
// true, the line to be shown again under what the shell wrote meanwhile. False where it cannot
// stop (SIGTTIN ignored or blocked by the parent, an orphaned group): the read fails.
bool await_foreground() {
    if (in_foreground()) return true;
    char none;
    if (read(wait_state.terminal, &none, 0) != 0) return false;
    wait_state.stopped = 1;
    return true;
}

// How the wait's sleep ended: with something to look at (input, room for the paste mode, a
// signal handled), `timeout` passed, or the terminal gone (a hangup, or a terminal that
// ppoll() cannot watch).
enum class Woke { look_again, timeout, gone };

// The wait's one sleep: until the terminal has input, or room for the paste mode while it is
// owed, `timeout` passes (nullptr: never), or a signal has been handled.
Woke sleep_on_terminal(const struct timespec* timeout, short events) {
    pollfd terminal{wait_state.terminal, events, 0};
    const int ready = ppoll(&terminal, 1, timeout, &wait_state.open_mask);
    if (ready < 0) return errno == EINTR ? Woke::look_again : Woke::gone;
    if (ready == 0) return Woke::timeout;
    return (terminal.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 ? Woke::gone : Woke::look_again;
}

enum class Got { byte, none, cut, gone };

// One byte of the key, awaited up to `timeout` (nullptr: for ever), sending the paste mode as
// the terminal takes it meanwhile; cut where the key mode was given up (a stop).
Got read_key_byte(unsigned char& byte, const struct timespec* timeout) {
    for (;;) {
        // A signal that came meanwhile acts first: a byte typed after a Ctrl-Z is the shell's.
        ppoll(nullptr, 0, &no_wait, &wait_state.open_mask);
        if (wait_state.key_mode_set == 0) return Got::cut;
        const ssize_t got = read(wait_state.terminal, &byte, 1);
        if (got == 1) return Got::byte;
        if (got < 0 && errno != EAGAIN) return Got::gone;
        const bool owed = !send_paste_mode();
        switch (sleep_on_terminal(timeout, static_cast<short>(POLLIN | (owed ? POLLOUT : 0)))) {
        case Woke::timeout: return Got::none;
        case Woke::gone: return Got::gone;
        case Woke::look_again: break;
        }
    }
}

// Reads one key, whole (see key_press.hpp): false where a stop cut it in the middle. Whatever
// of it comes later is read as typed, by the shell while the job is stopped, and by the wait
// after fg. A terminal that has gone ends the key, and the wait with it.
bool read_key() {
    unsigned char first;
    Got got = read_key_byte(first, nullptr);
    if (got == Got::byte) {
        key::take_rest_of_key(first, [&got](unsigned char& byte, key::Await await) {
            if (got == Got::cut || got == Got::gone) return false;
            got = read_key_byte(byte, await == key::Await::paste_byte ? &paste_byte_wait : &key_byte_wait);
            return got == Got::byte;
        });
    }
    return got != Got::cut;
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

// The terminal given back as found at the wait's end, waiting as long as it takes: where the
// terminal takes no output, the paste mode's off waits in the wait's sleep until it does (a
// Ctrl-C or a SIGTERM meanwhile ends the program, the settings given back), and in the
// foreground (after a stop and bg, the job stops again as a read there would, until fg); then
// the settings.
void give_terminal_back() {
    wait_state.paste_wanted = 0;
    while (paste_mode_owed()) {
        if (!in_foreground()) {
            if (!unblocked(await_foreground)) break;
            continue;
        }
        if (send_paste_mode()) break;
        if (sleep_on_terminal(nullptr, POLLOUT) == Woke::gone) break;
    }
    give_terminal_back_now();
}

// While alive: the terminal to wait on, a handler on each signal that has one, unless the
// parent ignores it (SIGCONT aside: a continue comes anyway), and every signal but SIGTTIN and
// SIGTTOU blocked outside the sleep. At the end: the terminal given back, then the handlers,
// then the mask, so that a signal blocked meanwhile acts as without the wait. The signals that
// the C library keeps for itself (sigaction() refuses them) are left as they are.
class KeyWait {
public:
    KeyWait() {
        const int terminal = open_terminal();
        wait_state.terminal = terminal >= 0 ? terminal : STDIN_FILENO;
        // Bracketed paste needs writes that cannot sleep: the wait's own description.
        wait_state.marks_pastes = own_terminal() && terminal_marks_pastes();
        sigset_t blocked;
        sigfillset(&blocked);
        sigdelset(&blocked, SIGTTIN);
        sigdelset(&blocked, SIGTTOU);
        sigprocmask(SIG_BLOCK, &blocked, &wait_state.found_mask);
        wait_state.open_mask = wait_state.found_mask;
        sigdelset(&wait_state.open_mask, SIGCONT);
        for (int s = 1; s < NSIG; ++s) {
            if (handler_for(s) != nullptr && sigaction(s, nullptr, &wait_state.previous[s]) == 0 && takes(s)) {
                install(s, handler_for(s));
            }
        }
    }

    ~KeyWait() {
        give_terminal_back();
        // As found; refused, as before, for the C library's own.
        for (int s = 1; s < NSIG; ++s) {
            if (handler_for(s) != nullptr && takes(s)) sigaction(s, &wait_state.previous[s], nullptr);
        }
        if (own_terminal()) close(wait_state.terminal);
        sigprocmask(SIG_SETMASK, &wait_state.found_mask, nullptr);
    }

    KeyWait(const KeyWait&) = delete;
    KeyWait& operator=(const KeyWait&) = delete;

private:
    // Whether the wait takes `signal_number` over, as found: not where the parent ignores it.
    static bool takes(int signal_number) {
        return wait_state.previous[signal_number].sa_handler != SIG_IGN || signal_number == SIGCONT;
    }
};

}  // namespace

bool wait_for_terminal_key(Console& console, std::string_view asking, bool show_again) {
    const auto show = [&] { return show_line(console, asking); };
    const KeyWait wait;
    if (!unblocked(show)) return false;
    for (;;) {
        if (!unblocked(await_foreground)) return true;
        // After a stop, the line is shown again in the foreground, under whatever the shell
        // wrote meanwhile; then the foreground is looked at again, in case a stop came while
        // the line was written.
        if (wait_state.stopped != 0) {
            wait_state.stopped = 0;
            if (show_again && !unblocked(show)) return false;
            continue;
        }
        if (!take_terminal()) return true;
        if (read_key()) return true;
    }
}

}  // namespace silnia
