// The service module base: the status machine behind the control codes.
#include <exception>
#include <iostream>
#include <utility>

#include "contracts/Service.Contract.h"
#include "framework/Errors.h"

TServiceModule::TServiceModule(std::string aName, std::string aDisplayName)
    : FName(std::move(aName)), FDisplayName(std::move(aDisplayName)) {}

// Sets StartPending while OnStart runs. Unlike Transition, a failure here reaches the caller as an
// exception, with the status already back at Stopped.
void TServiceModule::Start() {
  FStatus = TServiceStatus::StartPending;
  // Stays true when no handler is set or the handler leaves it alone, so declining takes an
  // explicit false.
  bool started = true;
  try {
    if (OnStart) OnStart(*this, started);
  } catch (...) {
    FStatus = TServiceStatus::Stopped;
    throw;
  }
  if (!started) {
    FStatus = TServiceStatus::Stopped;
    throw EAppServerError("its start event declined");
  }
  FStatus = TServiceStatus::Running;
}

void TServiceModule::Controller(std::uint32_t aControlCode) {
  switch (aControlCode) {
    case ServiceControl::Stop:
      if (FStatus == TServiceStatus::Running || FStatus == TServiceStatus::Paused) {
        Transition(OnStop, "stop", TServiceStatus::StopPending, TServiceStatus::Stopped);
      }
      break;
    case ServiceControl::Drain:
      // A paused service serves nothing that a drain would wait for.
      if (FStatus == TServiceStatus::Running && OnDrain) {
        Transition(OnDrain, "drain", TServiceStatus::StopPending, TServiceStatus::Stopped);
      } else {
        Controller(ServiceControl::Stop);
      }
      break;
    case ServiceControl::Pause:
      if (FStatus == TServiceStatus::Running) {
        Transition(OnPause, "pause", TServiceStatus::PausePending, TServiceStatus::Paused);
      }
      break;
    case ServiceControl::Continue:
      if (FStatus == TServiceStatus::Paused) {
        Transition(OnContinue, "continue", TServiceStatus::ContinuePending, TServiceStatus::Running);
      }
      break;
    default:
      break;
  }
}

void TServiceModule::Transition(const TServiceEvent& aEvent, const char* aRequest, TServiceStatus aPending,
                                TServiceStatus aDone) {
  const TServiceStatus before = FStatus;
  FStatus = aPending;
  bool done = true;
  std::string failure;
  try {
    if (aEvent) aEvent(*this, done);
  } catch (const std::exception& error) {
    failure = "Service \"" + FName + "\" cannot " + aRequest + ": " + error.what();
  }
  // An exception's text wins over a declined flag, so one failure is reported once.
  if (failure.empty() && !done) failure = "Service \"" + FName + "\" declined to " + aRequest;
  if (failure.empty()) {
    FStatus = aDone;
    return;
  }
  // Restored before reporting, so OnControlFailed sees the settled status: a declined stop of a
  // paused service leaves it Paused.
  FStatus = before;
  if (OnControlFailed) {
    OnControlFailed(failure);
  } else {
    std::cerr << failure << std::endl;
  }
}
