// The I/O thread pool's threads: a monitor that sleeps while nothing runs
// and is still quick to lend a helper to a lane whose thread blocks in a
// handler, helpers that end once idle for long enough, and a stop that
// leaves a call it cannot interrupt to finish on its own.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "framework/Process.End.h"
#include "platform/http/HTTP.Io.Thread.Pool.h"
#include "tests/support/Http.Test.Client.h"

using namespace std::chrono_literals;

namespace {

// Blocks a handler call on a lane until the test releases it.
class TBlockedCall {
 public:
  void PostTo(boost::asio::io_context& aLane) {
    // The call keeps its own state: a stop may leave it running after the
    // test is gone, and it may not even have marked itself started yet.
    boost::asio::post(aLane, [state = FState] {
      THTTPIoThreadPool::THandlerCall call;
      state->Started = true;
      state->Released.wait();
    });
  }
  bool HasStarted() const { return FState->Started.load(); }
  void Release() { FState->Release.set_value(); }

 private:
  struct TState {
    std::atomic<bool> Started{false};
    std::promise<void> Release;
    std::shared_future<void> Released = Release.get_future().share();
  };
  std::shared_ptr<TState> FState = std::make_shared<TState>();
};

}  // namespace

TEST(THTTPIoThreadPoolTest, AnIdleMonitorSleepsAndWakesForABlockedLane) {
  THTTPIoThreadPool pool(1, 4);
  ASSERT_TRUE(WaitFor([&] { return pool.IsMonitorAsleep(); }));

  TBlockedCall blocked;
  blocked.PostTo(pool.NextLane());
  // One lane: this waits behind the blocked call until a helper takes it.
  std::atomic<bool> servedBehind{false};
  boost::asio::post(pool.NextLane(), [&] { servedBehind = true; });
  EXPECT_TRUE(WaitFor([&] { return servedBehind.load(); }));
  EXPECT_EQ(pool.GetServingThreadCount(), 2u);

  blocked.Release();
  EXPECT_TRUE(WaitFor([&] { return pool.IsMonitorAsleep(); }));
}

TEST(THTTPIoThreadPoolTest, AHelperIdleForTheIdleReleaseEnds) {
  THTTPIoThreadPool pool(1, 4, 200ms);
  TBlockedCall blocked;
  blocked.PostTo(pool.NextLane());
  ASSERT_TRUE(WaitFor([&] { return pool.GetThreadCount() == 2; })) << "no helper was lent to the blocked lane";
  blocked.Release();
  EXPECT_TRUE(WaitFor([&] { return pool.GetServingThreadCount() == 1; }));
  EXPECT_TRUE(WaitFor([&] { return pool.GetThreadCount() == 1; }, 5s)) << "the idle helper stayed";

  // Ended helpers are replaced when a lane blocks again.
  TBlockedCall again;
  again.PostTo(pool.NextLane());
  EXPECT_TRUE(WaitFor([&] { return pool.GetThreadCount() == 2; }));
  again.Release();
}

TEST(THTTPIoThreadPoolTest, StoppingLeavesACallStillRunningToFinishWithWhatItUses) {
  TBlockedCall blocked;
  auto pool = std::make_unique<THTTPIoThreadPool>(2, 4);
  std::weak_ptr<const int> kept;
  {
    const auto object = std::make_shared<const int>(1);
    kept = object;
    pool->KeepAlive(object);
  }
  blocked.PostTo(pool->NextLane());
  ASSERT_TRUE(WaitFor([&] { return blocked.HasStarted(); }));

  auto stopping = std::async(std::launch::async, [&] { pool.reset(); });
  const bool stoppedAtOnce = stopping.wait_for(2s) == std::future_status::ready;
  EXPECT_TRUE(stoppedAtOnce) << "the stop waited for the call";
  if (stoppedAtOnce) {
    EXPECT_EQ(TThreadsLeftRunning::Count(), 1u);
    EXPECT_FALSE(kept.expired()) << "the call's thread lost what the pool kept for it";
  }
  blocked.Release();
  stopping.get();
  EXPECT_TRUE(WaitFor([] { return TThreadsLeftRunning::Count() == 0; }));
  EXPECT_TRUE(WaitFor([&] { return kept.expired(); })) << "the last thread kept the pool's state";
}
