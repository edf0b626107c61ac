// The threads of the HTTP server. Each lane is an io_context with one thread
// of its own; connections are spread over the lanes and their handlers run
// inline, so a fast request never changes threads. A monitor watches for
// lanes whose every thread has been stuck in one handler call (a method that
// blocks) and lends such a lane a helper thread, so that the lane's other
// connections keep being served. Helpers return to an idle pool once their
// lane has a free thread again and are reused from there.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

class THTTPIoThreadPool {
 public:
  // Starts aLaneCount lanes with one thread each; helpers bring the total to
  // at most aMaxThreads. A lane counts as stuck after aStuckAfter in one call.
  THTTPIoThreadPool(std::size_t aLaneCount, std::size_t aMaxThreads,
                    std::chrono::milliseconds aStuckAfter = std::chrono::milliseconds(5));
  // Stops every lane and joins every thread.
  ~THTTPIoThreadPool();
  THTTPIoThreadPool(const THTTPIoThreadPool&) = delete;
  THTTPIoThreadPool& operator=(const THTTPIoThreadPool&) = delete;

  // The lane for the next connection, round robin. Any thread.
  boost::asio::io_context& NextLane();
  // Threads currently serving lanes, helpers included.
  std::size_t GetServingThreadCount() const;

  // Marks the calling thread as inside a handler call that may block for its
  // lifetime. Outside the pool's threads it does nothing.
  class THandlerCall {
   public:
    THandlerCall();
    ~THandlerCall();
    THandlerCall(const THandlerCall&) = delete;
    THandlerCall& operator=(const THandlerCall&) = delete;
  };

 private:
  struct TLane;
  struct TThread;

  void RunBase(TThread& aThread);
  void RunHelper(TThread& aThread);
  bool TryRetire(TThread& aThread);
  void Monitor();
  void LendHelper(TLane& aLane);
  void Stop();

  std::vector<std::unique_ptr<TLane>> FLanes;
  std::list<TThread> FThreads;  // guarded by FMutex; never shrinks while running
  std::size_t FMaxThreads;
  std::chrono::milliseconds FStuckAfter;
  std::atomic<std::size_t> FNextLane{0};
  mutable std::mutex FMutex;
  std::condition_variable FMonitorWake;
  std::size_t FServingThreads = 0;  // guarded by FMutex
  bool FStopping = false;           // guarded by FMutex
  std::thread FMonitor;
};
