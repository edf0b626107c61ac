// The session manager under request threads that create, find, evict and
// end sessions at once, with small limits so that every path of the table
// (promotion, demotion, a client's own eviction, idling out) runs often.
#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
