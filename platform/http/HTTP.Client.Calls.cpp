#include "platform/http/HTTP.Client.Calls.h"

#include <functional>
#include <utility>

THTTPClientCalls::TClient::~TClient() { Release(); }

THTTPClientCalls::TClient::TClient(TClient&& aOther) noexcept
    : FTable(std::exchange(aOther.FTable, nullptr)), FEntry(std::exchange(aOther.FEntry, nullptr)) {}

THTTPClientCalls::TClient& THTTPClientCalls::TClient::operator=(TClient&& aOther) noexcept {
  if (this != &aOther) {
    Release();
    FTable = std::exchange(aOther.FTable, nullptr);
    FEntry = std::exchange(aOther.FEntry, nullptr);
  }
  return *this;
}

bool THTTPClientCalls::TClient::BeginCall(std::size_t aShare) {
  // Never more than aShare at once: of two calls racing for the last place,
  // one sees the other.
  auto& running = FEntry->second.Running;
  if (running.fetch_add(1, std::memory_order_relaxed) >= aShare) {
    running.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}

void THTTPClientCalls::TClient::EndCall() { FEntry->second.Running.fetch_sub(1, std::memory_order_relaxed); }

void THTTPClientCalls::TClient::Release() {
  if (FEntry != nullptr) {
    FTable->Release(*FEntry);
    FEntry = nullptr;
  }
}

THTTPClientCalls::TClient THTTPClientCalls::Find(std::string_view aAddress) {
  TShard& shard = ShardOf(aAddress);
  std::lock_guard lock(shard.Lock);
  auto& entry = *shard.Entries.try_emplace(std::string(aAddress)).first;
  ++entry.second.Holders;
  return TClient(*this, entry);
}

THTTPClientCalls::TShard& THTTPClientCalls::ShardOf(std::string_view aAddress) {
  return FShards[std::hash<std::string_view>{}(aAddress) % ShardCount];
}

// The last holder takes the entry out, so that the table holds only the
// clients that have a connection.
void THTTPClientCalls::Release(TEntries::value_type& aEntry) {
  TShard& shard = ShardOf(aEntry.first);
  std::lock_guard lock(shard.Lock);
  if (--aEntry.second.Holders == 0) {
    shard.Entries.erase(shard.Entries.find(aEntry.first));
  }
}
