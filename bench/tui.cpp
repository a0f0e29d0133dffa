// The terminal client's keystroke: a key press folded into the state and the
// whole screen painted and written to a pseudo-terminal, over a transcript
// of 10,000 screen rows, against writing one full 80x24 frame of plain text
// to the same pseudo-terminal (the least any full repaint costs). A thread
// drains the terminal side as a terminal emulator would. Also the bytes one
// keystroke writes against the bytes of that plain frame.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "tui/input.h"
#include "tui/render.h"
#include "tui/state.h"
#include "tui/ui.h"
#include "util/fileio.h"

using namespace moxel;
using namespace moxel::tui;

namespace {

constexpr std::size_t kCols = 80, kRows = 24;
constexpr std::size_t kTranscriptRows = 10000;
constexpr int kKeystrokes = 4000;

struct Pty {
  int master = -1, slave = -1;
  std::atomic<bool> stop{false};
  std::thread drain;

  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) std::abort();
    slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    if (slave < 0) std::abort();
    struct termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
    struct winsize ws{};
    ws.ws_col = kCols;
    ws.ws_row = kRows;
    ::ioctl(slave, TIOCSWINSZ, &ws);
    drain = std::thread([this] {
      char buf[65536];
      while (!stop.load()) {
        if (::read(master, buf, sizeof buf) <= 0) break;
      }
    });
  }
  ~Pty() {
    stop = true;
    ::close(slave);
    ::close(master);
    drain.join();
  }
};

// A session whose transcript is 10,000 rows at 80 columns.
App big_app() {
  App app;
  app.autonomy = "L2";
  app.replaying = false;
  app.session_id = "2026-12-14-131121-calm-fox";
  app.pid = 4242;
  std::mt19937_64 rng(7);
  std::size_t rows = 0;
  for (std::size_t i = 0; rows < kTranscriptRows; ++i) {
    fs::Entry e = bench::realistic_entry(rng, i);
    char id[32];
    std::snprintf(id, sizeof id, "01J9ZC4K2M%016zu", i);
    e.id = id;
    for (const auto& line : render::entry_summary_line(e, app.expanded)) rows += ui::wrap_text(line, kCols - 1).size();
    rows += 1;
    apply_entry(app, std::move(e));
  }
  // Whatever the mix left running is over: the bar and the window are those
  // of an idle session.
  app.running_cells.clear();
  app.running_scripts.clear();
  app.update_cell_busy();
  app.agent_run_open = false;
  app.update_agent_busy();
  return app;
}

std::string plain_frame() {
  std::string frame;
  for (std::size_t y = 0; y < kRows; ++y) {
    ui::move_to(frame, 0, y);
    for (std::size_t x = 0; x < kCols; ++x) frame += static_cast<char>('a' + (x + y) % 26);
  }
  return frame;
}

}  // namespace

int main() {
  Pty pty;
  App app = big_app();
  const std::string ref_frame = plain_frame();

  double ours = 1e9, ref = 1e9;
  std::size_t bytes = 0;
  for (int round = 0; round < 3; ++round) {
    std::size_t written = 0;
    const double t_ours = bench::seconds([&] {
      for (int i = 0; i < kKeystrokes; ++i) {
        // Typing and erasing keeps the composer short.
        const keys::Key key = i % 2 == 0 ? keys::ch('x') : keys::key(keys::Code::Backspace);
        (void)input::dispatch(app, key);
        const std::string frame = ui::paint_frame(app, kCols, kRows, false);
        written += frame.size();
        (void)write_all(pty.slave, frame);
      }
    });
    const double t_ref = bench::seconds([&] {
      for (int i = 0; i < kKeystrokes; ++i) (void)write_all(pty.slave, ref_frame);
    });
    ours = std::min(ours, t_ours / kKeystrokes);
    ref = std::min(ref, t_ref / kKeystrokes);
    bytes = written / kKeystrokes;
  }
  std::printf("tui keystroke ours=%.1fus ref=%.1fus ratio=%.2f target=0.2\n", ours * 1e6, ref * 1e6, ref / ours);
  std::printf("tui bytes_per_keystroke ours=%zuB ref=%zuB ratio=%.2f target=none\n", bytes, ref_frame.size(),
              static_cast<double>(ref_frame.size()) / static_cast<double>(bytes));
  return 0;
}
