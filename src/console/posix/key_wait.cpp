// The key wait on a terminal, and its signal handling. The loop: foreground check -> key mode
// (bracketed paste on, once the terminal takes output) -> the asking line shown again after a
// SIGCONT -> ppoll() -> read the key. What it keeps true:
// - `wait_state` is written only with every signal blocked: in a handler (each runs with all
//   blocked), or in the wait outside its windows, where the signals are open: the asking
//   line's write, the foreground check, and every ppoll() that passes `open_mask`.
// - No call sleeps while the signals are blocked, but the key's reads, a tenth of a second
//   each: each read is followed by a window (a ppoll() with no wait), so that Ctrl-C, SIGTERM
//   or Ctrl-Z acts within a tenth of a second, in the middle of a paste too. The paste mode's
//   sequences are written only once ppoll() says that the terminal takes output, which it
//   then takes whole; the wait for that is itself a window.
// - SIGTTIN and SIGTTOU are never blocked, so that the terminal driver stops a background read
//   or tcsetattr() by them.
// - tcsetattr() and the paste mode's sequences only in the foreground process group, as
//   tcgetpgrp() tells without the terminal's lock (a handler never reads the terminal), and
//   after a SIGCONT only once the check has been made again; the saved termios go back only if
//   the key mode was set, and the paste mode goes off only if it went on.
// - Outside the key's own reads the mode is VMIN 1, VTIME 0, so that a shell given the
//   terminal by a kill -9 still blocks in its read. The key's reads are VMIN 0, VTIME 1.
// - Bracketed paste is on only while the key mode is set: the terminal is given back with
//   both, the paste mode's sequence first.
// - An ending signal restores the terminal and ends the process by that signal; SIGTSTP
//   restores it and stops; SIGCONT is counted. All handlers are SA_RESTART, and those that
//   return keep errno. errno is read only right after the call that set it, where no handler
//   can have run since (a handler runs before a system call's wrapper sets errno), or with
//   every handled signal blocked.
#include "console/posix/key_wait.hpp"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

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
constexpr struct timespec no_wait {0, 0};

// Bracketed paste (xterm's private mode 2004): the terminal marks a paste with ESC [ 200 ~ and
// ESC [ 201 ~, so that the key grammar takes it whole as one key. Written to the terminal on
// standard input, the one whose mode the wait takes, never into redirected output.
constexpr std::string_view paste_mode_on = "\033[?2004h";
constexpr std::string_view paste_mode_off = "\033[?2004l";

// What the handlers share with the wait, and what the wait needs to undo at its end.
struct WaitState {
    struct termios saved_termios;               // the shell's settings, to give back
    volatile std::sig_atomic_t key_mode_set;    // the terminal is in the wait's mode
    volatile std::sig_atomic_t paste_mode_set;  // paste_mode_on has gone out, and its off not yet
    volatile std::sig_atomic_t sigcont_count;
    bool paste_wanted;                          // the terminal is one to mark pastes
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

// As readline decides: a terminal that TERM does not name, or names "dumb" (Emacs' shell
// buffer), gets no paste mode.
bool terminal_marks_pastes() {
    const char* const term = std::getenv("TERM");
    return term != nullptr && std::string_view(term) != "" && std::string_view(term) != "dumb";
}

enum class Written { whole, no_room, failed };

// Writes a paste mode sequence to the terminal if it takes output now, as ppoll() tells with
// no wait; async-signal-safe. It never sleeps in write(): a terminal that takes any output has
// room for far more than the sequence, and one whose output is stopped (tcflow(), hardware
// flow control) or full takes none. On a terminal opened only for reading it fails.
Written write_sequence_now(std::string_view sequence) {
    pollfd out{STDIN_FILENO, POLLOUT, 0};
    const int ready = ppoll(&out, 1, &no_wait, nullptr);
    if (ready == 0) return Written::no_room;
    if (ready < 0 || (out.revents & POLLOUT) == 0) return Written::failed;
    const ssize_t written = write(STDIN_FILENO, sequence.data(), sequence.size());
    if (written == static_cast<ssize_t>(sequence.size())) return Written::whole;
    return written < 0 && errno == EAGAIN ? Written::no_room : Written::failed;
}

// The terminal as it was found, as far as it can be given back at once; async-signal-safe.
// The paste mode's sequence goes first, while the key mode, with no output flow control, is
// still in force, so that a Ctrl-S cannot hold it up; where the terminal takes no output it
// stays on (docs/terminal.md says how to turn it off), and the settings go back all the same.
void restore_terminal() {
    if ((wait_state.key_mode_set == 0 && wait_state.paste_mode_set == 0) || !in_foreground()) return;
    if (wait_state.paste_mode_set != 0 && write_sequence_now(paste_mode_off) != Written::no_room) {
        wait_state.paste_mode_set = 0;
    }
    if (wait_state.key_mode_set != 0) tcsetattr(STDIN_FILENO, TCSANOW, &wait_state.saved_termios);
    wait_state.key_mode_set = 0;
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
    const int found_errno = errno;
    restore_terminal();
    act_by_default(SIGTSTP);
    sigaction(SIGTSTP, &wait_state.tstp_action, nullptr);
    errno = found_errno;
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

// The termios to give back are read anew, as the shell may have changed them meanwhile.
void set_key_mode() {
    const bool taking = wait_state.key_mode_set == 0;
    if (taking && tcgetattr(STDIN_FILENO, &wait_state.saved_termios) != 0) return;
    if (enter_key_mode(1, 0)) wait_state.key_mode_set = 1;
}

// Whether bracketed paste is still to go on: the key mode is set, and the terminal takes the
// mode and has not been given it yet.
bool paste_mode_due() {
    return wait_state.paste_wanted && wait_state.key_mode_set != 0 && wait_state.paste_mode_set == 0;
}

// Turns bracketed paste on if the terminal takes output now; else the wait's sleep also waits
// for it to, and a key that comes first is read without the mode. A terminal that cannot
// take the sequence at all is left without.
void turn_paste_mode_on() {
    switch (write_sequence_now(paste_mode_on)) {
    case Written::whole: wait_state.paste_mode_set = 1; break;
    case Written::no_room: break;
    case Written::failed: wait_state.paste_wanted = false; break;
    }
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

// The terminal given back as found at the wait's end, waiting as long as it takes: where the
// terminal takes no output, the paste mode's sequence waits in a window until it does (a
// Ctrl-C or a SIGTERM meanwhile ends the program, the settings given back), and in the
// foreground (after a stop and bg, the job stops again as a read there would, until fg); then
// the settings.
void give_terminal_back() {
    while (wait_state.paste_mode_set != 0) {
        if (!in_foreground()) {
            if (!unblocked(await_foreground)) break;
            continue;
        }
        if (write_sequence_now(paste_mode_off) != Written::no_room) {
            wait_state.paste_mode_set = 0;
        } else {
            pollfd out{STDIN_FILENO, POLLOUT, 0};
            if (ppoll(&out, 1, nullptr, &wait_state.open_mask) < 0 && errno != EINTR) break;
        }
    }
    restore_terminal();
}

// A window: every signal that came meanwhile is handled here. True if the key mode is still
// set, false where a handler gave the terminal back (a stop, or a stop that the system
// dropped) and the key was cut.
bool let_signals_through() {
    ppoll(nullptr, 0, &no_wait, &wait_state.open_mask);
    return wait_state.key_mode_set != 0;
}

enum class Got { byte, none, cut, failure };

// One byte of the key, awaited `waits` times the key's byte timeout: by the terminal's own
// timer (VMIN 0, VTIME), or, where the terminal was left non-blocking and so a read does not
// wait, by ppoll(). Runs with the handled signals blocked, with a window after each read.
Got read_key_byte(unsigned char& byte, int waits) {
    for (; waits > 0; --waits) {
        ssize_t got = read(STDIN_FILENO, &byte, 1);
        if (got < 0 && errno == EAGAIN) {
            pollfd key{STDIN_FILENO, POLLIN, 0};
            if (ppoll(&key, 1, &key_byte_wait, nullptr) > 0) got = read(STDIN_FILENO, &byte, 1);
        }
        if (got < 0 && errno != EAGAIN) return Got::failure;
        if (!let_signals_through()) return Got::cut;
        if (got == 1) return Got::byte;
    }
    return Got::none;
}

enum class KeyRead { key, flushed, cut, failed };

// Reads the key that ppoll() said is there, whole (see key_press.hpp), with VMIN 0: a key
// flushed away since by Ctrl-C or Ctrl-Z (whose signal acts in the window after the read)
// cannot block the read, and a byte of the key still on its way is waited for a tenth of a
// second. A stop in the middle cuts the key: whatever of it comes later is read as typed, by
// the shell while the job is stopped, and by the wait after fg.
KeyRead read_key() {
    if (!enter_key_mode(0, key_byte_timeout)) return KeyRead::failed;
    bool cut = false;
    const auto next = [&cut](unsigned char& byte, key::Await await) {
        if (cut) return false;
        const Got got = read_key_byte(byte, await == key::Await::paste_byte ? paste_byte_waits : 1);
        cut = got == Got::cut;
        return got == Got::byte;
    };
    unsigned char first;
    const Got got = read_key_byte(first, 1);
    if (got == Got::byte) key::take_rest_of_key(first, next);
    if (got == Got::cut || cut) return KeyRead::cut;
    // Back to VMIN 1 at once, so that only the reads leave VMIN 0 to a kill -9.
    if (!enter_key_mode(1, 0)) return KeyRead::failed;
    if (got == Got::none) return KeyRead::flushed;
    return got == Got::byte ? KeyRead::key : KeyRead::failed;
}

// While alive: a handler on each signal that has one, unless the parent ignores it (SIGCONT
// aside: a continue comes anyway), and every signal but SIGTTIN and SIGTTOU blocked outside
// the windows. At the end: the terminal given back, then the handlers, then the mask, so that
// a signal blocked meanwhile acts as without the wait. The signals that the C library keeps
// for itself (sigaction() refuses them) are left as they are.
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
        wait_state.paste_wanted = terminal_marks_pastes();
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
        give_terminal_back();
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
        if (paste_mode_due()) turn_paste_mode_on();
        // The mode is set before the line is shown again, so that a key typed as soon as the
        // line shows is neither echoed nor held for a line; then the check is made again, in
        // case a stop came while the line was written.
        if (showing_again) {
            showing_again = false;
            if (!unblocked(show)) return false;
            continue;
        }
        // Where the paste mode could not go on yet (the terminal's output stopped, or full),
        // the sleep waits for the terminal to take it too; a key is read all the same.
        const bool paste_due = paste_mode_due();
        pollfd key{STDIN_FILENO, static_cast<short>(POLLIN | (paste_due ? POLLOUT : 0)), 0};
        // A handler that returned (SIGCONT's, or SIGTSTP's for a stop the system dropped) ends
        // the sleep with EINTR, as does an emulator's stray signal: check the foreground
        // again. Any other failure (ENOMEM, EINVAL under a limit of no descriptors) goes on to
        // the key's own read, which waits a tenth of a second for a byte: the loop cannot
        // spin, and a key still ends the wait.
        if (ppoll(&key, 1, nullptr, &wait_state.open_mask) < 0 && errno == EINTR) continue;
        if (key.revents == POLLOUT) continue;  // room for the paste mode: it goes on above
        // The line's read took everything up to its line feed, and a terminal hands out one
        // line a read, so the key is read from the terminal itself.
        const KeyRead read = read_key();
        if (read == KeyRead::cut) continue;  // the line shown again after the continue
        if (read != KeyRead::flushed) return true;
        if ((key.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
    }
}

}  // namespace silnia
