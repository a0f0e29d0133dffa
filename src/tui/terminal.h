#pragma once
// The terminal itself: full-screen mode on and off, its size, and the key
// reader.
//
// Raw mode works on standard input when it is a terminal, else on the
// controlling terminal (/dev/tty). The settings found when it is first
// switched on are kept and put back when it is switched off; switching
// twice either way does nothing. Whatever way the process ends, the
// terminal is given back: by `Terminal`'s destructor, by the terminate
// handler (an uncaught exception), and by a handler for the crash signals
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGQUIT), which
// restores the settings and the screen with async-signal-safe calls and then
// lets the signal take its default course.
//
// Keys are read on a thread of their own that waits with poll(2) on the
// terminal and on a wake-up pipe, so the descriptor is never made
// non-blocking: standard input and output usually share one open file, and
// a non-blocking standard output would fail writes with EAGAIN. The reader
// can be stopped and started again (the external editor must have the
// terminal to itself meanwhile).

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include "tui/keys.h"
#include "util/error.h"
#include "util/fd.h"

namespace moxel::tui {
struct App;
}

namespace moxel::tui::terminal {

// Columns and rows, or nothing when the size cannot be read.
std::optional<std::pair<std::size_t, std::size_t>> size();

// Writes all bytes to standard output (errors are the caller's to ignore).
int write_out(std::string_view bytes);

class Terminal {
 public:
  // Raw mode, alternate screen, hidden cursor, bracketed paste, cleared
  // screen.
  static Result<Terminal> enter(bool no_color);

  Terminal(Terminal&& o) noexcept : no_color_(o.no_color_), raw_(std::exchange(o.raw_, false)) {}
  Terminal& operator=(Terminal&& o) noexcept;
  ~Terminal();

  bool no_color() const { return no_color_; }
  bool raw() const { return raw_; }
  // For a caller that restores the terminal itself.
  void set_raw(bool raw) { raw_ = raw; }

  // Redraws the whole screen; fails only when the size cannot be read.
  Result<void> paint(const App& app) const;

 private:
  Terminal(bool no_color, bool raw) : no_color_(no_color), raw_(raw) {}
  bool no_color_;
  bool raw_;
};

// Cursor shown, alternate screen left, mouse reporting and bracketed paste
// off, then raw mode off (only that step's failure is reported, as "disable
// raw mode").
Result<void> restore_terminal();

// The same from a signal handler, with async-signal-safe calls only: the
// settings found at the start and the screen back, when raw mode is on.
void restore_from_signal();

// Events from the terminal, delivered on the reader thread.
struct InputError {
  std::string message;
};
struct InputEnd {};

class KeyReader {
 public:
  using Event = std::variant<keys::Event, InputError, InputEnd>;
  using Sink = std::function<void(Event)>;

  KeyReader() = default;
  ~KeyReader() { stop(); }
  KeyReader(const KeyReader&) = delete;
  KeyReader& operator=(const KeyReader&) = delete;

  // Starts reading; `sink` gets every event, on the reader thread.
  Result<void> start(Sink sink);
  // Stops reading and waits for the thread; nothing is read afterwards.
  void stop();
  bool running() const { return thread_.joinable(); }

 private:
  void run(int fd, Sink sink);
  std::thread thread_;
  UniqueFd wake_read_, wake_write_;
};

// The descriptor keys are read from: standard input, or /dev/tty.
int input_fd();

}  // namespace moxel::tui::terminal
