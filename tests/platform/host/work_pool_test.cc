// The work pool: every piece once on slots of its own, nested pieces on their thread, a thread
// limited to one running its pieces itself, exceptions, several callers, ranges in grains.

#include "platform/host/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/host/cpus.h"

namespace platform::host {
namespace {

// Every piece once, every slot below the thread count and never in two places at once.
TEST(WorkPool, RunsEveryPieceOnceOnSlotsOfItsOwn) {
  // The combinations include more threads than pieces (8 for 1) as well as many pieces for each
  // thread (1000 for 2).
  for (const int threads : {1, 2, 3, 8}) {
    for (const std::size_t pieces :
         {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{1000}}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(pieces) + " pieces");
      // Atomics can be neither copied nor moved, so these vectors get their full size here, with
      // each counter at 0, and must not grow.
      std::vector<std::atomic<int>> runs(pieces);
      std::vector<std::atomic<int>> busy(static_cast<std::size_t>(threads));
      std::atomic<bool> overlapped{false}, outOfRange{false};
      std::mutex idsMutex;
      std::set<std::thread::id> ids;
      forEachPiece(pieces, threads, [&](std::size_t i, int slot) {
        // Checked first because the slot is used as an index below. The early return also leaves
        // the piece uncounted, so its run count fails as well.
        if (slot < 0 || slot >= threads) {
          outOfRange = true;
          return;
        }
        // fetch_add returns the count from before, so anything but 0 means that another piece was
        // inside the same slot at that moment.
        if (busy[static_cast<std::size_t>(slot)].fetch_add(1) != 0) overlapped = true;
        runs[i].fetch_add(1);
        {
          std::lock_guard<std::mutex> lock(idsMutex);
          ids.insert(std::this_thread::get_id());
        }
        busy[static_cast<std::size_t>(slot)].fetch_sub(1);
      });
      EXPECT_FALSE(outOfRange);
      EXPECT_FALSE(overlapped);
      for (std::size_t i = 0; i < pieces; ++i) EXPECT_EQ(runs[i].load(), 1) << "piece " << i;
      // Only an upper bound holds: a fast thread may take several pieces, and then fewer threads
      // than allowed show up.
      EXPECT_LE(ids.size(), static_cast<std::size_t>(threads));
    }
  }
}

TEST(WorkPool, PiecesOfAPieceRunOnItsThread) {
  std::atomic<int> inner{0}, foreign{0};
  forEachPiece(16, 4, [&](std::size_t, int) {
    const std::thread::id outer = std::this_thread::get_id();
    // The inner call also asks for 4 threads, but its pieces have to stay on the outer piece's
    // thread, all with slot 0.
    forEachPiece(5, 4, [&](std::size_t, int slot) {
      ++inner;
      if (std::this_thread::get_id() != outer || slot != 0) ++foreign;
    });
  });
  EXPECT_EQ(inner.load(), 16 * 5);
  EXPECT_EQ(foreign.load(), 0);
}

TEST(WorkPool, AThreadLimitedToOneRunsItsPiecesItself) {
  // The limit is set on a thread made for this test, so the thread that runs the other tests keeps
  // its own.
  std::thread([] {
    limitThisThread(1);
    EXPECT_EQ(threadsForThisThread(), 1);
    const std::thread::id self = std::this_thread::get_id();
    int others = 0, count = 0;  // no atomics needed if all runs here
    forEachPiece(64, 8, [&](std::size_t, int) {
      ++count;
      if (std::this_thread::get_id() != self) ++others;
    });
    EXPECT_EQ(count, 64);
    EXPECT_EQ(others, 0);
    // A limit of 0 lifts the restriction, and the thread is back at the whole budget.
    limitThisThread(0);
    EXPECT_EQ(threadsForThisThread(), threadBudget());
  }).join();
}

TEST(WorkPool, AnExceptionReachesTheCallerAfterThePiecesEnd) {
  std::atomic<int> running{0}, ran{0};
  bool caught = false;
  try {
    forEachPiece(500, 4, [&](std::size_t i, int) {
      ++running;
      if (i == 3) {
        // The throw skips the decrement at the end of the piece, so it is done here. Otherwise the
        // count would stay at 1 and look like a piece still running.
        --running;
        throw std::runtime_error("piece 3");
      }
      ++ran;
      --running;
    });
  } catch (const std::runtime_error& e) {
    caught = std::string(e.what()) == "piece 3";
    // Pieces hold references to the counters on this stack frame, so forEachPiece must not return
    // or throw to its caller while one is still running.
    EXPECT_EQ(running.load(), 0) << "returned while pieces were still running";
  }
  EXPECT_TRUE(caught);
  // Piece 3 throws before it is counted, so 499 is the most this can reach, even if all the others
  // run.
  EXPECT_LT(ran.load(), 500);
  // The pool works on afterwards.
  std::atomic<int> after{0};
  forEachPiece(100, 4, [&](std::size_t, int) { ++after; });
  EXPECT_EQ(after.load(), 100);
}

TEST(WorkPool, CallersOnSeveralThreadsAllFinish) {
  std::vector<std::thread> callers;
  std::atomic<long> total{0};
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        // Each call adds the numbers 0 to 36, so a piece lost or run twice changes the total,
        // except for piece 0, which adds nothing.
        forEachPiece(37, 3, [&](std::size_t i, int) { total += static_cast<long>(i); });
      }
    });
  }
  for (std::thread& t : callers) t.join();
  // One round adds 36 * 37 / 2 = 666, and 4 callers with 200 rounds each make 532800.
  EXPECT_EQ(total.load(), 4L * 200 * (36 * 37 / 2));
}

TEST(WorkPool, RangesCoverTheItemsInPiecesOfTheGrain) {
  std::vector<std::atomic<int>> seen(1003);
  std::atomic<int> pieces{0}, wrongSize{0};
  // The end of a range is exclusive. 1003 items in grains of 10 make 100 full pieces and a last
  // one of 3 items, from 1000 to 1003, so 101 in all.
  forEachRange(seen.size(), 10, 4, [&](std::size_t first, std::size_t last, int) {
    ++pieces;
    // Only the piece that ends at the last item may be shorter than the grain.
    if (last - first != 10 && last != seen.size()) ++wrongSize;
    for (std::size_t i = first; i < last; ++i) ++seen[i];
  });
  EXPECT_EQ(pieces.load(), 101);
  EXPECT_EQ(wrongSize.load(), 0);
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].load(), 1) << i;
}

}  // namespace
}  // namespace platform::host
