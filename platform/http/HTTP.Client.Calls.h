// The calls each client address has running, for the share of the request
// threads that one client may hold (THTTPServerLimits::MaxWorkersPerClient).
// A connection finds its client once and keeps it, so that a call costs two
// atomic operations on its own client's counter and takes no lock; the
// table is sharded by address, so that connections of different clients
// rarely meet on a lock when they find theirs.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

class THTTPClientCalls {
  struct TEntry {
    std::atomic<std::size_t> Running{0};
    std::size_t Holders = 0;  // guarded by its shard's lock
  };
  using TEntries = std::unordered_map<std::string, TEntry>;

 public:
  // One client's entry, held by a connection while it serves that client.
  class TClient {
   public:
    TClient() = default;
    ~TClient();
    TClient(TClient&& aOther) noexcept;
    TClient& operator=(TClient&& aOther) noexcept;

    // True when this holds the entry of aAddress.
    bool Is(std::string_view aAddress) const { return FEntry != nullptr && FEntry->first == aAddress; }
    // Counts a call of the client; false, counting nothing, when it already
    // has aShare calls running. Any thread.
    bool BeginCall(std::size_t aShare);
    void EndCall();

   private:
    friend class THTTPClientCalls;
    TClient(THTTPClientCalls& aTable, TEntries::value_type& aEntry) : FTable(&aTable), FEntry(&aEntry) {}
    void Release();

    THTTPClientCalls* FTable = nullptr;
    TEntries::value_type* FEntry = nullptr;
  };

  // The entry of aAddress, created when no connection holds it. Any thread.
  TClient Find(std::string_view aAddress);

 private:
  struct alignas(64) TShard {
    std::mutex Lock;
    TEntries Entries;
  };
  static constexpr std::size_t ShardCount = 64;

  TShard& ShardOf(std::string_view aAddress);
  void Release(TEntries::value_type& aEntry);

  std::array<TShard, ShardCount> FShards;
};
