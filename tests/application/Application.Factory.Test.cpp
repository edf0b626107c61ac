/*
 * Exercises the slot behind TApplicationFactory and the lifetime of an application handed to
 * Start. A recording application counts its runs in an int owned by the test, so the count can be
 * read after the application itself is gone. The first test takes the slot from empty to filled,
 * and its steps depend on that order; the second hands its own applications to Start and so does
 * not depend on the slot.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "application/Application.Factory.h"
#include "framework/Errors.h"

namespace {

class TRecordingApplication final : public IApplication {
 public:
  explicit TRecordingApplication(int& aRuns, bool aFail = false) : FRuns(aRuns), FFail(aFail) {}
  const TComponentClass* GetInstanceClass() const override { return nullptr; }
  void Run() override {
    // Counted before the throw, so a run that fails still shows as one run.
    ++FRuns;
    if (FFail) throw std::runtime_error("run failed");
  }

 private:
  int& FRuns;
  bool FFail;
};

void ExpectRaises(void (*aCall)(std::shared_ptr<IApplication>), std::shared_ptr<IApplication> aApp,
                  const char* aMessage) {
  try {
    aCall(std::move(aApp));
    ADD_FAILURE() << "expected \"" << aMessage << "\"";
  } catch (const EAppServerError& error) {
    EXPECT_STREQ(error.what(), aMessage);
  }
}

// The registered slot lives for the whole process, so its story is one test.
TEST(ApplicationFactoryTest, RegisteredSlotFromEmptyToFirstRegistrationKept) {
  ExpectRaises(&TApplicationFactory::Start, nullptr, "Application is unregister");

  int firstRuns = 0;
  int secondRuns = 0;
  auto first = std::make_shared<TRecordingApplication>(firstRuns);
  TApplicationFactory::Register(first);
  ExpectRaises(&TApplicationFactory::Register, std::make_shared<TRecordingApplication>(secondRuns),
               "Application already registered");

  // Null makes Start fall back to the slot. The counts 1 and 0 show that the refused registration
  // did not displace the first one.
  TApplicationFactory::Start(nullptr);
  EXPECT_EQ(firstRuns, 1);
  EXPECT_EQ(secondRuns, 0);

  int givenRuns = 0;
  TApplicationFactory::Start(std::make_shared<TRecordingApplication>(givenRuns));
  EXPECT_EQ(givenRuns, 1) << "an application given to Start runs";
  EXPECT_EQ(firstRuns, 1) << "the registered one is not consulted";
}

TEST(ApplicationFactoryTest, StartReleasesItsApplicationWhenRunReturnsOrRaises) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "Run raises" : "Run returns");
    int runs = 0;
    auto application = std::make_shared<TRecordingApplication>(runs, fail);
    // A weak pointer watches without owning. The test's own pointer is moved into Start, so an
    // expired watch means that Start kept nothing, even when Run raised.
    std::weak_ptr<IApplication> watch = application;
    if (fail) {
      EXPECT_THROW(TApplicationFactory::Start(std::move(application)), std::runtime_error);
    } else {
      TApplicationFactory::Start(std::move(application));
    }
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(watch.expired());
  }
}

}  // namespace
