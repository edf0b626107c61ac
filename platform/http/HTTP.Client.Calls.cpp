/*
 * Keeps per-client counters in a sharded table and hands out movable handles to them. Find takes
 * the shard's lock to create or share an entry and adds a holder; the handle then counts on the
 * entry's atomics without a lock. Destroying or overwriting a handle gives its holder back.
 */
#include "platform/http/HTTP.Client.Calls.h"

#include <utility>

THTTPClientCalls::TClient::~TClient() { Release(); }

THTTPClientCalls::TClient::TClient(TClient&& aOther) noexcept
    : FTable(std::exchange(aOther.FTable, nullptr)),
      FEntry(std::exchange(aOther.FEntry, nullptr)),
      FAddress(std::move(aOther.FAddress)) {}

THTTPClientCalls::TClient& THTTPClientCalls::TClient::operator=(TClient&& aOther) noexcept {
  if (this != &aOther) {
    // The old entry goes back first, as the next lines overwrite the only pointers to it.
    Release();
    FTable = std::exchange(aOther.FTable, nullptr);
    FEntry = std::exchange(aOther.FEntry, nullptr);
    FAddress = std::move(aOther.FAddress);
  }
  return *this;
}

namespace {

// Never more than aLimit at once: of two racing for the last place, one sees the other.
bool CountWithin(std::atomic<std::size_t>& aCount, std::size_t aLimit) {
  // fetch_add returns the count before: with a limit of 2 and 2 running it gives 2, so the
  // addition is undone.
  if (aCount.fetch_add(1, std::memory_order_relaxed) >= aLimit) {
    aCount.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}

}  // namespace

bool THTTPClientCalls::TClient::BeginCall(std::size_t aShare) { return CountWithin(FEntry->second.Running, aShare); }

// Only after a BeginCall that returned true; otherwise the unsigned count could wrap below zero.
void THTTPClientCalls::TClient::EndCall() { FEntry->second.Running.fetch_sub(1, std::memory_order_relaxed); }

bool THTTPClientCalls::TClient::OpenConnection(std::size_t aLimit) {
  return CountWithin(FEntry->second.Connections, aLimit);
}

void THTTPClientCalls::TClient::CloseConnection() {
  FEntry->second.Connections.fetch_sub(1, std::memory_order_relaxed);
}

void THTTPClientCalls::TClient::Release() {
  if (FEntry != nullptr) {
    FTable->Release(*FEntry);
    FEntry = nullptr;
  }
}

THTTPClientCalls::TClient THTTPClientCalls::Find(std::string_view aAddress) {
  const TClientKey key = ClientKeyOf(aAddress);
  TShard& shard = ShardOf(key);
  std::lock_guard lock(shard.Lock);
  // Handles may keep this address, as unordered_map does not move its elements when it rehashes.
  auto& entry = *shard.Entries.try_emplace(key).first;
  ++entry.second.Holders;
  return TClient(*this, entry, aAddress);
}

THTTPClientCalls::TShard& THTTPClientCalls::ShardOf(const TClientKey& aKey) {
  return FShards[TClientKeyHash{}(aKey) % ShardCount];
}

// The last holder takes the entry out, so that the table holds only the
// clients that have a connection.
void THTTPClientCalls::Release(TEntries::value_type& aEntry) {
  TShard& shard = ShardOf(aEntry.first);
  std::lock_guard lock(shard.Lock);
  // Under the lock Find takes, so no new holder can appear between the zero and the erase.
  if (--aEntry.second.Holders == 0) {
    shard.Entries.erase(shard.Entries.find(aEntry.first));
  }
}
