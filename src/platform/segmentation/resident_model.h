#pragma once

// A model's lifetime in the process, the same for every model (the foreground network, model.h;
// the person and object detectors, detector_lifetime.h): loaded on a thread of its own, begun
// before the picture is decoded so that the load goes on beside the decode (ModelLoad); taken
// by one user at a time and given back when it ran, to stay resident for the pictures after
// when the program keeps it, else let go (ResidentModel). What each model loads, and how it is
// let go, is its own.

#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/segmentation/stages.h"

namespace platform {

// Pictures above this many pixels let every model go after it ran, even when the program keeps
// it: their masked picture needs the memory.
inline constexpr std::uint64_t kKeptUpTo = 64'000'000;

// `load(stop, &reason)` run on a thread of its own, asked to stop (`stop`) and joined when the
// load is let go; run by the caller, before the constructor returns, when no thread can start
// (`stop` then has no stop source: stop_possible() is false).
template <typename Model>
class ModelLoad {
 public:
  template <typename Load>
  explicit ModelLoad(Load load) {
    try {
      thread_ = std::jthread(
          [this, load](const std::stop_token& stop) { model_ = load(stop, &reason_); });
    } catch (const std::system_error&) {
      model_ = load(std::stop_token(), &reason_);
    }
  }
  ModelLoad(const ModelLoad&) = delete;
  ModelLoad& operator=(const ModelLoad&) = delete;

  // The model, waiting for the load to end; null with the reason it could not be loaded.
  std::unique_ptr<Model> take(std::string* reason) {
    if (thread_.joinable()) thread_.join();
    *reason = reason_;
    return std::move(model_);
  }

 private:
  std::unique_ptr<Model> model_;
  std::string reason_;
  std::jthread thread_;  // last: stopped and joined before the members it writes go
};

// One model of the process: loading (a `Load`, which begins the load as it is made and gives
// the model by take(reason), as ModelLoad does), loaded and kept between pictures, or out with
// its one user.
template <typename Model, typename Load>
class ResidentModel {
 public:
  // `waiting`: the stage a user waiting for the load spends.
  explicit ResidentModel(const char* waiting) : waiting_(waiting) {}
  ResidentModel(const ResidentModel&) = delete;
  ResidentModel& operator=(const ResidentModel&) = delete;

  // Starts the load unless the model is loaded, or kept and out with its user (it comes back
  // for the next picture), or being loaded. True when no load is needed: the model is loaded,
  // or coming back.
  bool startLoading() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (model_ || (resident_ && taken_ > 0)) return true;
    if (!loading_) loading_ = std::make_unique<Load>();
    return false;
  }

  // `use(load)` on the load going on, if one is.
  template <typename Use>
  void withLoad(Use use) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (loading_) use(*loading_);
  }

  // A load begun for a picture that turned out to be unreadable stops (and is joined, after the
  // lock), unless the model is kept.
  void stopLoading() {
    std::unique_ptr<Load> loading;
    std::lock_guard<std::mutex> lock(mutex_);
    if (resident_) return;
    loading = std::move(loading_);
  }

  // From now on the model stays from one picture to the next once it is loaded.
  void keep() {
    std::lock_guard<std::mutex> lock(mutex_);
    resident_ = true;
  }

  // The loaded model, waiting for its load (starting it when none was started): one user at a
  // time. Null plus the reason when it cannot be loaded.
  std::unique_ptr<Model> take(std::string* reason) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++taken_;
    if (model_) return std::move(model_);
    if (!loading_) loading_ = std::make_unique<Load>();
    std::unique_ptr<Load> loading = std::move(loading_);
    lock.unlock();
    const Stage stage(waiting_);
    std::unique_ptr<Model> model = loading->take(reason);
    if (!model) {
      lock.lock();
      --taken_;
    }
    return model;
  }

  // The model back from its user: kept when the program keeps it and the picture
  // (`pictureSize` pixels) has no more than kKeptUpTo; else returned, for the caller to let go.
  std::unique_ptr<Model> giveBack(std::unique_ptr<Model> model, std::uint64_t pictureSize) {
    std::lock_guard<std::mutex> lock(mutex_);
    --taken_;
    if (resident_ && pictureSize <= kKeptUpTo) {
      model_ = std::move(model);
      return nullptr;
    }
    return model;
  }

 private:
  const char* waiting_;
  std::mutex mutex_;
  std::unique_ptr<Load> loading_;  // guarded by mutex_
  std::unique_ptr<Model> model_;   // kept between pictures; guarded by mutex_
  bool resident_ = false;          // guarded by mutex_
  int taken_ = 0;  // models out with their users, not yet given back; guarded by mutex_
};

}  // namespace platform
