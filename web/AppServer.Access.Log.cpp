/*
 * Formats one text line per answered HTTP exchange and carries it to the output in batches, so
 * that request threads do not wait for that output. OnExchange reserves the line's bytes in
 * FHeldBytes and adds the line to a shard; full batches move on to FReady, from which the writer
 * thread takes them, and WriteBatch gives the bytes back once they are written. Locks nest one
 * way: a shard's lock may be taken under FWriterLock, not the reverse.
 */
#include "web/AppServer.Access.Log.h"

#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <utility>

#include "contracts/Text.Case.h"
#include "framework/Never.Destroyed.h"
#include "platform/methods/HTTP.Method.Call.h"
#include "web/Standard.Output.h"

namespace {

constexpr std::size_t LongestPath = 1024;
constexpr std::size_t LongestField = 64;
constexpr std::size_t SessionPrefix = 8;

// Zeros fill the left up to aWidth: 153 with width 6 becomes "000153". A longer number is not cut.
void AppendNumber(std::string& aLine, std::uint64_t aValue, int aWidth = 0) {
  std::array<char, 24> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), aValue).ptr;
  const auto length = static_cast<int>(end - digits.data());
  if (length < aWidth) aLine.append(static_cast<std::size_t>(aWidth - length), '0');
  aLine.append(digits.data(), end);
}

// aText with every byte outside printable ASCII, and the backslash, as
// \xHH; "-" when empty; cut once aLongest characters are written.
void AppendEscaped(std::string& aLine, std::string_view aText, std::size_t aLongest) {
  if (aText.empty()) {
    aLine.push_back('-');
    return;
  }
  constexpr std::string_view hex = "0123456789abcdef";
  // The limit counts from where this field starts in the line. It is tested before each byte, so
  // with a limit of 64 an escape begun after 63 characters still ends whole, at 67, and a plain
  // text of exactly 64 gets no dots.
  const std::size_t end = aLine.size() + aLongest;
  for (std::size_t index = 0; index < aText.size(); ++index) {
    if (aLine.size() >= end) {
      aLine.append("...");
      return;
    }
    const auto byte = static_cast<unsigned char>(aText[index]);
    // Space fails this test too and becomes \x20, so a field cannot be split in two; escaping the
    // backslash keeps a literal "\x20" in a path apart from an escaped space.
    if (byte > 0x20 && byte < 0x7f && byte != '\\') {
      aLine.push_back(aText[index]);
    } else {
      aLine.append("\\x").append(1, hex[byte >> 4]).append(1, hex[byte & 0xf]);
    }
  }
}

// "2026-12-21T03:04:05.123Z"; the part up to the seconds is rendered once
// a second per thread.
void AppendTime(std::string& aLine, std::chrono::system_clock::time_point aNow) {
  struct TCache {
    std::chrono::sys_seconds Second{};
    std::array<char, 24> Text{};
    std::size_t Length = 0;
  };
  thread_local TCache cache;
  const auto milliseconds = std::chrono::floor<std::chrono::milliseconds>(aNow);
  const auto second = std::chrono::floor<std::chrono::seconds>(milliseconds);
  if (second != cache.Second || cache.Length == 0) {
    const auto day = std::chrono::floor<std::chrono::days>(second);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss time{second - day};
    const int length = std::snprintf(cache.Text.data(), cache.Text.size(), "%04d-%02u-%02uT%02d:%02d:%02d",
                                     static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                                     static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                                     static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
    cache.Length = length > 0 ? static_cast<std::size_t>(length) : 0;
    cache.Second = second;
  }
  aLine.append(cache.Text.data(), cache.Length).push_back('.');
  AppendNumber(aLine, static_cast<std::uint64_t>((milliseconds - second).count()), 3);
  aLine.push_back('Z');
}

std::string_view SessionIdOf(const TWebResponse& aResponse) {
  for (const auto& [name, value] : aResponse.CustomHeaders) {
    if (EqualsIgnoringCase(name, SessionHeader)) return value;
  }
  return {};
}

}  // namespace

void FormatAccessLogLine(const THTTPExchange& aExchange, std::chrono::system_clock::time_point aNow,
                         std::string& aLine) {
  aLine.clear();
  AppendTime(aLine, aNow);
  aLine.push_back(' ');
  AppendEscaped(aLine, aExchange.ClientAddress, LongestField);
  aLine.push_back(' ');
  AppendEscaped(aLine, aExchange.Method, LongestField);
  aLine.push_back(' ');
  AppendEscaped(aLine, aExchange.Path, LongestPath);
  aLine.push_back(' ');
  AppendNumber(aLine, static_cast<std::uint64_t>(aExchange.Response.StatusCode));
  aLine.push_back(' ');
  AppendNumber(aLine, aExchange.BodyBytes);
  aLine.push_back(' ');
  const auto microseconds = std::chrono::duration_cast<std::chrono::microseconds>(aExchange.Duration).count();
  const auto positive = static_cast<std::uint64_t>(microseconds > 0 ? microseconds : 0);
  AppendNumber(aLine, positive / 1000000);
  aLine.push_back('.');
  AppendNumber(aLine, positive % 1000000, 6);
  aLine.push_back(' ');
  AppendEscaped(aLine, SessionIdOf(aExchange.Response).substr(0, SessionPrefix), SessionPrefix);
  aLine.push_back(' ');
  aLine.append(aExchange.Protocol);
  aLine.push_back('\n');
}

// Members are built in the order the class declares them, and FWriter comes last, so its thread
// finds the locks, shards and flags ready.
TAccessLog::TAccessLog(TWrite aWrite, std::size_t aBufferBytes, std::chrono::milliseconds aFlushInterval)
    : FWrite(std::move(aWrite)), FFlushInterval(aFlushInterval), FBufferBytes(aBufferBytes),
      FWriter([this] { RunWriter(); }) {}

TAccessLog::~TAccessLog() {
  {
    // Set under the lock, or the writer could test the flag, miss the change and then sleep
    // through the wake-up.
    std::lock_guard lock(FWriterLock);
    FStopping = true;
  }
  FWriterWake.notify_one();
  FWriter.join();
}

TAccessLog::TShard& TAccessLog::ShardOfThisThread() {
  static std::atomic<std::size_t> nextShard{0};
  thread_local const std::size_t shard = nextShard.fetch_add(1, std::memory_order_relaxed) % ShardCount;
  return FShards[shard];
}

void TAccessLog::OnExchange(const THTTPExchange& aExchange) noexcept {
  // The line stays with the thread, so formatting it costs no allocation.
  thread_local std::string line;
  try {
    FormatAccessLogLine(aExchange, std::chrono::system_clock::now(), line);
    // Bytes are reserved first and given back on refusal, so threads that arrive together cannot
    // jointly pass the bound. fetch_add returns the old sum: with 950 held and a bound of 1000, a
    // line of 100 makes 1050 and is dropped.
    if (FHeldBytes.fetch_add(line.size(), std::memory_order_relaxed) + line.size() >
        FBufferBytes.load(std::memory_order_relaxed)) {
      FHeldBytes.fetch_sub(line.size(), std::memory_order_relaxed);
      FDroppedLines.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    std::list<std::string> handOff;
    TShard& shard = ShardOfThisThread();
    {
      std::lock_guard lock(shard.Lock);
      if (shard.Pending.size() + line.size() > BatchBytes) {
        shard.Full.emplace_back().swap(shard.Pending);
        shard.Pending.reserve(BatchBytes);
        if (shard.Full.size() >= HandOffBatches) handOff.swap(shard.Full);
      }
      shard.Pending += line;
    }
    if (handOff.empty()) return;
    {
      // The shard's lock is released by now; the writer takes the two locks in the other order, so
      // holding both here could deadlock. Splicing relinks the list's nodes without copying text.
      std::lock_guard lock(FWriterLock);
      FReady.splice(FReady.end(), handOff);
    }
    FWriterWake.notify_one();
  } catch (...) {
    // Out of memory: the line is lost, the answer is not.
  }
}

void TAccessLog::GatherShards() {
  for (TShard& shard : FShards) {
    std::string batch;
    {
      std::lock_guard lock(shard.Lock);
      // Full batches go before the pending one to keep a shard's lines in order; between shards
      // there is no order by time.
      FReady.splice(FReady.end(), shard.Full);
      batch.swap(shard.Pending);
    }
    if (!batch.empty()) FReady.push_back(std::move(batch));
  }
}

bool TAccessLog::Flush(std::chrono::milliseconds aPatience) noexcept {
  std::unique_lock lock(FWriterLock);
  // The count serves as a ticket: ask 5 is met once FFlushesDone is at least 5, so one pass can
  // answer several callers. The wait below lets go of the lock, which the writer needs.
  const std::uint64_t ask = ++FFlushesAsked;
  FWriterWake.notify_one();
  return FWritten.wait_for(lock, aPatience, [&] { return FFlushesDone >= ask; });
}

void TAccessLog::WriteBatch(const std::string& aBatch) {
  FWrite(aBatch);
  FHeldBytes.fetch_sub(aBatch.size(), std::memory_order_relaxed);
  // The output took lines again: say how many it missed meanwhile.
  const std::uint64_t dropped = FDroppedLines.load(std::memory_order_relaxed);
  if (dropped == FReportedDroppedLines) return;
  FWrite("appserver-host: " + std::to_string(dropped - FReportedDroppedLines) +
         " access log lines were dropped: the log's output stayed blocked past its buffer\n");
  // Moved on after the notice is written, so that a write that raises leaves the count to be told
  // next time. With 12 dropped and 5 told, the notice says 7.
  FReportedDroppedLines = dropped;
}

void TAccessLog::RunWriter() {
  std::unique_lock lock(FWriterLock);
  auto nextGathering = std::chrono::steady_clock::now() + FFlushInterval;
  for (;;) {
    FWriterWake.wait_until(lock, nextGathering, [this] {
      return FStopping || !FReady.empty() || FFlushesAsked != FFlushesDone;
    });
    // Once an interval, on a flush and at the end every batch in the shards
    // goes too; those handed off go as they come.
    const auto now = std::chrono::steady_clock::now();
    // Seen before the gathering, so that the last one comes after every line.
    const bool stopping = FStopping;
    const bool everything = stopping || FFlushesAsked != FFlushesDone || now >= nextGathering;
    if (everything) {
      GatherShards();
      nextGathering = now + FFlushInterval;
    }
    // Read after the gathering and under the same lock. An ask that arrives during the write may
    // follow lines this pass has not gathered, so it stays open and the next wait returns at once.
    const std::uint64_t flushesCovered = FFlushesAsked;
    std::list<std::string> batches;
    batches.swap(FReady);
    lock.unlock();
    for (const std::string& batch : batches) {
      try {
        WriteBatch(batch);
      } catch (...) {
        // The writer promises not to raise; these lines are lost if it does.
      }
    }
    lock.lock();
    if (everything) {
      FFlushesDone = flushesCovered;
      FWritten.notify_all();
    }
    // A hand-off may have come while the lock was free; then another pass writes it before the
    // thread ends.
    if (stopping && FReady.empty()) return;
  }
}

TAccessLog& HostAccessLog() {
  // Lines may still come from a call that a stop abandoned at exit; its
  // writer runs as long as the process.
  static TNeverDestroyed<TAccessLog> log([](std::string_view aLines) { WriteAccessLogOutput(aLines); });
  return log.Value;
}
