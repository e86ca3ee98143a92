#include "platform/host/work_pool.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/host/cpus.h"

// OpenMP's own call, declared here so that nothing is compiled with OpenMP: the project starts
// no OpenMP team of its own.
extern "C" void omp_set_num_threads(int threads);

namespace platform::host {
namespace {

using Clock = std::chrono::steady_clock;

// How long a thread spins before it sleeps: a worker between steps, the caller for the last
// pieces of a step. Long enough to bridge the gap between two steps of the network, short
// enough not to take a core from someone else for long.
constexpr auto kIdleSpin = std::chrono::microseconds(100);
constexpr auto kFinishSpin = std::chrono::microseconds(50);
constexpr std::size_t kMaxPieces = 0xffffffffu;

thread_local bool tInPiece = false;
thread_local int tLimit = 0;
thread_local bool tYields = false;
std::atomic<int> gForeground{0};  // threads in the foreground

void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Spins until ready() or `limit` has passed; true when ready.
template <typename Ready>
bool spinUntil(Ready ready, Clock::duration limit) {
  const Clock::time_point start = Clock::now();
  for (unsigned n = 1;; ++n) {
    if (ready()) return true;
    relax();
    if (n % 64 == 0 && Clock::now() - start > limit) return ready();
  }
}

// One step's pieces. Two of them alternate (by the parity of the step's generation), so that a
// thread that wakes late for a finished step reads fields that stay unchanged until the step
// after next, by which time its claim on a piece fails (see takePieces).
struct Job {
  std::atomic<PieceFunction> piece{nullptr};
  std::atomic<void*> context{nullptr};
  std::atomic<std::size_t> pieces{0};
  std::atomic<int> threads{0};
  std::atomic<std::size_t> done{0};
  std::atomic<bool> failed{false};
  std::mutex errorMutex;
  std::exception_ptr error;  // guarded by errorMutex
};

class Pool {
 public:
  // Runs one step; the caller holds `callers`.
  void run(std::size_t pieces, int threads, PieceFunction piece, void* context) {
    startWorkers(threads - 1);
    const std::uint32_t g = generation_.load(std::memory_order_relaxed) + 1;
    Job& job = jobs_[g & 1];
    job.piece.store(piece, std::memory_order_relaxed);
    job.context.store(context, std::memory_order_relaxed);
    job.pieces.store(pieces, std::memory_order_relaxed);
    job.threads.store(threads, std::memory_order_relaxed);
    job.done.store(0, std::memory_order_relaxed);
    job.failed.store(false, std::memory_order_relaxed);
    job.error = nullptr;
    ticket_.store(std::uint64_t{g} << 32, std::memory_order_release);
    generation_.store(g, std::memory_order_release);
    generation_.notify_all();

    takePieces(g, 0);

    const auto allDone = [&] { return job.done.load(std::memory_order_acquire) == pieces; };
    if (!spinUntil(allDone, kFinishSpin)) {
      for (;;) {
        const std::uint32_t seen = finished_.load(std::memory_order_acquire);
        if (allDone()) break;
        finished_.wait(seen, std::memory_order_acquire);
      }
    }
    if (job.error) std::rethrow_exception(job.error);
  }

  std::mutex callers;  // one step at a time

 private:
  // Takes and runs pieces of step `g` as `slot` until none is left for it.
  void takePieces(std::uint32_t g, int slot) {
    Job& job = jobs_[g & 1];
    for (;;) {
      std::uint64_t ticket = ticket_.load(std::memory_order_acquire);
      if (static_cast<std::uint32_t>(ticket >> 32) != g) return;
      // While the ticket shows step g, the job's fields are step g's; a claim made with a ticket
      // of another step fails.
      const std::size_t pieces = job.pieces.load(std::memory_order_relaxed);
      const std::size_t index = static_cast<std::uint32_t>(ticket);
      if (index >= pieces || slot >= job.threads.load(std::memory_order_relaxed)) return;
      if (!ticket_.compare_exchange_weak(ticket, ticket + 1, std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
        continue;
      }
      // Piece `index` is ours; step g cannot end before it does.
      if (!job.failed.load(std::memory_order_relaxed)) {
        tInPiece = true;
        try {
          job.piece.load(std::memory_order_relaxed)(job.context.load(std::memory_order_relaxed),
                                                    index, slot);
        } catch (...) {
          std::lock_guard<std::mutex> lock(job.errorMutex);
          if (!job.error) job.error = std::current_exception();
          job.failed.store(true, std::memory_order_relaxed);
        }
        tInPiece = false;
      }
      if (job.done.fetch_add(1, std::memory_order_acq_rel) + 1 == pieces) {
        finished_.fetch_add(1, std::memory_order_release);
        finished_.notify_all();
      }
    }
  }

  void work(int slot) {
    holdOpenMPToOneThread();
    std::uint32_t seen = generation_.load(std::memory_order_acquire);
    for (;;) {
      const auto fresh = [&] { return generation_.load(std::memory_order_acquire) != seen; };
      if (!spinUntil(fresh, kIdleSpin)) {
        while (!fresh()) generation_.wait(seen, std::memory_order_acquire);
      }
      seen = generation_.load(std::memory_order_acquire);
      takePieces(seen, slot);
    }
  }

  // Starts workers until there are `count`; as many as the system allows.
  void startWorkers(int count) {
    if (workers_ >= count || cannotStart_) return;
    // The workers take no signals: those go to the program's own threads.
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    while (workers_ < count) {
      const int slot = workers_ + 1;
      try {
        std::thread([this, slot] { work(slot); }).detach();
      } catch (const std::system_error&) {
        cannotStart_ = true;
        break;
      }
      ++workers_;
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  }

  Job jobs_[2];
  std::atomic<std::uint64_t> ticket_{0};  // the step's generation << 32 | its next piece
  std::atomic<std::uint32_t> generation_{0};
  std::atomic<std::uint32_t> finished_{0};  // counts steps whose last piece ended
  int workers_ = 0;                         // guarded by callers
  bool cannotStart_ = false;                // guarded by callers
};

Pool& pool() {
  // Never destroyed: its threads sleep until the process ends.
  static Pool* const instance = new Pool;
  return *instance;
}

void runHere(std::size_t pieces, PieceFunction piece, void* context) {
  const bool outer = !tInPiece;
  tInPiece = true;
  try {
    for (std::size_t i = 0; i < pieces; ++i) piece(context, i, 0);
  } catch (...) {
    if (outer) tInPiece = false;
    throw;
  }
  if (outer) tInPiece = false;
}

}  // namespace

void runPieces(std::size_t pieces, int threads, PieceFunction piece, void* context) {
  if (pieces == 0) return;
  int wanted = threads > 0 ? std::min(threads, threadsForThisThread()) : threadsForThisThread();
  if (pieces < static_cast<std::size_t>(wanted)) wanted = static_cast<int>(pieces);
  if (wanted <= 1 || tInPiece || pieces > kMaxPieces) return runHere(pieces, piece, context);
  Pool& p = pool();
  std::unique_lock<std::mutex> lock(p.callers, std::try_to_lock);
  if (!lock.owns_lock()) return runHere(pieces, piece, context);
  p.run(pieces, wanted, piece, context);
}

void limitThisThread(int threads) { tLimit = std::max(threads, 0); }

int threadsForThisThread() {
  const int budget = threadBudget();
  if (tYields && gForeground.load(std::memory_order_relaxed) > 0) return 1;
  return tLimit > 0 ? std::min(tLimit, budget) : budget;
}

void enterForeground() { gForeground.fetch_add(1, std::memory_order_relaxed); }
void leaveForeground() { gForeground.fetch_sub(1, std::memory_order_relaxed); }
void yieldToForeground(bool yield) { tYields = yield; }

void holdOpenMPToOneThread() { omp_set_num_threads(1); }

}  // namespace platform::host
