#include "platform/http/HTTP.Io.Thread.Pool.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

#include "framework/Process.End.h"
#include "platform/http/HTTP.Server.Statistics.h"

struct THTTPIoThreadPool::TLane {
  boost::asio::io_context Context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> Work{Context.get_executor()};
  std::vector<TThread*> Threads;  // guarded by the state's Mutex
};

struct THTTPIoThreadPool::TThread {
  TThread(TState& aState, bool aHelper) : State(aState), Helper(aHelper) {}
  TState& State;
  const bool Helper;
  std::atomic<std::uint64_t> Calls{0};  // odd while inside a handler call; written by its own thread only
  std::uint64_t CallsSeen = 0;          // the monitor's previous look
  TLane* Lane = nullptr;                // guarded by Mutex; nullptr while a helper is idle
  std::condition_variable Wake;
  std::thread Thread;        // guarded by Mutex
  bool LeftRunning = false;  // guarded by Mutex
};

class THTTPIoThreadPool::TState : public std::enable_shared_from_this<TState> {
 public:
  TState(std::size_t aLaneCount, std::size_t aMaxThreads, std::chrono::milliseconds aIdleRelease,
         std::chrono::milliseconds aStuckAfter, THTTPServerStatistics* aStatistics);
  void Start();
  void Stop();
  void BeginCall(TThread& aThread);
  bool WaitUntilNoCalls(std::chrono::steady_clock::time_point aDeadline) const;

  // Declared first, so destroyed last: the lanes' handlers refer to it.
  std::vector<std::shared_ptr<const void>> KeptAlive;  // guarded by Mutex
  std::vector<std::unique_ptr<TLane>> Lanes;
  std::list<TThread> Threads;  // guarded by Mutex; a helper that ends idle takes itself out
  const std::size_t MaxThreads;
  const std::chrono::milliseconds IdleRelease;
  const std::chrono::milliseconds StuckAfter;
  std::atomic<std::size_t> NextLane{0};
  // True while the monitor sleeps until a call begins. On a line of its
  // own: NextLane changes with every connection.
  alignas(64) std::atomic<bool> MonitorAsleep{false};
  mutable std::mutex Mutex;
  std::condition_variable MonitorWake;
  std::size_t ServingThreads = 0;  // guarded by Mutex
  bool Stopping = false;           // guarded by Mutex

 private:
  // While the monitor polls, a server that serves more than a few requests
  // a second keeps it awake: no call then pays for a wake-up.
  static constexpr std::size_t IdleLooksBeforeSleep = 20;

  void Launch(TThread& aThread);
  bool Run(TThread& aThread);
  void RunBase(TThread& aThread);
  bool RunHelper(TThread& aThread);
  void EndIdleHelper(TThread& aThread, std::unique_lock<std::mutex>& aLock);
  bool TryRetire(TThread& aThread);
  void LeaveLane(TThread& aThread);
  void WakeMonitor();
  // Brings the statistics' thread counts to what the pool has now (nothing
  // once it stops). Called with Mutex held.
  void Publish();
  void RunMonitor();
  bool LookAtLanes();
  bool AnyCallSinceLastLook() const;
  void LendHelper(TLane& aLane);

  // The helper that ended idle last, joined by the next one to end or by Stop.
  std::thread FRetired;  // guarded by Mutex
  std::thread FMonitor;
  THTTPServerStatistics* const FStatistics;
  // What Publish counted last: lanes, helpers alive, helpers lent.
  std::array<std::int64_t, 3> FPublished{};  // guarded by Mutex
};

thread_local THTTPIoThreadPool::TThread* THTTPIoThreadPool::CurrentThread = nullptr;

THTTPIoThreadPool::THandlerCall::THandlerCall() {
  if (CurrentThread != nullptr) {
    CurrentThread->State.BeginCall(*CurrentThread);
  }
}

THTTPIoThreadPool::THandlerCall::~THandlerCall() {
  if (CurrentThread != nullptr) {
    // Single writer: a plain store is enough, and cheaper than an atomic increment.
    auto& calls = CurrentThread->Calls;
    calls.store(calls.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
}

THTTPIoThreadPool::THTTPIoThreadPool(std::size_t aLaneCount, std::size_t aMaxThreads,
                                     std::chrono::milliseconds aIdleRelease, std::chrono::milliseconds aStuckAfter,
                                     THTTPServerStatistics* aStatistics)
    : FState(std::make_shared<TState>(aLaneCount, aMaxThreads, aIdleRelease, aStuckAfter, aStatistics)) {
  try {
    FState->Start();
  } catch (...) {
    FState->Stop();
    throw;
  }
}

THTTPIoThreadPool::~THTTPIoThreadPool() { FState->Stop(); }

boost::asio::io_context& THTTPIoThreadPool::NextLane() {
  auto& lanes = FState->Lanes;
  return lanes[FState->NextLane.fetch_add(1, std::memory_order_relaxed) % lanes.size()]->Context;
}

std::size_t THTTPIoThreadPool::GetServingThreadCount() const {
  std::lock_guard lock(FState->Mutex);
  return FState->ServingThreads;
}

std::size_t THTTPIoThreadPool::GetThreadCount() const {
  std::lock_guard lock(FState->Mutex);
  return FState->Threads.size();
}

bool THTTPIoThreadPool::IsMonitorAsleep() const { return FState->MonitorAsleep.load(); }

bool THTTPIoThreadPool::WaitUntilNoCalls(std::chrono::steady_clock::time_point aDeadline) const {
  return FState->WaitUntilNoCalls(aDeadline);
}

void THTTPIoThreadPool::KeepAlive(std::shared_ptr<const void> aObject) {
  std::lock_guard lock(FState->Mutex);
  FState->KeptAlive.push_back(std::move(aObject));
}

THTTPIoThreadPool::TState::TState(std::size_t aLaneCount, std::size_t aMaxThreads,
                                  std::chrono::milliseconds aIdleRelease, std::chrono::milliseconds aStuckAfter,
                                  THTTPServerStatistics* aStatistics)
    : MaxThreads(std::max(aMaxThreads, std::max<std::size_t>(aLaneCount, 1))),
      IdleRelease(aIdleRelease),
      StuckAfter(aStuckAfter),
      FStatistics(aStatistics) {
  const std::size_t laneCount = std::max<std::size_t>(aLaneCount, 1);
  for (std::size_t index = 0; index < laneCount; ++index) {
    Lanes.push_back(std::make_unique<TLane>());
  }
}

void THTTPIoThreadPool::TState::Start() {
  std::lock_guard lock(Mutex);
  for (auto& lane : Lanes) {
    TThread& thread = Threads.emplace_back(*this, false);
    thread.Lane = lane.get();
    lane->Threads.push_back(&thread);
    ++ServingThreads;
    Launch(thread);
  }
  Publish();
  FMonitor = std::thread(&TState::RunMonitor, this);
}

void THTTPIoThreadPool::TState::Publish() {
  if (FStatistics == nullptr) return;
  const auto lanes = static_cast<std::int64_t>(Lanes.size());
  std::array<std::int64_t, 3> now{};
  if (!Stopping) {
    // Every lane's own thread serves it until the pool stops.
    now = {lanes, static_cast<std::int64_t>(Threads.size()) - lanes, static_cast<std::int64_t>(ServingThreads) - lanes};
  }
  FStatistics->CountThreads(now[0] - FPublished[0], now[1] - FPublished[1], now[2] - FPublished[2]);
  FPublished = now;
}

void THTTPIoThreadPool::TState::BeginCall(TThread& aThread) {
  // Sequentially consistent, as are the monitor's store of MonitorAsleep
  // before it looks at the counters and a stop's look for calls after it
  // began: either they see this call, or this call sees the monitor asleep
  // and wakes it, and the server stopping and refuses the request.
  aThread.Calls.store(aThread.Calls.load(std::memory_order_relaxed) + 1, std::memory_order_seq_cst);
  if (MonitorAsleep.load(std::memory_order_seq_cst)) {
    WakeMonitor();
  }
}

void THTTPIoThreadPool::TState::WakeMonitor() {
  std::lock_guard lock(Mutex);
  MonitorAsleep.store(false);
  MonitorWake.notify_one();
}

bool THTTPIoThreadPool::TState::WaitUntilNoCalls(std::chrono::steady_clock::time_point aDeadline) const {
  for (;;) {
    {
      std::lock_guard lock(Mutex);
      if (std::none_of(Threads.begin(), Threads.end(), [](const TThread& aThread) { return (aThread.Calls.load() & 1) != 0; })) {
        return true;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= aDeadline) {
      return false;
    }
    // A call in progress signals nobody when it ends; the wait looks as
    // often as the monitor does.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(StuckAfter, aDeadline - now));
  }
}

// Each thread shares the state, so that a thread left inside a handler call
// by Stop keeps everything it returns to. Called with Mutex held.
void THTTPIoThreadPool::TState::Launch(TThread& aThread) {
  aThread.Thread = std::thread([self = shared_from_this(), &aThread]() mutable {
    const bool leftRunning = self->Run(aThread);
    // The last thread of a stopped pool destroys its lanes here; only then
    // is nothing of the pool running any more.
    self.reset();
    if (leftRunning) {
      TThreadsLeftRunning::Remove();
    }
  });
}

// True when Stop left this thread running.
bool THTTPIoThreadPool::TState::Run(TThread& aThread) {
  CurrentThread = &aThread;
  bool ended = false;
  if (aThread.Helper) {
    ended = RunHelper(aThread);
  } else {
    RunBase(aThread);
  }
  CurrentThread = nullptr;
  if (ended) {
    return false;  // aThread is gone
  }
  std::lock_guard lock(Mutex);
  return aThread.LeftRunning;
}

void THTTPIoThreadPool::TState::RunBase(TThread& aThread) {
  TLane* lane = nullptr;
  {
    std::lock_guard lock(Mutex);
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

// True when the helper ended idle and took itself out of Threads.
bool THTTPIoThreadPool::TState::RunHelper(TThread& aThread) {
  std::unique_lock lock(Mutex);
  for (;;) {
    const bool lent = aThread.Wake.wait_for(lock, IdleRelease, [&] { return aThread.Lane != nullptr || Stopping; });
    if (Stopping) {
      return false;
    }
    if (!lent) {
      EndIdleHelper(aThread, lock);
      return true;
    }
    TLane& lane = *aThread.Lane;
    lock.unlock();
    bool retired = false;
    while (!retired) {
      std::size_t ran = 0;
      try {
        ran = lane.Context.run_one_for(IdleRelease);
      } catch (...) {
        ran = 1;
      }
      if (ran == 0) {
        break;  // the lane stopped, or had no work for IdleRelease
      }
      retired = TryRetire(aThread);
    }
    lock.lock();
    if (Stopping || lane.Context.stopped()) {
      return false;
    }
    if (!retired) {
      LeaveLane(aThread);
      EndIdleHelper(aThread, lock);
      return true;
    }
  }
}

// A thread cannot join itself: an ending helper takes the place of the one
// that ended before it and joins that one, which has returned or is about to.
void THTTPIoThreadPool::TState::EndIdleHelper(TThread& aThread, std::unique_lock<std::mutex>& aLock) {
  std::thread previous = std::exchange(FRetired, std::move(aThread.Thread));
  Threads.remove_if([&](const TThread& aOther) { return &aOther == &aThread; });
  Publish();
  aLock.unlock();
  if (previous.joinable()) {
    previous.join();
  }
}

// A helper leaves its lane as soon as another thread of the lane is free.
bool THTTPIoThreadPool::TState::TryRetire(TThread& aThread) {
  std::lock_guard lock(Mutex);
  auto& threads = aThread.Lane->Threads;
  const bool otherFree = std::any_of(threads.begin(), threads.end(), [&](const TThread* aOther) {
    return aOther != &aThread && (aOther->Calls.load(std::memory_order_relaxed) & 1) == 0;
  });
  if (!otherFree) {
    return false;
  }
  LeaveLane(aThread);
  return true;
}

// Called with Mutex held.
void THTTPIoThreadPool::TState::LeaveLane(TThread& aThread) {
  auto& threads = aThread.Lane->Threads;
  threads.erase(std::find(threads.begin(), threads.end(), &aThread));
  aThread.Lane = nullptr;
  --ServingThreads;
  Publish();
}

void THTTPIoThreadPool::TState::RunMonitor() {
  std::unique_lock lock(Mutex);
  std::size_t idleLooks = 0;
  while (!Stopping) {
    if (idleLooks == IdleLooksBeforeSleep) {
      idleLooks = 0;
      // Asleep first, then one more look: a call that begins meanwhile
      // either shows in that look or sees the flag and wakes the monitor.
      MonitorAsleep.store(true);
      if (!AnyCallSinceLastLook()) {
        MonitorWake.wait(lock, [&] { return !MonitorAsleep.load() || Stopping; });
      }
      MonitorAsleep.store(false);
      continue;
    }
    MonitorWake.wait_for(lock, StuckAfter);
    if (Stopping) {
      break;
    }
    idleLooks = LookAtLanes() ? 0 : idleLooks + 1;
  }
}

// Lends a helper to every lane whose threads are all inside the same handler
// call as at the previous look. True when any call was in progress or has
// begun since then.
bool THTTPIoThreadPool::TState::LookAtLanes() {
  bool active = false;
  for (auto& lane : Lanes) {
    bool allStuck = !lane->Threads.empty();
    for (TThread* thread : lane->Threads) {
      const auto calls = thread->Calls.load(std::memory_order_relaxed);
      active = active || (calls & 1) != 0 || calls != thread->CallsSeen;
      allStuck = allStuck && (calls & 1) != 0 && calls == thread->CallsSeen;
      thread->CallsSeen = calls;
    }
    if (allStuck && ServingThreads < MaxThreads) {
      LendHelper(*lane);
    }
  }
  return active;
}

bool THTTPIoThreadPool::TState::AnyCallSinceLastLook() const {
  return std::any_of(Lanes.begin(), Lanes.end(), [](const std::unique_ptr<TLane>& aLane) {
    return std::any_of(aLane->Threads.begin(), aLane->Threads.end(), [](const TThread* aThread) {
      const auto calls = aThread->Calls.load();
      return (calls & 1) != 0 || calls != aThread->CallsSeen;
    });
  });
}

void THTTPIoThreadPool::TState::LendHelper(TLane& aLane) {
  auto idle = std::find_if(Threads.begin(), Threads.end(),
                           [](const TThread& aThread) { return aThread.Helper && aThread.Lane == nullptr; });
  TThread* helper = idle == Threads.end() ? nullptr : &*idle;
  if (helper == nullptr) {
    helper = &Threads.emplace_back(*this, true);
    try {
      Launch(*helper);
    } catch (...) {
      // Out of threads for now; the next look tries again.
      Threads.pop_back();
      return;
    }
  }
  helper->Lane = &aLane;
  helper->CallsSeen = helper->Calls.load(std::memory_order_relaxed);
  aLane.Threads.push_back(helper);
  ++ServingThreads;
  Publish();
  helper->Wake.notify_one();
}

void THTTPIoThreadPool::TState::Stop() {
  {
    std::lock_guard lock(Mutex);
    Stopping = true;
    Publish();
    for (auto& thread : Threads) {
      thread.Wake.notify_one();
    }
  }
  MonitorWake.notify_one();
  if (FMonitor.joinable()) {
    FMonitor.join();
  }
  for (auto& lane : Lanes) {
    lane->Work.reset();
    lane->Context.stop();
  }
  // The monitor is gone, so no thread is added any more. A thread inside a
  // handler call cannot be interrupted: it is left to finish the call and
  // ends on its own; every other thread ends now.
  std::vector<std::thread> ending;
  {
    std::lock_guard lock(Mutex);
    for (auto& thread : Threads) {
      if ((thread.Calls.load() & 1) != 0) {
        thread.LeftRunning = true;
        TThreadsLeftRunning::Add();
        thread.Thread.detach();
      } else {
        ending.push_back(std::move(thread.Thread));
      }
    }
    ending.push_back(std::move(FRetired));
  }
  for (auto& thread : ending) {
    if (thread.joinable()) {
      thread.join();
    }
  }
}
