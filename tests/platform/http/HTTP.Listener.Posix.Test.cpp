// The listener out of descriptors, with the process's own limit lowered and
// filled. Windows has no per-process limit on sockets to lower, so this test
// is built on Linux only.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "tests/platform/http/HTTP.Test.Connection.h"
#include "tests/platform/http/HTTP.Test.Fixture.h"

using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;

namespace {

// Lowers the process's descriptor limit and takes every descriptor left
// under it, until Release or the end of its life.
class TDescriptorExhaustion {
 public:
  TDescriptorExhaustion() {
    getrlimit(RLIMIT_NOFILE, &FSaved);
    rlimit lowered = FSaved;
    lowered.rlim_cur = std::min<rlim_t>(FSaved.rlim_cur, 256);
    setrlimit(RLIMIT_NOFILE, &lowered);
    for (int descriptor; (descriptor = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
      FTaken.push_back(descriptor);
    }
  }
  TDescriptorExhaustion(const TDescriptorExhaustion&) = delete;
  TDescriptorExhaustion& operator=(const TDescriptorExhaustion&) = delete;
  ~TDescriptorExhaustion() {
    Release();
    setrlimit(RLIMIT_NOFILE, &FSaved);
  }

  void Release() {
    for (int descriptor : FTaken) close(descriptor);
    FTaken.clear();
  }

 private:
  rlimit FSaved{};
  std::vector<int> FTaken;
};

// True when the server ends the connection within aTimeout without an answer.
bool EndsUnanswered(tcp::socket& aSocket, std::chrono::milliseconds aTimeout) {
  pollfd entry{aSocket.native_handle(), POLLIN, 0};
  if (poll(&entry, 1, static_cast<int>(aTimeout.count())) != 1) {
    return false;
  }
  char byte;
  return recv(aSocket.native_handle(), &byte, 1, 0) <= 0;
}

using THTTPListenerTest = THTTPServerTest;

}  // namespace

TEST_F(THTTPListenerTest, OutOfDescriptorsQueuedClientsAreClosedAtOnceAndServingGoesOn) {
  const auto port = Start();
  // Served once, so that the server has surely accepted it.
  THTTPTestConnection served(port);
  served.Send(RawRequest("GET", "/echo"));
  ASSERT_EQ(served.ReadResponse().Status, 200);
  // Opened while descriptors are left: a connect needs none of its own.
  boost::asio::io_context context;
  std::vector<tcp::socket> queued;
  for (int client = 0; client < 3; ++client) {
    queued.emplace_back(context).open(tcp::v4());
  }

  TDescriptorExhaustion exhaustion;
  for (auto& client : queued) {
    client.connect({boost::asio::ip::address_v4::loopback(), port});
    boost::asio::write(client, boost::asio::buffer(RawRequest("GET", "/echo")));
  }
  // Well within HeaderDeadline: only shedding closes them this soon.
  for (auto& client : queued) {
    EXPECT_TRUE(EndsUnanswered(client, 2s));
  }
  served.Send(RawRequest("GET", "/echo"));
  EXPECT_EQ(served.ReadResponse().Status, 200);

  exhaustion.Release();
  THTTPTestConnection next(port);
  next.Send(RawRequest("GET", "/echo"));
  EXPECT_EQ(next.ReadResponse(2s).Status, 200);
}
