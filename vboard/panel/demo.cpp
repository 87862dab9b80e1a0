// vboard_panel_demo: a machine in real time with its panel, to develop the
// page against.
//   vboard_panel_demo [--bpp 16|32]          something moves on the screen
//   vboard_panel_demo --test [--bpp 16|32]   the browser tests' host: a still
//       screen, and the tests' actions (POST /api/host/NAME, see host.h)
//   --record DIR: the record button saves its recordings in DIR (no
//       program runs on this board, so they start none)
// Prints "panel: URL" once it serves; SIGINT or SIGTERM ends it.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

#include "host.h"
#include "vboard/machine.h"
#include "vboard/real_time_loop.h"
#include "vboard/stop_signals.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: vboard_panel_demo [--test] [--bpp 16|32] [--record DIR]\n");
  return 2;
}

// Bands that slide across the screen, a square that bounces, and the
// seconds as a row of blocks: enough to see it is live.
void draw(vboard::Machine& m, unsigned frame) {
  using vboard::fill;
  const int W = vboard::Framebuffer::kWidth, H = vboard::Framebuffer::kHeight;
  for (int band = 0; band < 8; ++band) {
    const uint32_t shade = uint32_t((band * 32 + frame * 2) & 0xff);
    fill(m, band * W / 8, 0, W / 8, H, shade << 16 | (255 - shade) << 8 | 0x60);
  }
  const int span = W - 40, t = int(frame * 4 % unsigned(2 * span));
  const int x = t < span ? t : 2 * span - t;
  fill(m, x, H / 2 - 20, 40, 40, 0xffffff);
  const unsigned seconds = frame / 30 % 16;
  for (unsigned s = 0; s < 16; ++s) fill(m, 8 + int(s) * 14, H - 18, 10, 10, s < seconds ? 0xffd000 : 0x202020);
}

}  // namespace

int main(int argc, char** argv) {
  bool test = false;
  vboard::PanelServer::Recording recording;
  vboard::Options o;
  o.clock = vboard::Clock::Mode::kRealTime;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--test") == 0) {
      test = true;
    } else if (std::strcmp(argv[i], "--bpp") == 0 && i + 1 < argc) {
      o.bpp = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--record") == 0 && i + 1 < argc) {
      recording.dir = argv[++i];
    } else {
      return usage();
    }
  }

  // Every thread started from here on leaves the two signals to the wait.
  const sigset_t stop_signals = vboard::block_stop_signals();

  try {
    vboard::Machine m(o);
    std::mutex lock;
    vboard::Install install(m);
    vboard::RealTimeLoop keep_time(m, lock);
    vboard::Program program;
    vboard::PanelServer panel(m, lock, test ? vboard::test_actions(m, program) : vboard::PanelServer::Actions{}, {},
                              recording);

    bool stopping = false;
    std::thread drawer;
    if (!test) {
      drawer = std::thread([&] {
        for (unsigned frame = 0;; ++frame) {
          {
            std::lock_guard<std::mutex> hold(lock);
            if (stopping) return;
            draw(m, frame);
          }
          m.changes.bump();
          std::this_thread::sleep_for(std::chrono::milliseconds(33));
        }
      });
    }
    std::thread waiter([&] {
      vboard::wait_for_stop(stop_signals);
      {
        std::lock_guard<std::mutex> hold(lock);
        stopping = true;
      }
      program.quit();
    });

    std::printf("panel: %s\n", panel.url().c_str());
    std::fflush(stdout);
    program.serve();  // this thread is the program, until a signal

    waiter.join();
    if (drawer.joinable()) drawer.join();
    panel.stop();
    std::printf("panel: stopped\n");
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vboard_panel_demo: %s\n", e.what());
    return 1;
  }
}
