// A package for tests of calls that must run at the same time: TRendezvous.Meet
// holds each call until the number it names are inside together, or its
// deadline passes, and answers how many it saw.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include "sdk/AppServer.Sdk.h"

namespace {

struct TGroup {
  std::int64_t Arrived = 0;
  std::int64_t Inside = 0;
};

// Calls meet by name across sessions and instances, so the state is the
// package's own.
std::mutex Lock;
std::condition_variable Arrival;
std::map<std::string, TGroup> Groups;

}  // namespace

class TRendezvous {
 public:
  // Waits until aCount calls of the group aName have arrived (none leaves
  // before, so they were all inside at once) or aDeadlineMs has passed;
  // answers the calls that had arrived then. The group is forgotten once
  // its last call leaves, so that a name can be met again.
  std::int64_t Meet(std::string aName, std::int64_t aCount, std::int64_t aDeadlineMs) const {
    if (aCount < 1 || aCount > 1000) throw std::invalid_argument("Meet takes between 1 and 1000 calls");
    if (aDeadlineMs < 0 || aDeadlineMs > 60000) {
      throw std::invalid_argument("Meet waits between 0 and 60000 milliseconds");
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aDeadlineMs);
    std::unique_lock lock(Lock);
    TGroup& group = Groups[aName];
    ++group.Arrived;
    ++group.Inside;
    Arrival.notify_all();
    Arrival.wait_until(lock, deadline, [&] { return group.Arrived >= aCount; });
    const std::int64_t seen = group.Arrived;
    if (--group.Inside == 0) Groups.erase(aName);
    return seen;
  }
};

APPSERVER_CATALOG_PACKAGE(aRegistrar) {
  aRegistrar.Register(
      ServerClass<TRendezvous>("TRendezvous").Method("Meet", &TRendezvous::Meet, {"name", "count", "deadlineMs"}));
}
