// The I/O thread pool's monitor: asleep while nothing runs, and still quick
// to lend a helper to a lane whose thread blocks in a handler.
#include <atomic>
#include <future>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "platform/http/HTTP.Io.Thread.Pool.h"
#include "tests/support/Http.Test.Client.h"

TEST(THTTPIoThreadPoolTest, AnIdleMonitorSleepsAndWakesForABlockedLane) {
  THTTPIoThreadPool pool(1, 4);
  ASSERT_TRUE(WaitFor([&] { return pool.IsMonitorAsleep(); }));

  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> servedBehind{false};
  boost::asio::post(pool.NextLane(), [released] {
    THTTPIoThreadPool::THandlerCall call;
    released.wait();
  });
  // One lane: this waits behind the blocked call until a helper takes it.
  boost::asio::post(pool.NextLane(), [&] { servedBehind = true; });
  EXPECT_TRUE(WaitFor([&] { return servedBehind.load(); }));
  EXPECT_EQ(pool.GetServingThreadCount(), 2u);

  release.set_value();
  EXPECT_TRUE(WaitFor([&] { return pool.IsMonitorAsleep(); }));
}
