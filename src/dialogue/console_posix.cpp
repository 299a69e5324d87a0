// The console services on Linux and other POSIX systems, standing in for a console host.
//
// A terminal already interprets the colour sequences, so there is no mode to set; it is taken
// to be UTF-8, so the code page 852 text is shown in UTF-8 there, while a pipe or a file gets
// the bytes unchanged; standard error likewise.
//
// The key wait on a terminal puts it in non-canonical, no-echo mode for one key and gives the
// settings back on every way out that can be caught, as a careful full-screen program does:
// - the handlers do the least: an ending signal gives the settings back and ends the process
//   by that same signal; Ctrl-Z gives them back and stops; a continue is only noted;
// - the terminal driver decides what the background means, through reads of no bytes: with
//   SIGTTIN held such a read tells whether the terminal is the program's to touch; let
//   through, it stops the job in the background as any read there does, until fg, or fails
//   where the job cannot be stopped (SIGTTIN ignored or blocked by whoever started the
//   program, or no job control), which ends the wait;
// - the wait itself takes its mode up again, and shows its line again, when it is back in the
//   foreground after a continue. Every signal but SIGTTIN and SIGTTOU is held everywhere but
//   in its ppoll(), its look at the terminal and its writes, so that none slips in between a
//   look at a flag and the sleep; SIGTTIN and SIGTTOU are never held there, so that the
//   driver stops a background read or change of settings. Every handler is SA_RESTART, so
//   that none cuts a write short;
// - the mode left behind by what no program can catch (kill -9, a stop by SIGSTOP) still
//   blocks a shell's read (VMIN 1), so that a shell that gives no settings back (dash) does
//   not take the terminal for ended; the key itself is read with VMIN 0, so that a key
//   flushed away by Ctrl-C or Ctrl-Z after ppoll() cannot block the read with the signal held.
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string_view>

#include "dialogue/console.hpp"
#include "dialogue/cp852_utf8.hpp"

namespace silnia {
namespace {

// ---- The handlers, and the state they share with the wait

// The settings to give back, and whether the terminal is in the wait's mode now; both change
// only while signals are held: in the wait's own code, or in a handler.
struct termios shell_settings;
volatile std::sig_atomic_t mode_taken = 0;
// A continue (after fg or bg, or the SIGCONT that kill sends a stopped job) not yet looked at.
volatile std::sig_atomic_t continued = 0;
// The stop handler as installed, for it to put itself back after the stop.
struct sigaction stop_action;

// Whether the terminal on standard input is the program's to touch: its process group is the
// terminal's foreground group, or the terminal is not the controlling one, which job control
// does not reach. It reads no bytes, which takes nothing from the terminal, and lets the
// terminal driver judge the read: with SIGTTIN held (in a handler, at the wait's end) a read
// from the background fails, so this only looks; with SIGTTIN let through (in the wait) the
// driver stops the job there, as any read from the background, and this returns once fg has
// made the terminal the program's. It is false also where the job cannot be stopped (SIGTTIN
// ignored or blocked by whoever started the program, or no job control) and where the
// terminal has failed.
bool terminal_is_ours() {
    char none;
    return read(STDIN_FILENO, &none, 0) == 0;
}

void give_terminal_back() {
    if (mode_taken != 0 && terminal_is_ours()) {
        tcsetattr(STDIN_FILENO, TCSANOW, &shell_settings);
        mode_taken = 0;
    }
}

// The signal mask from before the wait, but for SIGCONT: in force while the wait sleeps or
// writes, and the one a handler lets its own signal through with. A continue comes whatever
// its disposition or mask, so the wait notes it even where whoever started the program
// blocked or ignored SIGCONT.
sigset_t open_mask;

// Raises `signal_number` at its default action from inside its own handler, where it is held,
// and lets it through: the process ends or stops right here. Letting it through lets any other
// signal pending and not held before the wait through too, whose handler then runs inside this
// one; every handler ends its process or stops it, or only notes a continue.
void act_by_default(int signal_number) {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigaction(signal_number, &default_action, nullptr);
    raise(signal_number);
    sigprocmask(SIG_SETMASK, &open_mask, nullptr);
}

// Every signal that ends the process by default: the settings back, then the same death.
extern "C" void give_back_and_end(int signal_number) {
    give_terminal_back();
    act_by_default(signal_number);
}

// Ctrl-Z: the settings back, then SIGTSTP's own stop. Without job control (an orphaned process
// group) the system drops that stop, and the wait takes its mode up again at once.
extern "C" void give_back_and_stop(int) {
    const int saved_errno = errno;
    give_terminal_back();
    act_by_default(SIGTSTP);
    sigaction(SIGTSTP, &stop_action, nullptr);
    errno = saved_errno;
}

extern "C" void note_continue(int) { continued = 1; }

using Handler = void (*)(int);

// The handler for each signal, or none: the signals that cannot be caught, and those whose
// default action, as Linux has it, neither ends the process nor stops it at the keyboard.
Handler handler_for(int signal_number) {
    switch (signal_number) {
    case SIGKILL: case SIGSTOP:
    case SIGTTIN: case SIGTTOU:  // their stop is what the background is for
    case SIGCHLD: case SIGURG:
#ifdef SIGWINCH
    case SIGWINCH:
#endif
        return nullptr;
    case SIGTSTP:
        return give_back_and_stop;
    case SIGCONT:
        return note_continue;
    default:
        return give_back_and_end;
    }
}

// ---- The mode

// One key at a time, no echo, the signal keys still live, with no timer; a read returns once
// `minimum` bytes have come (VMIN). TCSANOW, not TCSAFLUSH: a key typed ahead is the key
// waited for.
bool set_single_key_mode(cc_t minimum) {
    struct termios single_key = shell_settings;
    single_key.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    single_key.c_cc[VMIN] = minimum;
    single_key.c_cc[VTIME] = 0;
    return tcsetattr(STDIN_FILENO, TCSANOW, &single_key) == 0;
}

// The wait's mode. A read blocks until a key comes (VMIN 1), so that a shell that gets the
// terminal in this mode after a kill -9 still waits for its input; the wait itself reads only
// after ppoll() says a key is there, and with VMIN 0 (see `read_key()`). The settings to give
// back are read each time the mode is taken, as the shell may have changed them while the
// program was stopped.
void take_terminal() {
    if (mode_taken == 0 && tcgetattr(STDIN_FILENO, &shell_settings) != 0) return;
    if (set_single_key_mode(1)) mode_taken = 1;
}

// Reads the key that ppoll() said is there, in a mode that makes the read return at once:
// 1 with the key, 0 where a Ctrl-C or a Ctrl-Z has flushed it away since (its signal, held
// until the wait sleeps again, then acts), -1 on a failure.
int read_key() {
    if (!set_single_key_mode(0)) return -1;
    char key;
    return static_cast<int>(read(STDIN_FILENO, &key, 1));
}

// While alive: a handler on each signal that has one above, unless whoever started the
// program ignores that signal (SIGCONT aside, see `open_mask`); every signal held while a
// handler runs, and every one but SIGTTIN and SIGTTOU outside `sleep_until()` and `unheld()`.
// At the end the settings go back, then the handlers, then the signal mask, so that a signal
// held meanwhile acts as it would have without the wait.
class KeyWaitSignals {
public:
    KeyWaitSignals() {
        sigset_t all;
        sigfillset(&all);
        sigset_t held = all;
        sigdelset(&held, SIGTTIN);
        sigdelset(&held, SIGTTOU);
        sigprocmask(SIG_BLOCK, &held, &found_mask_);
        open_mask = found_mask_;
        sigdelset(&open_mask, SIGCONT);
        continued = 0;
        for (int s = 1; s < NSIG; ++s) {
            const Handler handler = handler_for(s);
            // Reading fails for the numbers that the C library keeps for itself.
            handled_[s] = handler != nullptr && sigaction(s, nullptr, &previous_[s]) == 0 &&
                          (previous_[s].sa_handler != SIG_IGN || s == SIGCONT);
            if (!handled_[s]) continue;
            struct sigaction action {};
            action.sa_handler = handler;
            action.sa_mask = all;
            action.sa_flags = SA_RESTART;
            if (s == SIGTSTP) stop_action = action;
            sigaction(s, &action, nullptr);
        }
    }

    ~KeyWaitSignals() {
        // SIGTTIN held, so that the look at the terminal only looks.
        sigset_t all;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, nullptr);
        give_terminal_back();
        for (int s = 1; s < NSIG; ++s) {
            if (handled_[s]) sigaction(s, &previous_[s], nullptr);
        }
        sigprocmask(SIG_SETMASK, &found_mask_, nullptr);
    }

    KeyWaitSignals(const KeyWaitSignals&) = delete;
    KeyWaitSignals& operator=(const KeyWaitSignals&) = delete;

    // Sleeps until `key` is ready or a signal has been handled.
    static int sleep_until(pollfd& key) { return ppoll(&key, 1, nullptr, &open_mask); }

    // Runs `action` with the signals let through, so that a write held up (Ctrl-S) does not
    // hold them up too.
    template <class Action>
    static void unheld(Action action) {
        sigset_t held;
        sigprocmask(SIG_SETMASK, &open_mask, &held);
        action();
        sigprocmask(SIG_SETMASK, &held, nullptr);
    }

private:
    // Static, as the state above is: one key wait at a time, and nothing large on the stack.
    inline static sigset_t found_mask_;
    inline static struct sigaction previous_[NSIG];
    inline static bool handled_[NSIG];
};

// ---- The console, and its key wait

// isatty() is tcgetattr() that succeeds; calling the latter saves the program a symbol to bind
// at every start.
bool is_terminal(int fd) {
    struct termios settings;
    return tcgetattr(fd, &settings) == 0;
}

// Writes code page 852 text to a stream: in UTF-8 where the stream is a terminal, else as it is.
void write_cp852(std::FILE* stream, bool terminal, std::string_view bytes) {
    if (terminal) {
        write_utf8(stream, bytes);
    } else {
        std::fwrite(bytes.data(), 1, bytes.size(), stream);
    }
}

class PosixConsole final : public Console {
public:
    PosixConsole() : terminal_out_(is_terminal(STDOUT_FILENO)) {}

    void write(std::string_view bytes) override { write_cp852(stdout, terminal_out_, bytes); }

    // The stream's error flag stays set once a write or a flush has failed.
    bool flush() override { return std::fflush(stdout) == 0 && std::ferror(stdout) == 0; }

    int read_byte() override { return std::getc(stdin); }

    // ppoll() with no descriptor sleeps as nanosleep() does, and the key wait needs it anyway:
    // one C library function fewer to bind at every start. No handler is installed here, so
    // no signal cuts the sleep short: after a stop and a continue the system resumes it.
    void pause(std::uint32_t milliseconds) override {
        const struct timespec duration {
            static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1'000'000L
        };
        ppoll(nullptr, 0, &duration, nullptr);
    }

    void wait_for_key(std::string_view asking) override {
        if (!is_terminal(STDIN_FILENO)) {
            show(asking);
            // The key comes from the stream that held the line; end of input ends the wait.
            std::getc(stdin);
            return;
        }
        const KeyWaitSignals signals;
        signals.unheld([&] { show(asking); });
        for (;;) {
            // In the background this stops until fg, and the continue is noted by the time it
            // returns; where it cannot stop, there is nothing to wait for.
            bool ours = false;
            signals.unheld([&] { ours = terminal_is_ours(); });
            if (!ours) return;
            take_terminal();
            if (continued != 0) {
                continued = 0;
                // Below what the shell wrote meanwhile; a pipe or a file holds the line once.
                if (terminal_out_) {
                    signals.unheld([&] { show(asking); });
                    continue;  // a stop while the line went out gave the mode back
                }
            }
            pollfd key{STDIN_FILENO, POLLIN, 0};
            const int ready = signals.sleep_until(key);
            if (ready < 0 && errno == EINTR) continue;
            // The line's read took everything up to its line feed, and a terminal hands out one
            // line a read, so nothing of the key waits in the stream's buffer: the key is read
            // from the terminal itself. Nothing to read is a key flushed away since ppoll(),
            // unless the terminal has hung up or failed.
            if (ready < 0 || read_key() != 0) return;
            if ((key.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return;
        }
    }

    // Rare, so standard error is looked at only here; unbuffered, it takes the line in one write.
    void write_error(std::string_view line) override {
        write_cp852(stderr, is_terminal(STDERR_FILENO), line);
        std::fflush(stderr);
    }

private:
    // The asking line, as a line of its own, on screen at once.
    void show(std::string_view line) {
        write(line);
        write("\n");
        flush();
    }

    bool terminal_out_;  // standard output is a terminal, taken to show UTF-8
};

}  // namespace

int run_on_platform_console(int (*dialogue)(Console&)) {
    PosixConsole console;
    return dialogue(console);
}

}  // namespace silnia
