#include "framework/Log.Reopen.h"

#include <mutex>
#include <utility>
#include <vector>

#include "framework/Never.Destroyed.h"

namespace {

struct TReopens {
  std::mutex Lock;
  std::vector<std::function<void()>> Reopens;
};

// A log may be written, and so reopened, until the process ends.
TReopens& Reopens() {
  static TNeverDestroyed<TReopens> reopens;
  return reopens.Value;
}

}  // namespace

void OnReopenLogFiles(std::function<void()> aReopen) {
  TReopens& reopens = Reopens();
  const std::lock_guard lock(reopens.Lock);
  reopens.Reopens.push_back(std::move(aReopen));
}

void ReopenLogFiles() {
  TReopens& reopens = Reopens();
  const std::lock_guard lock(reopens.Lock);
  for (const auto& reopen : reopens.Reopens) reopen();
}
