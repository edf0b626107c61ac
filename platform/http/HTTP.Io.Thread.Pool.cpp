#include "platform/http/HTTP.Io.Thread.Pool.h"

#include <algorithm>

struct THTTPIoThreadPool::TLane {
  boost::asio::io_context Context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> Work{Context.get_executor()};
  std::vector<TThread*> Threads;  // guarded by the pool's FMutex
};

struct THTTPIoThreadPool::TThread {
  TThread(THTTPIoThreadPool& aPool, bool aHelper) : Pool(aPool), Helper(aHelper) {}
  THTTPIoThreadPool& Pool;
  const bool Helper;
  std::atomic<std::uint64_t> Calls{0};  // odd while inside a handler call; written by its own thread only
  std::uint64_t CallsSeen = 0;          // the monitor's previous look
  TLane* Lane = nullptr;                // guarded by FMutex; nullptr while a helper is idle
  std::condition_variable Wake;
  std::thread Thread;
};

thread_local THTTPIoThreadPool::TThread* THTTPIoThreadPool::CurrentThread = nullptr;

THTTPIoThreadPool::THandlerCall::THandlerCall() {
  if (CurrentThread != nullptr) {
    CurrentThread->Pool.BeginCall(*CurrentThread);
  }
}

THTTPIoThreadPool::THandlerCall::~THandlerCall() {
  if (CurrentThread != nullptr) {
    // Single writer: a plain store is enough, and cheaper than an atomic increment.
    auto& calls = CurrentThread->Calls;
    calls.store(calls.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
}

void THTTPIoThreadPool::BeginCall(TThread& aThread) {
  // Sequentially consistent, as is the monitor's store of FMonitorAsleep
  // before it looks at the counters: either the monitor sees this call, or
  // this call sees the monitor asleep and wakes it.
  aThread.Calls.store(aThread.Calls.load(std::memory_order_relaxed) + 1, std::memory_order_seq_cst);
  if (FMonitorAsleep.load(std::memory_order_seq_cst)) {
    WakeMonitor();
  }
}

void THTTPIoThreadPool::WakeMonitor() {
  std::lock_guard lock(FMutex);
  FMonitorAsleep.store(false);
  FMonitorWake.notify_one();
}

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
      TThread& thread = FThreads.emplace_back(*this, false);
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
  CurrentThread = &aThread;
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
  CurrentThread = &aThread;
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
  std::size_t idleLooks = 0;
  while (!FStopping) {
    if (idleLooks == IdleLooksBeforeSleep) {
      idleLooks = 0;
      // Asleep first, then one more look: a call that begins meanwhile
      // either shows in that look or sees the flag and wakes the monitor.
      FMonitorAsleep.store(true);
      if (!AnyCallSinceLastLook()) {
        FMonitorWake.wait(lock, [&] { return !FMonitorAsleep.load() || FStopping; });
      }
      FMonitorAsleep.store(false);
      continue;
    }
    FMonitorWake.wait_for(lock, FStuckAfter);
    if (FStopping) {
      break;
    }
    idleLooks = LookAtLanes() ? 0 : idleLooks + 1;
  }
}

// Lends a helper to every lane whose threads are all inside the same handler
// call as at the previous look. True when any call was in progress or has
// begun since then.
bool THTTPIoThreadPool::LookAtLanes() {
  bool active = false;
  for (auto& lane : FLanes) {
    bool allStuck = !lane->Threads.empty();
    for (TThread* thread : lane->Threads) {
      const auto calls = thread->Calls.load(std::memory_order_relaxed);
      active = active || (calls & 1) != 0 || calls != thread->CallsSeen;
      allStuck = allStuck && (calls & 1) != 0 && calls == thread->CallsSeen;
      thread->CallsSeen = calls;
    }
    if (allStuck && FServingThreads < FMaxThreads) {
      LendHelper(*lane);
    }
  }
  return active;
}

bool THTTPIoThreadPool::AnyCallSinceLastLook() const {
  return std::any_of(FLanes.begin(), FLanes.end(), [](const std::unique_ptr<TLane>& aLane) {
    return std::any_of(aLane->Threads.begin(), aLane->Threads.end(), [](const TThread* aThread) {
      const auto calls = aThread->Calls.load();
      return (calls & 1) != 0 || calls != aThread->CallsSeen;
    });
  });
}

void THTTPIoThreadPool::LendHelper(TLane& aLane) {
  auto idle = std::find_if(FThreads.begin(), FThreads.end(),
                           [](const TThread& aThread) { return aThread.Helper && aThread.Lane == nullptr; });
  TThread* helper = idle == FThreads.end() ? nullptr : &*idle;
  if (helper == nullptr) {
    helper = &FThreads.emplace_back(*this, true);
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
