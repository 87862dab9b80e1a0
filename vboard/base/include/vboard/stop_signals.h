// How a program that keeps a board on (the daemon, the panel demo) ends: on
// SIGINT or SIGTERM, taken by one wait rather than by a handler that could
// land on any of its threads.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace vboard {

// Blocks the two in the calling thread, and so in every thread it starts
// from here on; call it before the first one.
inline sigset_t block_stop_signals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  return stop;
}

// Waits for one of them; which one came.
inline int wait_for_stop(const sigset_t& stop) {
  int sig = 0;
  sigwait(&stop, &sig);
  return sig;
}

}  // namespace vboard
