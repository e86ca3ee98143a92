// The batch's stops (batch_signals.h): one thread takes SIGINT and SIGTERM, every other thread
// has them blocked, so that no signal ever lands in the middle of the work.

#include "cutout/batch_signals.h"

#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <thread>

namespace {

volatile std::sig_atomic_t stopSignal = 0;

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void holdStops() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void watchStops() {
  std::thread([] {
    const sigset_t set = stopSignals();
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
    stopSignal = signal;
  }).detach();
  // A reader that goes away is noticed at the next line, not by a signal in the middle of one.
  std::signal(SIGPIPE, SIG_IGN);
}

bool stopping() { return stopSignal != 0; }

void stopForLostReader() { stopSignal = SIGPIPE; }

void endBySignal() {
  const int signal = stopSignal == SIGPIPE ? SIGPIPE : stopSignal;
  std::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  std::raise(signal);
  _exit(128 + signal);
}
