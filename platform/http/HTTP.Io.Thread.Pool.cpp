#include "platform/http/HTTP.Io.Thread.Pool.h"

#include <algorithm>

struct THTTPIoThreadPool::TLane {
  boost::asio::io_context Context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> Work{Context.get_executor()};
  std::vector<TThread*> Threads;  // guarded by the pool's FMutex
};

struct THTTPIoThreadPool::TThread {
  explicit TThread(bool aHelper) : Helper(aHelper) {}
  const bool Helper;
  std::atomic<std::uint64_t> Calls{0};  // odd while inside a handler call; written by its own thread only
  std::uint64_t CallsSeen = 0;          // the monitor's previous look
  TLane* Lane = nullptr;                // guarded by FMutex; nullptr while a helper is idle
  std::condition_variable Wake;
  std::thread Thread;
};

namespace {

thread_local std::atomic<std::uint64_t>* CurrentCalls = nullptr;

void CountCall() {
  if (CurrentCalls != nullptr) {
    // Single writer: a plain store is enough, and cheaper than an atomic increment.
    CurrentCalls->store(CurrentCalls->load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
}

}  // namespace

THTTPIoThreadPool::THandlerCall::THandlerCall() { CountCall(); }

THTTPIoThreadPool::THandlerCall::~THandlerCall() { CountCall(); }

THTTPIoThreadPool::THTTPIoThreadPool(std::size_t aLaneCount, std::size_t aMaxThreads,
                                     std::chrono::milliseconds aStuckAfter)
    : FMaxThreads(std::max(aMaxThreads, std::max<std::size_t>(aLaneCount, 1))), FStuckAfter(aStuckAfter) {
  const std::size_t laneCount = std::max<std::size_t>(aLaneCount, 1);
  for (std::size_t index = 0; index < laneCount; ++index) {
    FLanes.push_back(std::make_unique<TLane>());
  }
  try {
    std::lock_guard lock(FMutex);
    for (auto& lane : FLanes) {
      TThread& thread = FThreads.emplace_back(false);
      thread.Lane = lane.get();
      lane->Threads.push_back(&thread);
      ++FServingThreads;
      thread.Thread = std::thread(&THTTPIoThreadPool::RunBase, this, std::ref(thread));
    }
    FMonitor = std::thread(&THTTPIoThreadPool::Monitor, this);
  } catch (...) {
    Stop();
    throw;
  }
}

THTTPIoThreadPool::~THTTPIoThreadPool() { Stop(); }

boost::asio::io_context& THTTPIoThreadPool::NextLane() {
  return FLanes[FNextLane.fetch_add(1, std::memory_order_relaxed) % FLanes.size()]->Context;
}

std::size_t THTTPIoThreadPool::GetServingThreadCount() const {
  std::lock_guard lock(FMutex);
  return FServingThreads;
}

void THTTPIoThreadPool::RunBase(TThread& aThread) {
  CurrentCalls = &aThread.Calls;
  TLane* lane = nullptr;
  {
    std::lock_guard lock(FMutex);
    lane = aThread.Lane;
  }
  for (;;) {
    try {
      lane->Context.run();
      return;
    } catch (...) {
      // A handler that throws must not end the lane; its connection's own
      // handlers deal with their failures, this only keeps the thread alive.
    }
  }
}

void THTTPIoThreadPool::RunHelper(TThread& aThread) {
  CurrentCalls = &aThread.Calls;
  std::unique_lock lock(FMutex);
  for (;;) {
    aThread.Wake.wait(lock, [&] { return aThread.Lane != nullptr || FStopping; });
    if (FStopping) {
      return;
    }
    TLane& lane = *aThread.Lane;
    lock.unlock();
    bool retired = false;
    while (!retired) {
      std::size_t ran = 0;
      try {
        ran = lane.Context.run_one();
      } catch (...) {
        ran = 1;
      }
      if (ran == 0) {
        break;  // the lane stopped: the pool is stopping
      }
      retired = TryRetire(aThread);
    }
    lock.lock();
    if (!retired) {
      return;
    }
  }
}

// A helper leaves its lane as soon as another thread of the lane is free.
bool THTTPIoThreadPool::TryRetire(TThread& aThread) {
  std::lock_guard lock(FMutex);
  auto& threads = aThread.Lane->Threads;
  const bool otherFree = std::any_of(threads.begin(), threads.end(), [&](const TThread* aOther) {
    return aOther != &aThread && (aOther->Calls.load(std::memory_order_relaxed) & 1) == 0;
  });
  if (!otherFree) {
    return false;
  }
  threads.erase(std::find(threads.begin(), threads.end(), &aThread));
  aThread.Lane = nullptr;
  --FServingThreads;
  return true;
}

void THTTPIoThreadPool::Monitor() {
  std::unique_lock lock(FMutex);
  while (!FStopping) {
    FMonitorWake.wait_for(lock, FStuckAfter);
    if (FStopping) {
      break;
    }
    for (auto& lane : FLanes) {
      // Stuck: inside the same handler call as at the previous look.
      bool allStuck = !lane->Threads.empty();
      for (TThread* thread : lane->Threads) {
        const auto calls = thread->Calls.load(std::memory_order_relaxed);
        allStuck = allStuck && (calls & 1) != 0 && calls == thread->CallsSeen;
        thread->CallsSeen = calls;
      }
      if (allStuck && FServingThreads < FMaxThreads) {
        LendHelper(*lane);
      }
    }
  }
}

void THTTPIoThreadPool::LendHelper(TLane& aLane) {
  auto idle = std::find_if(FThreads.begin(), FThreads.end(),
                           [](const TThread& aThread) { return aThread.Helper && aThread.Lane == nullptr; });
  TThread* helper = idle == FThreads.end() ? nullptr : &*idle;
  if (helper == nullptr) {
    helper = &FThreads.emplace_back(true);
    try {
      helper->Thread = std::thread(&THTTPIoThreadPool::RunHelper, this, std::ref(*helper));
    } catch (...) {
      // Out of threads for now; the next look tries again.
      FThreads.pop_back();
      return;
    }
  }
  helper->Lane = &aLane;
  helper->CallsSeen = helper->Calls.load(std::memory_order_relaxed);
  aLane.Threads.push_back(helper);
  ++FServingThreads;
  helper->Wake.notify_one();
}

void THTTPIoThreadPool::Stop() {
  {
    std::lock_guard lock(FMutex);
    FStopping = true;
    for (auto& thread : FThreads) {
      thread.Wake.notify_one();
    }
  }
  FMonitorWake.notify_one();
  if (FMonitor.joinable()) {
    FMonitor.join();
  }
  for (auto& lane : FLanes) {
    lane->Work.reset();
    lane->Context.stop();
  }
  // The monitor is gone, so FThreads no longer changes.
  for (auto& thread : FThreads) {
    if (thread.Thread.joinable()) {
      thread.Thread.join();
    }
  }
}
