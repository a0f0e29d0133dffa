/*
 * Switches the terminal into raw full-screen mode and back, reads its size, and reads keys on a
 * thread of their own. The descriptor, the saved settings and the raw flag are file-scope globals
 * guarded by one mutex, which restore_from_signal reads without taking. Terminal::enter installs
 * the crash and terminate handlers once, after raw mode and the screen are set up. KeyReader::run
 * buffers the bytes it reads for keys::decode, and decodes any leftovers as final when no byte
 * follows within a short wait.
 */
#include "tui/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>

#include "tui/ui.h"
#include "util/child_process.h"
#include "util/fileio.h"
#include "util/os_error.h"

namespace moxel::tui::terminal {

namespace {

// Bracketed paste goes off with the rest: a shell or an editor that gets
// the terminal next must not receive pastes wrapped in markers.
constexpr std::string_view kRestoreScreen =
    "\x1b[?25h\x1b[?1049l\x1b[?1006l\x1b[?1015l\x1b[?1003l\x1b[?1002l\x1b[?1000l\x1b[?2004l";

// Raw-mode state, shared with the crash handler (which may only read it).
// Guarded by raw_mutex() outside of signal handlers.
std::mutex& raw_mutex() {
  static std::mutex m;
  return m;
}
// -1 until tty_fd_locked first succeeds; a failed open of /dev/tty leaves it at -1, so the next
// call tries again.
int g_tty_fd = -1;
struct termios g_saved{};
// Volatile sig_atomic_t so the signal handler can read and clear it; 1 while raw mode is on.
volatile sig_atomic_t g_raw = 0;

// Standard input when it is a terminal, else the controlling terminal.
int tty_fd_locked() {
  if (g_tty_fd >= 0) return g_tty_fd;
  if (::isatty(STDIN_FILENO)) {
    g_tty_fd = STDIN_FILENO;
  } else {
    g_tty_fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  }
  return g_tty_fd;
}

int enable_raw() {
  std::lock_guard lock(raw_mutex());
  // Already raw: the settings are not read again, so g_saved keeps those found before the first
  // switch.
  if (g_raw) return 0;
  const int fd = tty_fd_locked();
  if (fd < 0) return errno;
  struct termios t{};
  if (::tcgetattr(fd, &t) != 0) return errno;
  g_saved = t;
  ::cfmakeraw(&t);
  if (::tcsetattr(fd, TCSANOW, &t) != 0) return errno;
  g_raw = 1;
  return 0;
}

int disable_raw() {
  std::lock_guard lock(raw_mutex());
  if (!g_raw) return 0;
  if (::tcsetattr(g_tty_fd, TCSANOW, &g_saved) != 0) return errno;
  g_raw = 0;
  return 0;
}

// Only async-signal-safe calls: the settings and the screen back, then the
// signal's default action.
void on_crash_signal(int sig) {
  const int saved_errno = errno;
  restore_from_signal();
  ::signal(sig, SIG_DFL);
  errno = saved_errno;
  ::raise(sig);
}

std::terminate_handler g_previous_terminate = nullptr;

void on_terminate() {
  (void)restore_terminal();
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

void install_crash_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa{};
    sa.sa_handler = on_crash_signal;
    sigemptyset(&sa.sa_mask);
    // SA_RESETHAND restores the default action on entry and SA_NODEFER leaves the signal
    // unblocked, so the raise in on_crash_signal takes the default action at once.
    sa.sa_flags = SA_NODEFER | SA_RESETHAND;
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGQUIT}) ::sigaction(sig, &sa, nullptr);
    g_previous_terminate = std::set_terminate(on_terminate);
  });
}

}  // namespace

void restore_from_signal() {
  if (g_raw) {
    ::tcsetattr(g_tty_fd, TCSANOW, &g_saved);
    // Cleared at once, so a later restore_from_signal or restore_terminal finds raw mode off and
    // does not set the saved settings again.
    g_raw = 0;
    (void)!::write(STDOUT_FILENO, kRestoreScreen.data(), kRestoreScreen.size());
  }
}

int input_fd() {
  std::lock_guard lock(raw_mutex());
  return tty_fd_locked();
}

std::optional<std::pair<std::size_t, std::size_t>> size() {
  struct winsize ws{};
  // Standard output is asked first, since that is where the frame goes; failing that, the key
  // descriptor is asked. The result is columns, then rows.
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 ||
      ::ioctl(input_fd(), TIOCGWINSZ, &ws) == 0) {
    return std::pair<std::size_t, std::size_t>{ws.ws_col, ws.ws_row};
  }
  return std::nullopt;
}

int write_out(std::string_view bytes) { return write_all(STDOUT_FILENO, bytes); }

Result<Terminal> Terminal::enter(bool no_color) {
  if (int err = enable_raw()) return fail(os_error(err).context("enable raw mode"));
  if (int err = write_out("\x1b[?1049h")) return fail(os_error(err).context("enter alt screen"));
  if (int err = write_out("\x1b[?25l")) return fail(os_error(err).context("hide cursor"));
  // Pasted text arrives marked as a paste, not as keys that would send it
  // line by line.
  (void)write_out("\x1b[?2004h\x1b[2J");
  install_crash_handlers();
  return Terminal(no_color, true);
}

Terminal& Terminal::operator=(Terminal&& o) noexcept {
  if (this != &o) {
    // The terminal this object held is given back first; the moved-from object is left with raw_
    // false, so its destructor does nothing.
    if (raw_) (void)restore_terminal();
    no_color_ = o.no_color_;
    raw_ = std::exchange(o.raw_, false);
  }
  return *this;
}

Terminal::~Terminal() {
  if (raw_) (void)restore_terminal();
}

Result<void> Terminal::paint(const App& app) const {
  const auto sz = size();
  if (!sz) return fail(os_error(errno).context("read terminal size"));
  (void)write_out(ui::paint_frame(app, sz->first, sz->second, no_color_));
  return {};
}

Result<void> restore_terminal() {
  (void)write_out(kRestoreScreen);
  if (int err = disable_raw()) return fail(os_error(err).context("disable raw mode"));
  return {};
}

Result<void> KeyReader::start(Sink sink) {
  if (thread_.joinable()) return {};
  auto pipe = make_pipe();
  if (!pipe) return fail(os_error(pipe.error()).context("make key reader wake-up pipe"));
  wake_read_ = std::move(pipe->read);
  wake_write_ = std::move(pipe->write);
  const int fd = input_fd();
  if (fd < 0) return fail(os_error(errno).context("open terminal"));
  // The thread uses this, so the KeyReader must outlive it; stop, which the destructor also runs,
  // joins it.
  thread_ = std::thread([this, fd, sink = std::move(sink)]() mutable { run(fd, std::move(sink)); });
  return {};
}

void KeyReader::stop() {
  if (!thread_.joinable()) return;
  const char b = 0;
  (void)!::write(wake_write_.get(), &b, 1);
  thread_.join();
  wake_read_.reset();
  wake_write_.reset();
}

void KeyReader::run(int fd, Sink sink) {
  // A lone ESC waits this long for the rest of a sequence.
  constexpr int kEscWaitMs = 30;
  constexpr int kMaxErrorsInARow = 10;
  std::string buffer;
  int errors = 0;
  for (;;) {
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    // Bytes that decode left in the buffer (an unfinished sequence) make poll wait only
    // kEscWaitMs; otherwise it waits without limit.
    const int timeout = buffer.empty() ? -1 : kEscWaitMs;
    const int ready = ::poll(fds, 2, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      sink(InputError{os_error_text(errno)});
      sink(InputEnd{});
      return;
    }
    // The wake-up is checked before the terminal, so stop ends the thread even when keys are also
    // ready.
    if (fds[1].revents != 0) return;
    if (ready == 0) {
      // Timed out with bytes pending: decode is told that no more follow, so they are decoded as
      // they stand.
      for (auto& e : keys::decode(buffer, true)) sink(std::move(e));
      continue;
    }
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) {
      sink(InputEnd{});
      return;
    }
    if (n < 0) {
      const int err = errno;
      if (err == EINTR || err == EAGAIN) continue;
      sink(InputError{os_error_text(err)});
      // EIO: the terminal is gone (hung up); nothing more will come.
      if (++errors >= kMaxErrorsInARow || err == EIO) {
        sink(InputEnd{});
        return;
      }
      ::poll(nullptr, 0, 100);
      continue;
    }
    errors = 0;
    buffer.append(chunk, static_cast<std::size_t>(n));
    for (auto& e : keys::decode(buffer, false)) sink(std::move(e));
  }
}

}  // namespace moxel::tui::terminal
