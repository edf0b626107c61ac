/*
 * Runs a service whose start handler raises and checks that Run passes the failure on, with the
 * service's name put before the reason. The service application object is shared by the process,
 * so the test sets its delay flag for each round and puts it back to false at the end.
 */
#include <gtest/gtest.h>

#include <string>

#include "application/Application.Factory.Native.h"
#include "contracts/Service.Contract.h"
#include "framework/Errors.h"

namespace {

// Grows across both rounds, so the test compares it with the value taken before each Run: 0 to 1,
// then 1 to 2.
int Starts = 0;

class TUnstartableService final : public TServiceModule {
 public:
  TUnstartableService() : TServiceModule("UnstartableService", "Unstartable") {
    OnStart = [](TServiceModule&, bool&) {
      ++Starts;
      throw EAppServerError("no port for it");
    };
  }
  TControlHandler GetServiceController() override { return nullptr; }
};

constexpr TComponentClass UnstartableServiceClass = ComponentClassOf<TUnstartableService>("TUnstartableService");

// The service application runs on the platform's own object, with or
// without delayed initialisation, and a failed start reaches the caller.
TEST(ServiceApplicationRunTest, AFailedStartReachesTheCallerOfRun) {
  for (bool delay : {false, true}) {
    SCOPED_TRACE(delay ? "initialisation delayed" : "initialised first");
    ServiceApplication().SetDelayInitialize(delay);
    TApplication_WinService application(&UnstartableServiceClass);
    const int startsBefore = Starts;
    try {
      application.Run();
      ADD_FAILURE() << "a failed start must raise";
    } catch (const EAppServerError& error) {
      EXPECT_STREQ(error.what(), "Service \"UnstartableService\" failed to start: no port for it");
    }
    EXPECT_EQ(Starts, startsBefore + 1);
  }
  // Left at true by the last round, the flag would carry over to whatever uses the object next.
  ServiceApplication().SetDelayInitialize(false);
}

}  // namespace
