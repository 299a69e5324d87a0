// The key wait on a terminal, and its signal handling. The loop: foreground check -> the asking
// line shown again after a stop -> key mode and bracketed paste taken -> read the key, sleeping
// in ppoll() between its bytes. What it keeps true:
// - The terminal is read and written through a descriptor of the wait's own, opened anew with
//   O_NONBLOCK: a new open file description, so that the flags that the shell shares stay as
//   found, and no read or write on it can sleep. The wait sleeps in one place, ppoll() with the
//   signals open, where every signal acts at once. Where the terminal cannot be opened anew, the
//   wait reads standard input with VMIN 0, VTIME 0, which cannot sleep either, and writes
//   nothing to it: no bracketed paste there.
// - Every handled signal is blocked outside that sleep, so that a handler finds `wait_state`
//   whole, but while the asking line is written and the foreground looked for, where the
//   terminal is as found. Before each read, a ppoll() with no wait lets a signal that came
//   meanwhile act, so that no byte typed after a Ctrl-Z is read before the stop.
// - SIGTTIN and SIGTTOU are never blocked, so that the terminal driver stops a background read
//   or tcsetattr() by them.
// - tcsetattr() and the paste mode's sequences only in the foreground process group, as
//   tcgetpgrp() tells without the terminal's lock (a handler never reads the terminal).
// - The key mode keeps VMIN 1, VTIME 0 on the terminal, so that a shell given the terminal by
//   a kill -9 still blocks in its read; the wait's own reads do not wait, whatever VMIN says.
// - Bracketed paste is on only while the key mode is set: the terminal is given back with
//   both, the paste mode's off first, while the key mode's lack of output flow control still
//   holds.
// - An ending signal gives the terminal back, as far as it can at once, and ends the process by
//   that signal; SIGTSTP gives it back and stops; SIGCONT is noted. Handlers that return keep
//   errno, and errno is read only right after the call that set it.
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
// How long to sleep where ppoll() cannot watch the terminal, before looking again.
constexpr struct timespec failed_poll_wait {0, 100'000'000L};

// Bracketed paste (xterm's private mode 2004): the terminal marks a paste with ESC [ 200 ~ and
// ESC [ 201 ~, so that the key grammar takes it whole as one key. Written to the terminal that
// the key is read from, never into redirected output.
constexpr std::string_view paste_mode_on = "\033[?2004h";
constexpr std::string_view paste_mode_off = "\033[?2004l";

// What the handlers share with the wait, and what the wait needs to undo at its end.
struct WaitState {
    int terminal;                               // the descriptor the key is read from
    bool own_terminal;                          // the wait's own non-blocking description
    struct termios saved_termios;               // the shell's settings, to give back
    volatile std::sig_atomic_t key_mode_set;    // the terminal is in the key mode
    volatile std::sig_atomic_t paste_wanted;    // the paste mode that the terminal should be in
    volatile std::sig_atomic_t paste_mode_on;   // the paste mode that the last whole sequence set
    const char* unsent;                         // the rest of a sequence partly written,
    std::size_t unsent_size;
    std::sig_atomic_t unsent_sets;              // and the paste mode that it sets
    volatile std::sig_atomic_t stops;           // stops by SIGTSTP, and changes of the settings
    volatile std::sig_atomic_t continues;       // every SIGCONT
    std::sig_atomic_t continues_seen;           // those that the wait has looked at
    bool marks_pastes;                          // the terminal is one to mark pastes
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
    const pid_t foreground = tcgetpgrp(wait_state.terminal);
    return foreground < 0 || foreground == getpgrp();
}

// As readline decides: a terminal that TERM does not name, or names "dumb" (Emacs' shell
// buffer), gets no paste mode.
bool terminal_marks_pastes() {
    const char* const term = std::getenv("TERM");
    return term != nullptr && std::string_view(term) != "" && std::string_view(term) != "dumb";
}

// Whether the terminal is owed some of a paste mode's sequence.
bool paste_mode_owed() {
    return wait_state.unsent_size > 0 || wait_state.paste_mode_on != wait_state.paste_wanted;
}

// Writes what the terminal is owed of the paste mode, as far as it takes it now: true once
// nothing is owed. A sequence cut by a partial write goes on from where it stopped, and counts
// once whole. A terminal that fails a write (a hangup) is owed nothing more.
// Async-signal-safe; never sleeps.
bool send_paste_mode() {
    while (paste_mode_owed()) {
        std::string_view rest(wait_state.unsent, wait_state.unsent_size);
        if (rest.empty()) {
            wait_state.unsent_sets = wait_state.paste_wanted;
            rest = wait_state.unsent_sets != 0 ? paste_mode_on : paste_mode_off;
        }
        const ssize_t written = write(wait_state.terminal, rest.data(), rest.size());
        if (written < 0 && errno == EAGAIN) return false;
        if (written <= 0) {
            wait_state.unsent_size = 0;
            wait_state.paste_wanted = wait_state.paste_mode_on;
            wait_state.marks_pastes = false;
            return true;
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
        wait_state.unsent = rest.data();
        wait_state.unsent_size = rest.size();
        if (rest.empty()) wait_state.paste_mode_on = wait_state.unsent_sets;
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

extern "C" void note_continue(int) { wait_state.continues = wait_state.continues + 1; }

// Without job control (an orphaned group) the system drops the stop, and the wait goes on with
// the terminal taken again but nothing shown. A stop is told by the SIGCONT that ended it,
// blocked while this handler runs: let through alone, with no wait, it is noted if it came.
extern "C" void give_back_and_stop(int) {
    const int found_errno = errno;
    give_terminal_back_now();
    const std::sig_atomic_t continues = wait_state.continues;
    act_by_default(SIGTSTP);
    sigset_t only_sigcont;
    sigfillset(&only_sigcont);
    sigdelset(&only_sigcont, SIGCONT);
    ppoll(nullptr, 0, &no_wait, &only_sigcont);
    if (wait_state.continues != continues) wait_state.stops = wait_state.stops + 1;
    sigaction(SIGTSTP, &wait_state.tstp_action, nullptr);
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
cc_t key_mode_vmin() { return wait_state.own_terminal ? 1 : 0; }

// Takes the terminal for the wait: the settings as they are now, to give back, then the key
// mode, with no canonical line, no echo, no output flow control (Ctrl-S and Ctrl-Q are keys like
// any other), the signal keys live; TCSANOW, so that a key typed ahead is the key waited for.
// Then bracketed paste, as far as the terminal takes it now: the wait's sleep also waits for
// room for the rest, and a key that comes first is read without the mode. False where the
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
    wait_state.continues_seen = wait_state.continues;
    wait_state.paste_wanted = wait_state.marks_pastes ? 1 : 0;
    send_paste_mode();
    return true;
}

// Whether the terminal still has the key mode's settings: after a SIGCONT, a stop that the
// wait did not see (SIGSTOP) may have let the shell set its own.
bool still_in_key_mode() {
    struct termios now;
    if (tcgetattr(wait_state.terminal, &now) != 0) return true;  // gone: the read says so
    return (now.c_lflag & (ICANON | ECHO)) == 0 && (now.c_iflag & IXON) == 0 &&
           now.c_cc[VMIN] == key_mode_vmin() && now.c_cc[VTIME] == 0;
}

// In the background, stops the job by SIGTTIN as Linux stops any read there, until fg; then
// true. False where it cannot stop (SIGTTIN ignored or blocked by the parent, an orphaned
// group): the read fails.
bool await_foreground() {
    if (in_foreground()) return true;
    char none;
    return read(wait_state.terminal, &none, 0) == 0;
}

// How the wait's sleep ended: with something to look at (input, room for the paste mode, a
// signal handled), `timeout` passed, the terminal gone, or slept `blind`.
enum class Woke { look_again, timeout, hangup, blind };

// The wait's one sleep: until the terminal has input, or room for the paste mode while it is
// owed, `timeout` passes (nullptr: never), or a signal has been handled. Where ppoll() cannot
// watch the terminal (ENOMEM, or EINVAL under a limit of no descriptors), it sleeps the
// timeout, or a while, without it (`blind`): the caller looks again, and cannot spin.
Woke sleep_on_terminal(const struct timespec* timeout, short events) {
    pollfd terminal{wait_state.terminal, events, 0};
    const int ready = ppoll(&terminal, 1, timeout, &wait_state.open_mask);
    if (ready < 0) {
        if (errno == EINTR) return Woke::look_again;
        const int slept = ppoll(nullptr, 0, timeout != nullptr ? timeout : &failed_poll_wait, &wait_state.open_mask);
        return slept < 0 ? Woke::look_again : Woke::blind;
    }
    if (ready == 0) return Woke::timeout;
    return (terminal.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 ? Woke::hangup : Woke::look_again;
}

enum class Got { byte, none, cut, gone };

// Whether the key mode was given up since a key began: a stop (SIGTSTP's handler gave the
// terminal back; it may be taken again after the continue, or at once where the system
// dropped the stop), or settings that another program set meanwhile, which count as a stop.
bool cut_since(std::sig_atomic_t stops) {
    if (wait_state.continues != wait_state.continues_seen) {
        wait_state.continues_seen = wait_state.continues;
        if (wait_state.key_mode_set != 0 && !still_in_key_mode()) {
            give_terminal_back_now();
            wait_state.stops = wait_state.stops + 1;
        }
    }
    return wait_state.stops != stops || wait_state.key_mode_set == 0;
}

// One byte of the key, awaited up to `timeout` (nullptr: for ever), sending the paste mode as
// the terminal takes it meanwhile; `stops` as when the key began.
Got read_key_byte(unsigned char& byte, const struct timespec* timeout, std::sig_atomic_t stops) {
    for (bool last_look = false;; ) {
        // A signal that came meanwhile acts first: a byte typed after a Ctrl-Z is the shell's.
        ppoll(nullptr, 0, &no_wait, &wait_state.open_mask);
        if (cut_since(stops)) return Got::cut;
        const ssize_t got = read(wait_state.terminal, &byte, 1);
        if (got == 1) return Got::byte;
        if (got < 0 && errno != EAGAIN) return Got::gone;
        if (last_look) return Got::none;
        const bool owed = !send_paste_mode();
        switch (sleep_on_terminal(timeout, static_cast<short>(POLLIN | (owed ? POLLOUT : 0)))) {
        case Woke::timeout: return Got::none;
        case Woke::hangup: return Got::gone;
        case Woke::blind: last_look = timeout != nullptr; break;
        case Woke::look_again: break;
        }
    }
}

// Reads one key, whole (see key_press.hpp): false where a stop cut it in the middle. Whatever
// of it comes later is read as typed, by the shell while the job is stopped, and by the wait
// after fg. A terminal that has gone ends the key, and the wait with it.
bool read_key() {
    const std::sig_atomic_t stops = wait_state.stops;
    unsigned char first;
    Got got = read_key_byte(first, nullptr, stops);
    if (got == Got::byte) {
        key::take_rest_of_key(first, [&got, stops](unsigned char& byte, key::Await await) {
            if (got == Got::cut || got == Got::gone) return false;
            got = read_key_byte(byte, await == key::Await::paste_byte ? &paste_byte_wait : &key_byte_wait, stops);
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
        if (sleep_on_terminal(nullptr, POLLOUT) == Woke::hangup) break;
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
        wait_state.terminal = open_terminal();
        wait_state.own_terminal = wait_state.terminal >= 0;
        if (!wait_state.own_terminal) wait_state.terminal = STDIN_FILENO;
        // Bracketed paste needs writes that cannot sleep: the wait's own description.
        wait_state.marks_pastes = wait_state.own_terminal && terminal_marks_pastes();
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

    ~KeyWait() {
        give_terminal_back();
        for (int s = 1; s < NSIG; ++s) {
            if (wait_state.handled[s]) sigaction(s, &wait_state.previous[s], nullptr);
        }
        if (wait_state.own_terminal) close(wait_state.terminal);
        sigprocmask(SIG_SETMASK, &wait_state.found_mask, nullptr);
    }

    KeyWait(const KeyWait&) = delete;
    KeyWait& operator=(const KeyWait&) = delete;
};

}  // namespace

bool wait_for_terminal_key(Console& console, std::string_view asking, bool show_again) {
    const auto show = [&] { return show_line(console, asking); };
    const KeyWait wait;
    std::sig_atomic_t stops_seen = wait_state.stops;
    if (!unblocked(show)) return false;
    for (;;) {
        const std::sig_atomic_t stops = wait_state.stops;
        if (!unblocked(await_foreground)) return true;
        // A continue while the terminal was not taken ends a stop that the wait did not make
        // itself: by SIGTTIN in the background, or SIGSTOP.
        if (wait_state.continues != wait_state.continues_seen) {
            wait_state.continues_seen = wait_state.continues;
            wait_state.stops = wait_state.stops + 1;
        }
        if (wait_state.stops != stops) continue;  // stopped while looking: look again
        // After a stop, the line is shown again in the foreground, under whatever the shell
        // wrote meanwhile; then the foreground is looked at again, in case a stop came while
        // the line was written.
        if (stops != stops_seen) {
            stops_seen = stops;
            if (show_again && !unblocked(show)) return false;
            continue;
        }
        if (!take_terminal()) return true;
        if (read_key()) return true;
    }
}

}  // namespace silnia
