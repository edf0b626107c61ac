// The calls each client has running, for the share of the request threads
// that one client may hold (THTTPServerLimits::MaxWorkersPerClient), and the
// connections it has open (MaxConnectionsPerClient). A client is an IPv4
// address or an IPv6 /64 (ClientKeyOf).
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

#include "platform/http/Client.Key.h"

class THTTPClientCalls {
  struct TEntry {
    std::atomic<std::size_t> Running{0};
    std::atomic<std::size_t> Connections{0};
    std::size_t Holders = 0;  // guarded by its shard's lock
  };
  using TEntries = std::unordered_map<TClientKey, TEntry, TClientKeyHash>;

 public:
  // One client's entry, held by a connection while it serves that client.
  class TClient {
   public:
    TClient() = default;
    ~TClient();
    TClient(TClient&& aOther) noexcept;
    TClient& operator=(TClient&& aOther) noexcept;

    // True when this was found for aAddress.
    bool Is(std::string_view aAddress) const { return FEntry != nullptr && FAddress == aAddress; }
    // Counts a call of the client; false, counting nothing, when it already
    // has aShare calls running. Any thread.
    bool BeginCall(std::size_t aShare);
    void EndCall();
    // Counts a connection of the client; false, counting nothing, when it
    // already has aLimit open. Any thread.
    bool OpenConnection(std::size_t aLimit);
    void CloseConnection();

   private:
    friend class THTTPClientCalls;
    TClient(THTTPClientCalls& aTable, TEntries::value_type& aEntry, std::string_view aAddress)
        : FTable(&aTable), FEntry(&aEntry), FAddress(aAddress) {}
    void Release();

    THTTPClientCalls* FTable = nullptr;
    TEntries::value_type* FEntry = nullptr;
    std::string FAddress;  // the address it was found for
  };

  // The entry of aAddress's client, created when no connection holds it. Any thread.
  TClient Find(std::string_view aAddress);

 private:
  struct alignas(64) TShard {
    std::mutex Lock;
    TEntries Entries;
  };
  static constexpr std::size_t ShardCount = 64;

  TShard& ShardOf(const TClientKey& aKey);
  void Release(TEntries::value_type& aEntry);

  std::array<TShard, ShardCount> FShards;
};
