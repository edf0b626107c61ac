// The session manager on its own: ids, the bound on live sessions, which
// sessions a flood displaces, the clients' shares, the bound on prepared
// commands, and ending.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "framework/Errors.h"
#include "platform/methods/Session.Manager.h"

namespace {

// Checks the process-wide session manager directly, without HTTP. The fixture reads the limits
// before a test body runs and TearDown puts them back, since the manager outlives each test and
// would carry small limits into the next. Tests fill the table through FindOrCreate, with made-up
// client addresses or none, and then ask which ids still lead to their session. RealSessions()
// makes the sessions that should last and Surviving() counts them after a flood.
class SessionManager : public ::testing::Test {
 protected:
  void TearDown() override {
    FSessions.SetMaxSessions(FMaxSessions);
    FSessions.SetMaxSessionsPerClient(FMaxSessionsPerClient);
    FSessions.SetMaxPreparedCommands(FMaxCommands);
    FSessions.SetMaxPreparedCommandsPerClient(FMaxCommandsPerClient);
    // The route is cleared as well, or ids in later tests would carry a suffix and fail their
    // length checks.
    FSessions.SetRoute("");
    FSessions.TerminateAllSessions();
  }

  // Ids of aCount sessions, one per client address 10.0.x.y, each used
  // aCalls times.
  std::vector<std::string> RealSessions(int aCount, int aCalls) {
    std::vector<std::string> ids;
    for (int index = 0; index < aCount; ++index) {
      const std::string address = "10.0." + std::to_string(index / 256) + "." + std::to_string(index % 256);
      ids.push_back(FSessions.FindOrCreate({}, address)->GetId());
      // Starts at 1 because creating the session was its first use: aCalls of 1 adds no lookup, 2
      // adds one.
      for (int call = 1; call < aCalls; ++call) FSessions.FindOrCreate(ids.back(), address);
    }
    return ids;
  }

  // How many of aIds still name their session.
  std::size_t Surviving(const std::vector<std::string>& aIds) {
    std::size_t alive = 0;
    // Looking up an id that is gone yields a new session with another id, so the comparison counts
    // 0 for it. The count itself therefore adds sessions to the table and uses those it finds.
    for (const auto& id : aIds) alive += FSessions.FindOrCreate(id)->GetId() == id ? 1 : 0;
    return alive;
  }

  // Must stay declared before the limits below: members are initialised in declaration order, and
  // those read through this reference.
  TSessionManager& FSessions = TSessionManager::Instance();
  const std::size_t FMaxSessions = FSessions.GetMaxSessions();
  const std::size_t FMaxSessionsPerClient = FSessions.GetMaxSessionsPerClient();
  const std::size_t FMaxCommands = FSessions.GetMaxPreparedCommands();
  const std::size_t FMaxCommandsPerClient = FSessions.GetMaxPreparedCommandsPerClient();
};

TEST_F(SessionManager, IdsAreDistinctHexAndFindTheirSession) {
  std::set<std::string> ids;
  for (int index = 0; index < 1000; ++index) {
    const auto session = FSessions.FindOrCreate({});
    ASSERT_EQ(session->GetId().size(), 32u);
    ASSERT_EQ(session->GetId().find_first_not_of("0123456789abcdef"), std::string::npos);
    ids.insert(session->GetId());
  }
  // A set drops duplicates, so 1000 entries mean that no id was given out twice.
  EXPECT_EQ(ids.size(), 1000u);
  const auto session = FSessions.FindOrCreate({});
  EXPECT_EQ(FSessions.FindOrCreate(session->GetId()), session);
  // An id short of its first digit must not match by its remaining 31.
  EXPECT_NE(FSessions.FindOrCreate(session->GetId().substr(1)), session);
}

TEST_F(SessionManager, ARouteEndsEveryIdAndAnIdOfAnotherRouteIsUnknown) {
  const auto unrouted = FSessions.FindOrCreate({});
  FSessions.SetRoute("blue-1");
  const auto routed = FSessions.FindOrCreate({});
  const std::string& id = routed->GetId();
  // 32 hex digits and the 7 characters of ".blue-1".
  ASSERT_EQ(id.size(), 32u + 7u) << id;
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), 32u) << id;
  EXPECT_EQ(id.substr(32), ".blue-1");
  EXPECT_EQ(FSessions.FindOrCreate(id), routed);
  const std::string random = id.substr(0, 32);
  // Near misses of the routed id: no route, another route, a route cut short, one with more behind
  // it, the dot left out, and an id given out before the route was set.
  for (const std::string& other : {random, random + ".blue-2", random + ".blue", random + ".blue-1.x",
                                   random + "blue-1", unrouted->GetId()}) {
    SCOPED_TRACE(other);
    const auto fresh = FSessions.FindOrCreate(other);
    EXPECT_NE(fresh, routed);
    EXPECT_NE(fresh, unrouted);
    EXPECT_EQ(fresh->GetId().substr(32), ".blue-1");
  }
  FSessions.SetRoute("");
  EXPECT_NE(FSessions.FindOrCreate(id), routed) << "an id with a route serves where none is set";
  // The unrouted session was alive all along; its id just did not match while a route was set.
  EXPECT_EQ(FSessions.FindOrCreate(unrouted->GetId()), unrouted);
}

TEST_F(SessionManager, LiveSessionsStayWithinTheBound) {
  FSessions.SetMaxSessions(64);
  for (int index = 0; index < 1000; ++index) {
    const auto session = FSessions.FindOrCreate({}, "192.0.2." + std::to_string(index % 7));
    // A second use makes a session a candidate for protection, so both parts of the table see
    // traffic.
    if (index % 3 == 0) FSessions.FindOrCreate(session->GetId());
  }
  EXPECT_LE(FSessions.GetSessionCount(), 64u);
  // At most four fifths may be protected: 64 * 4 / 5 is 51 in integer arithmetic.
  EXPECT_LE(FSessions.GetProtectedSessionCount(), 64u * 4 / 5);
}

// With one client for all (no client address known), a flood of new
// sessions displaces only sessions that served one call.
TEST_F(SessionManager, AFloodOfNewSessionsLeavesSessionsUsedTwice) {
  FSessions.SetMaxSessions(1600);
  const std::vector<std::string> usedTwice = [&] {
    std::vector<std::string> ids;
    for (int index = 0; index < 400; ++index) {
      ids.push_back(FSessions.FindOrCreate({})->GetId());
      FSessions.FindOrCreate(ids.back());
    }
    return ids;
  }();
  // More than twelve times what the table holds, so sessions must be displaced; the 400 used twice
  // are well below the protected share of 1280.
  for (int index = 0; index < 20000; ++index) FSessions.FindOrCreate({});
  EXPECT_EQ(Surviving(usedTwice), usedTwice.size());
}

// A client that floods, from one IPv4 address or from the addresses of one
// IPv6 /64, replaces its own sessions once the table is full, even when it
// uses each of its sessions twice: the other clients' sessions stay.
TEST_F(SessionManager, OneClientsFloodLeavesTheOtherClientsSessions) {
  struct {
    const char* Name;
    int RealCalls;      // 1: real sessions on probation, 2: protected
    bool AttackerReuses;
    bool AttackerSpreadsOverA64;
  } cases[] = {
      {"one-call sessions, flood of new ids", 1, false, false},
      {"one-call sessions, flood that reuses each id once", 1, true, false},
      {"protected sessions, flood of new ids", 2, false, false},
      {"protected sessions, flood that reuses each id once", 2, true, false},
      {"protected sessions, flood from one /64 that reuses", 2, true, true},
      {"one-call sessions, flood from one /64", 1, false, true},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.Name);
    FSessions.TerminateAllSessions();
    FSessions.SetMaxSessions(1600);
    // A tenth of the table, so the flooding client reaches its own share long before its 20000
    // sessions are made.
    FSessions.SetMaxSessionsPerClient(160);
    const std::vector<std::string> real = RealSessions(400, testCase.RealCalls);
    for (int index = 0; index < 20000; ++index) {
      // The number runs from 1 to 9000 and is read as one hex group of at most four digits, which
      // keeps the address valid and the first 64 bits the same: thousands of addresses, one
      // client.
      const std::string address = testCase.AttackerSpreadsOverA64 ? "2001:db8:1:2::" + std::to_string(index % 9000 + 1)
                                                                   : std::string("192.0.2.1");
      const auto session = FSessions.FindOrCreate({}, address);
      if (testCase.AttackerReuses) FSessions.FindOrCreate(session->GetId(), address);
    }
    EXPECT_EQ(Surviving(real), real.size());
    EXPECT_LE(FSessions.GetSessionCount(), 1600u);
  }
}

// Many addresses, each under its share, cannot displace protected sessions
// while they only bring new ids: those all wait on probation.
TEST_F(SessionManager, AFloodFromManyAddressesLeavesProtectedSessions) {
  FSessions.SetMaxSessions(1600);
  FSessions.SetMaxSessionsPerClient(160);
  const std::vector<std::string> real = RealSessions(400, 2);
  for (int index = 0; index < 20000; ++index) {
    FSessions.FindOrCreate({}, "198.51." + std::to_string(index / 256 % 256) + "." + std::to_string(index % 256));
  }
  EXPECT_EQ(Surviving(real), real.size());
}

TEST_F(SessionManager, ClientsAreAddressesAndIPv6Prefixes) {
  // The pairs cover an IPv4 address written in IPv6 form, two hosts of one /64 and of neighbouring
  // ones, a scope name that does not count, and unreadable text, which shares the key of no
  // address but not that of 0.0.0.1.
  struct {
    const char* One;
    const char* Other;
    bool SameClient;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1", true},
      {"192.0.2.1", "192.0.2.2", false},
      {"192.0.2.1", "::ffff:192.0.2.1", true},
      {"2001:db8::1", "2001:db8::ffff:1", true},
      {"2001:db8::1", "2001:db8:0:1::1", false},
      {"fe80::1%eth0", "fe80::2", true},
      {"", "not an address", true},
      {"", "0.0.0.1", false},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(std::string(testCase.One) + " and " + testCase.Other);
    EXPECT_EQ(ClientKeyOf(testCase.One) == ClientKeyOf(testCase.Other), testCase.SameClient);
  }
  EXPECT_EQ(FSessions.FindOrCreate({}, "::ffff:192.0.2.1")->GetClient(), ClientKeyOf("192.0.2.1"));
}

TEST_F(SessionManager, PreparedCommandsAreBoundedInAllAndPerClient) {
  FSessions.SetMaxPreparedCommands(8);
  FSessions.SetMaxPreparedCommandsPerClient(5);
  // Expects a refusal and checks which bound caused it through the text in aWhy, because both
  // bounds raise the same error kind.
  const auto expectUnavailable = [](const std::shared_ptr<TSession>& aSession, const char* aWhy) {
    try {
      aSession->AddCommand({});
      ADD_FAILURE() << "a command beyond the bound was kept";
    } catch (const EAppServerError& error) {
      EXPECT_EQ(error.GetKind(), TErrorKind::Unavailable);
      EXPECT_NE(std::string(error.what()).find(aWhy), std::string::npos) << error.what();
    }
  };
  auto first = FSessions.FindOrCreate({}, "192.0.2.1");
  auto second = FSessions.FindOrCreate({}, "192.0.2.1");
  for (int index = 0; index < 3; ++index) first->AddCommand({});
  const std::uint64_t handle = second->AddCommand({});
  second->AddCommand({});
  // Three commands in one session and two in the other make five for the same address: the share
  // is counted per client, not per session.
  expectUnavailable(second, "one client may (5)");

  auto other = FSessions.FindOrCreate({}, "192.0.2.99");
  for (int index = 0; index < 3; ++index) other->AddCommand({});
  EXPECT_EQ(FSessions.GetPreparedCommandCount(), 8u);
  // This client holds three of its five, so it is the total of 3 + 2 + 3 = 8 that refuses it.
  expectUnavailable(other, "as it allows (8)");

  second->RemoveCommand(handle);
  // The place freed by one client can be taken by another, which brings the total back to 8.
  other->AddCommand({});
  EXPECT_EQ(FSessions.GetPreparedCommandCount(), 8u);

  // Ending sessions gives their commands back.
  FSessions.TerminateAllSessions();
  // Watches the session without keeping it alive, to show below that the manager holds no
  // reference after ending it.
  const std::weak_ptr<TSession> ended = first;
  EXPECT_EQ(FSessions.GetPreparedCommandCount(), 8u);  // still held by this test
  first.reset();
  second.reset();
  other.reset();
  EXPECT_TRUE(ended.expired());
  EXPECT_EQ(FSessions.GetPreparedCommandCount(), 0u);
}

TEST_F(SessionManager, TerminatingEndsEverySession) {
  const auto session = FSessions.FindOrCreate({});
  const std::uint64_t handle = session->AddCommand({});
  FSessions.TerminateAllSessions();
  EXPECT_EQ(FSessions.GetSessionCount(), 0u);
  // The test's own pointer keeps the ended session readable, but its id no longer finds it, and
  // the new session knows nothing of the old handle.
  const auto fresh = FSessions.FindOrCreate(session->GetId());
  EXPECT_NE(fresh, session);
  EXPECT_ANY_THROW(fresh->FindCommand(handle));
  EXPECT_EQ(TSessionManager::Current(), &FSessions);
}

}  // namespace
