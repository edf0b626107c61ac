// What the session limits allow in memory at worst: the bytes a session and
// a prepared command take, measured by counting this process's allocations,
// times the default limits. The figures are printed for docs/protocol.md.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "framework/Catalog.h"
#include "platform/methods/Session.Manager.h"
#include "tests/web/Web.Test.Packages.h"

namespace {

// Live bytes asked of operator new, and live allocations, each of which
// costs the allocator a header and rounding besides.
std::atomic<std::int64_t> GBytes{0};
std::atomic<std::int64_t> GAllocations{0};
constexpr std::size_t SizeField = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
// What glibc's allocator adds to each allocation, header and rounding, on
// 64-bit platforms: 8 bytes of header, sizes rounded up to 16.
constexpr std::int64_t AllocatorOverhead = 16;

struct TFootprint {
  std::int64_t Bytes = GBytes.load();
  std::int64_t Allocations = GAllocations.load();
  // Bytes with the allocator's own share.
  std::int64_t Since(const TFootprint& aStart) const {
    return (Bytes - aStart.Bytes) + AllocatorOverhead * (Allocations - aStart.Allocations);
  }
};

}  // namespace

void* operator new(std::size_t aSize) {
  void* block = std::malloc(aSize + SizeField);
  if (block == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(block) = aSize;
  GBytes += static_cast<std::int64_t>(aSize);
  ++GAllocations;
  return static_cast<char*>(block) + SizeField;
}

void operator delete(void* aPointer) noexcept {
  if (aPointer == nullptr) return;
  void* block = static_cast<char*>(aPointer) - SizeField;
  GBytes -= static_cast<std::int64_t>(*static_cast<std::size_t*>(block));
  --GAllocations;
  std::free(block);
}

void operator delete(void* aPointer, std::size_t) noexcept { operator delete(aPointer); }

namespace {

TEST(SessionMemory, TheDefaultLimitsStayUnderOneGibibyte) {
  TSessionManager& sessions = TSessionManager::Instance();
  ASSERT_EQ(sessions.GetSessionCount(), 0u);
  const auto echo = TServerMethodFactory::Instance().CreateByName("TEcho");
  const auto orders = TServerMethodFactory::Instance().CreateByName("TOrders");
  ASSERT_TRUE(echo && orders);
  const TServerClassDescriptor& echoClass = echo->GetImplementingClass();
  const TServerClassDescriptor& ordersClass = orders->GetImplementingClass();

  // The costliest session the host keeps: each from a client of its own,
  // with an instance of each example server class.
  constexpr int SessionCount = 20000;
  std::vector<std::string> ids;
  ids.reserve(SessionCount);
  const TFootprint beforeSessions;
  for (int index = 0; index < SessionCount; ++index) {
    const auto session = sessions.FindOrCreate({}, "10." + std::to_string(index / 65536) + "." +
                                                       std::to_string(index / 256 % 256) + "." + std::to_string(index % 256));
    TMethodValue text = std::string("x");
    session->Call(echoClass, *echoClass.FindMethod("Echo"), {&text, 1});
    session->Call(ordersClass, *ordersClass.FindMethod("Count"), {});
    ids.push_back(session->GetId());
  }
  const double perSession = double(TFootprint().Since(beforeSessions)) / SessionCount;

  std::vector<std::shared_ptr<TSession>> holders;
  for (int index = 0; index < 50; ++index) holders.push_back(sessions.FindOrCreate(ids[index]));
  const TFootprint beforeCommands;
  for (const auto& session : holders) {
    for (std::size_t command = 0; command < TSession::MaxCommands; ++command) session->AddCommand({});
  }
  const double perCommand = double(TFootprint().Since(beforeCommands)) / double(holders.size() * TSession::MaxCommands);

  const double worstCase = sessions.GetMaxSessions() * perSession + sessions.GetMaxPreparedCommands() * perCommand;
  std::printf("per session %.0f B, per prepared command %.0f B; worst case at %zu sessions and %zu commands: %.0f MiB\n",
              perSession, perCommand, sessions.GetMaxSessions(), sessions.GetMaxPreparedCommands(),
              worstCase / (1 << 20));
  EXPECT_LT(worstCase, 1024.0 * 1024 * 1024);

  holders.clear();
  sessions.TerminateAllSessions();
  EXPECT_EQ(sessions.GetPreparedCommandCount(), 0u);
}

}  // namespace
