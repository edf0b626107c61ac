// The session manager under request threads that create, find, evict and
// end sessions at once, with small limits so that every path of the table
// (promotion, demotion, a client's own eviction, idling out) runs often.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/Errors.h"
#include "platform/methods/Session.Manager.h"

namespace {

// Runs eight threads against the one session manager: they find or create sessions, add and remove
// prepared commands, and now and then end all sessions, under limits shrunk for the run. After the
// join the counts are held against those limits, the table is emptied, and the limits read at the
// start are put back for later tests in this process. The threads share just the manager and the
// refusal counter; the id lists are their own.
TEST(SessionConcurrency, TheTableKeepsItsBoundsUnderParallelUse) {
  TSessionManager& sessions = TSessionManager::Instance();
  const std::size_t maxSessions = sessions.GetMaxSessions();
  const std::size_t maxSessionsPerClient = sessions.GetMaxSessionsPerClient();
  const std::size_t maxCommands = sessions.GetMaxPreparedCommands();
  const std::size_t maxCommandsPerClient = sessions.GetMaxPreparedCommandsPerClient();
  const auto idleTimeout = sessions.GetIdleTimeout();
  sessions.SetMaxSessions(320);
  sessions.SetMaxSessionsPerClient(64);
  sessions.SetMaxPreparedCommands(500);
  sessions.SetMaxPreparedCommandsPerClient(200);
  sessions.SetIdleTimeout(std::chrono::milliseconds(50));

  constexpr int Threads = 8;
  constexpr int Rounds = 4000;
  std::atomic<int> refusedCommands{0};
  std::vector<std::thread> threads;
  for (int thread = 0; thread < Threads; ++thread) {
    threads.emplace_back([&, thread] {
      std::vector<std::string> mine;
      for (int round = 0; round < Rounds; ++round) {
        // Five addresses at 64 sessions each come to 320, exactly the table's bound, while their
        // command shares (5 * 200) exceed the 500 allowed in all.
        const std::string address = "192.0.2." + std::to_string((thread + round) % 5);
        std::shared_ptr<TSession> session = round % 3 == 0 || mine.empty()
                                                ? sessions.FindOrCreate({}, address)
                                                : sessions.FindOrCreate(mine[round % mine.size()], address);
        // The id asked for may have been evicted or ended by another thread, so the id of the
        // session actually returned is kept.
        mine.push_back(session->GetId());
        if (mine.size() > 50) mine.erase(mine.begin());
        try {
          const std::uint64_t handle = session->AddCommand({});
          if (round % 2 == 0) session->RemoveCommand(handle);
        } catch (const EAppServerError& error) {
          // Any other error leaves the thread function uncaught, which ends the test process.
          if (error.GetKind() != TErrorKind::Unavailable) throw;
          ++refusedCommands;
        }
        if (thread == 0 && round % 1000 == 999) sessions.TerminateAllSessions();
      }
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_LE(sessions.GetSessionCount(), 320u);
  EXPECT_LE(sessions.GetProtectedSessionCount(), 320u * 4 / 5);
  EXPECT_LE(sessions.GetPreparedCommandCount(), 500u);
  // Without a refusal the command bound was never reached, and the check above would prove little.
  EXPECT_GT(refusedCommands.load(), 0);
  sessions.TerminateAllSessions();
  EXPECT_EQ(sessions.GetSessionCount(), 0u);
  EXPECT_EQ(sessions.GetPreparedCommandCount(), 0u);

  sessions.SetMaxSessions(maxSessions);
  sessions.SetMaxSessionsPerClient(maxSessionsPerClient);
  sessions.SetMaxPreparedCommands(maxCommands);
  sessions.SetMaxPreparedCommandsPerClient(maxCommandsPerClient);
  sessions.SetIdleTimeout(idleTimeout);
}

// Keeps the manager's settings of a test and gives them back after it.
class SessionsFoundAgain : public ::testing::Test {
 protected:
  void TearDown() override { Restore(); }
  void Restore() {
    FSessions.SetMaxSessions(FMaxSessions);
    FSessions.SetIdleTimeout(FIdleTimeout);
    FSessions.TerminateAllSessions();
  }

  // A session this thread has found again, so that it keeps it as found.
  std::shared_ptr<TSession> FoundSession() {
    const auto session = FSessions.FindOrCreate({}, "192.0.2.1");
    EXPECT_EQ(FSessions.FindOrCreate(session->GetId()), session);
    EXPECT_EQ(FSessions.FindOrCreate(session->GetId()), session);
    return session;
  }

  TSessionManager& FSessions = TSessionManager::Instance();
  const std::size_t FMaxSessions = FSessions.GetMaxSessions();
  const std::chrono::milliseconds FIdleTimeout = FSessions.GetIdleTimeout();
};

// aCount sessions of other clients, each found once again, then found in
// turn while aMore(): every shard of the table is locked, swept and made
// room in meanwhile.
void OtherClients(TSessionManager& aSessions, int aCount, const std::function<bool()>& aMore) {
  std::vector<std::string> ids;
  for (int index = 0; index < aCount; ++index) {
    const std::string address = "198.51.100." + std::to_string(index % 200);
    ids.push_back(aSessions.FindOrCreate(aSessions.FindOrCreate({}, address)->GetId(), address)->GetId());
  }
  for (std::size_t index = 0; aMore(); ++index) aSessions.FindOrCreate(ids[index % ids.size()]);
}

TEST_F(SessionsFoundAgain, ASessionEndedWhileARequestStillHoldsItIsNotFoundAgain) {
  struct TCase {
    const char* How;
    void (*End)(TSessionManager& aSessions);
  };
  const TCase cases[] = {
      {"when every session ends", [](TSessionManager& aSessions) {
         std::thread([&] { aSessions.TerminateAllSessions(); }).join();
       }},
      {"when it idles out", [](TSessionManager& aSessions) {
         aSessions.SetIdleTimeout(std::chrono::milliseconds(20));
         // The time it must stay unused is the condition itself.
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
       }},
      {"when other clients' sessions displace it", [](TSessionManager& aSessions) {
         // Five places per shard, four of them protected: another thread's
         // promotions demote it and their new sessions take its place.
         aSessions.SetMaxSessions(80);
         std::thread([&] { OtherClients(aSessions, 5000, [] { return false; }); }).join();
       }},
  };
  for (const TCase& testCase : cases) {
    const std::shared_ptr<TSession> session = FoundSession();
    testCase.End(FSessions);
    EXPECT_NE(FSessions.FindOrCreate(session->GetId()).get(), session.get()) << testCase.How;
    Restore();
  }
}

TEST_F(SessionsFoundAgain, ASessionFoundWithoutALockStillCountsItsIdleTimeFromItsLastUse) {
  const auto timeout = std::chrono::milliseconds(100);
  FSessions.SetIdleTimeout(timeout);
  const std::shared_ptr<TSession> session = FoundSession();
  std::atomic<bool> stop{false};
  std::thread others([&] { OtherClients(FSessions, 1000, [&] { return !stop; }); });
  using TClock = std::chrono::steady_clock;
  const auto began = TClock::now();
  auto lastFound = began;
  while (TClock::now() - began < 4 * timeout) {
    const auto asked = TClock::now();
    if (FSessions.FindOrCreate(session->GetId()).get() != session.get()) {
      // Only a request that came a whole timeout after the one before may
      // find its session ended.
      EXPECT_GE(TClock::now() - lastFound, timeout) << "a session in use idled out";
      break;
    }
    lastFound = asked;
  }
  stop = true;
  others.join();
}

}  // namespace
