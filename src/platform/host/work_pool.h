#pragma once

// The one pool of threads that every parallel step runs on: the network's layers, the scaling
// of the picture for the network, the masked picture and the PNG's compression.
//
// A step is cut into many more pieces than there are threads; whichever thread is free takes
// the next piece, and the caller takes pieces too. A core that the system takes away for a few
// milliseconds (a busy laptop, a shared server, several runs at once) then costs the pieces its
// thread would have done, not a wait at every step for the slowest thread. The caller waits
// for the pieces to be done, never for every thread to arrive. Threads with nothing to do spin
// for a few tens of microseconds (the next step usually follows at once) and then sleep.
//
// The pool's threads hold OpenMP to one thread, so that oneDNN primitives run in them as
// single-threaded pieces and no OpenMP team is ever started.

#include <cstddef>
#include <type_traits>

namespace platform::host {

// Runs piece(context, index, slot) for every index in [0, pieces) and returns when all are
// done. At most `threads` threads take part (the caller included; 0 means threadBudget()), and
// `slot` tells which: 0 to threads - 1, never two at once, so that a piece may use scratch
// memory of its slot. Pieces run on the caller alone, in order, when there is only one, when
// one thread is asked for, when called from inside a piece, when this thread is limited to
// one (limitThisThread) or while another thread's step holds the pool. An exception thrown by a
// piece is rethrown here once every piece has ended; the pieces not yet begun are skipped.
using PieceFunction = void (*)(void* context, std::size_t index, int slot);
void runPieces(std::size_t pieces, int threads, PieceFunction piece, void* context);

template <typename Body>
void forEachPiece(std::size_t pieces, int threads, Body&& body) {
  using B = std::remove_reference_t<Body>;
  runPieces(
      pieces, threads,
      [](void* context, std::size_t index, int slot) { (*static_cast<B*>(context))(index, slot); },
      const_cast<void*>(static_cast<const void*>(&body)));
}

// Pieces of `count` items, at least `grain` items each (the last may be smaller): how many,
// and piece i's items [first, last).
inline std::size_t pieceCount(std::size_t count, std::size_t grain) {
  if (grain == 0) grain = 1;
  return (count + grain - 1) / grain;
}

// forEachPiece over items [0, count) in pieces of `grain` items: body(first, last, slot).
template <typename Body>
void forEachRange(std::size_t count, std::size_t grain, int threads, Body&& body) {
  if (grain == 0) grain = 1;
  forEachPiece(pieceCount(count, grain), threads, [&](std::size_t i, int slot) {
    const std::size_t first = i * grain;
    body(first, first + grain < count ? first + grain : count, slot);
  });
}

// From now on, steps started on the calling thread run on it alone (for work beside other
// work, such as loading the model while the picture is decoded); 0 lifts the limit.
void limitThisThread(int threads);

// The threads a step started on the calling thread may use: threadBudget(), or less when
// limited or while it yields to the foreground.
int threadsForThisThread();

// Work that others wait for and work beside it: while a thread is in the foreground (between
// enterForeground and leaveForeground, as the network's looks at a picture are in a batch),
// the steps of threads that yield to it (yieldToForeground) run on those threads alone; while
// none is, they have the pool. So the pool serves the work beside the looks whenever the looks
// do not need it, and the looks never wait for it.
void enterForeground();
void leaveForeground();
void yieldToForeground(bool yield);

// Holds OpenMP (which oneDNN's primitives use) to one thread on the calling thread; the pool's
// own threads do it when they start. A thread that makes or runs oneDNN primitives calls it.
void holdOpenMPToOneThread();

}  // namespace platform::host
