// The session manager on its own: ids, the bound on live sessions, and ending.
#include <gtest/gtest.h>

#include <set>

#include "platform/methods/Session.Manager.h"

namespace {

class SessionManager : public ::testing::Test {
 protected:
  void TearDown() override {
    FSessions.SetMaxSessions(100000);
    FSessions.TerminateAllSessions();
  }
  TSessionManager& FSessions = TSessionManager::Instance();
};

TEST_F(SessionManager, IdsAreDistinctHexAndFindTheirSession) {
  std::set<std::string> ids;
  for (int index = 0; index < 1000; ++index) {
    const auto session = FSessions.FindOrCreate({});
    ASSERT_EQ(session->GetId().size(), 32u);
    ASSERT_EQ(session->GetId().find_first_not_of("0123456789abcdef"), std::string::npos);
    ids.insert(session->GetId());
  }
  EXPECT_EQ(ids.size(), 1000u);
  const auto session = FSessions.FindOrCreate({});
  EXPECT_EQ(FSessions.FindOrCreate(session->GetId()), session);
  EXPECT_NE(FSessions.FindOrCreate(session->GetId().substr(1)), session);
}

TEST_F(SessionManager, LiveSessionsStayWithinTheBound) {
  FSessions.SetMaxSessions(64);
  for (int index = 0; index < 1000; ++index) FSessions.FindOrCreate({});
  EXPECT_LE(FSessions.GetSessionCount(), 64u);
}

TEST_F(SessionManager, TerminatingEndsEverySession) {
  const auto session = FSessions.FindOrCreate({});
  const std::uint64_t handle = session->AddCommand({});
  FSessions.TerminateAllSessions();
  EXPECT_EQ(FSessions.GetSessionCount(), 0u);
  const auto fresh = FSessions.FindOrCreate(session->GetId());
  EXPECT_NE(fresh, session);
  EXPECT_ANY_THROW(fresh->FindCommand(handle));
  EXPECT_EQ(TSessionManager::Current(), &FSessions);
}

}  // namespace
