/*
 * Keeps the state of both ends of a connection and at most one outstanding read or wait for
 * reading, plus one wait for writing. Each event from either side changes the state first and then
 * calls the Complete methods, which post the handler if the new state lets it finish and otherwise
 * leave it outstanding. Starting an operation goes through the same methods, so one that need not
 * wait completes by the same rules.
 */
#include "tests/platform/http/support/HTTP.Fake.Stream.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace net = boost::asio;
using boost::system::error_code;

void THTTPFakeWire::Send(std::string_view aBytes) {
  // An empty chunk would complete a read with 0 bytes and no error.
  if (aBytes.empty()) {
    return;
  }
  FChunks.emplace_back(aBytes);
  CompleteRead();
  CompleteReadableWait();
}

void THTTPFakeWire::ShutdownSend() {
  FSendEnded = true;
  CompleteRead();
  CompleteReadableWait();
}

void THTTPFakeWire::Reset() {
  FReset = true;
  CompleteRead();
  CompleteReadableWait();
  CompleteWait();
}

void THTTPFakeWire::SetReceiveWindow(std::size_t aBytes) {
  FReceiveWindow = aBytes;
  CompleteWait();
}

std::string THTTPFakeWire::TakeReceived() {
  // Emptied before CompleteWait, which measures the room by what is still held.
  std::string taken = std::exchange(FReceived, {});
  CompleteWait();
  return taken;
}

// Operations count when they start, so one already outstanding is not affected. With 2, the count
// goes 2, 1, 0 and the third operation fails.
void THTTPFakeWire::FailAfter(std::size_t aOperations, error_code aError) {
  FOperationsLeft = aOperations;
  FFailure = aError;
}

error_code THTTPFakeWire::CountOperation() {
  if (!FOperationsLeft) {
    return {};
  }
  if (*FOperationsLeft == 0) {
    // The failure strikes once; later operations are no longer counted.
    FOperationsLeft.reset();
    FFailed = true;
    return FFailure;
  }
  --*FOperationsLeft;
  return {};
}

void THTTPFakeWire::Read(net::mutable_buffer aBuffer, TReadHandler aHandler) {
  if (FPendingRead || FPendingReadableWait) {
    throw std::logic_error("a second read was started while one, or a wait for reading, is outstanding");
  }
  ++FReadCount;
  if (const auto failure = CountOperation()) {
    net::post(FExecutor, [handler = std::move(aHandler), failure]() mutable { std::move(handler)(failure, 0); });
    return;
  }
  FPendingRead = std::move(aHandler);
  FPendingBuffer = aBuffer;
  CompleteRead();
}

// Completes the outstanding read when there is something to report.
void THTTPFakeWire::CompleteRead() {
  if (!FPendingRead) {
    return;
  }
  error_code error;
  std::size_t bytes = 0;
  if (FClosed || FCancelling) {
    error = net::error::operation_aborted;
  } else if (FReset) {
    error = net::error::connection_reset;
  } else if (!FChunks.empty()) {
    std::string& chunk = FChunks.front();
    bytes = std::min(chunk.size(), FPendingBuffer.size());
    std::memcpy(FPendingBuffer.data(), chunk.data(), bytes);
    chunk.erase(0, bytes);
    if (chunk.empty()) {
      FChunks.pop_front();
    }
  } else if (FSendEnded) {
    error = net::error::eof;
  } else {
    return;
  }
  net::post(FExecutor, [handler = std::move(*FPendingRead), error, bytes]() mutable {
    std::move(handler)(error, bytes);
  });
  // A moved-from handler still fills the optional; without the reset the next Read would throw.
  FPendingRead.reset();
}

void THTTPFakeWire::WaitReadable(TWaitHandler aHandler) {
  if (FPendingRead || FPendingReadableWait) {
    throw std::logic_error("a wait for reading was started while a read, or another such wait, is outstanding");
  }
  BeginWait(FPendingReadableWait, std::move(aHandler), &THTTPFakeWire::CompleteReadableWait);
}

void THTTPFakeWire::BeginWait(std::optional<TWaitHandler>& aSlot, TWaitHandler aHandler,
                              void (THTTPFakeWire::*aComplete)()) {
  if (const auto failure = CountOperation()) {
    net::post(FExecutor, [handler = std::move(aHandler), failure]() mutable { std::move(handler)(failure); });
    return;
  }
  // The slot is filled first, because aComplete looks there and may finish the wait at once.
  aSlot = std::move(aHandler);
  (this->*aComplete)();
}

void THTTPFakeWire::EndWait(std::optional<TWaitHandler>& aSlot, error_code aError) {
  net::post(FExecutor, [handler = std::move(*aSlot), aError]() mutable { std::move(handler)(aError); });
  aSlot.reset();
}

// Completes the outstanding wait for reading once a read would not wait.
void THTTPFakeWire::CompleteReadableWait() {
  if (!FPendingReadableWait) {
    return;
  }
  error_code error;
  if (FClosed || FCancelling) {
    error = net::error::operation_aborted;
  } else if (!FReset && FChunks.empty() && !FSendEnded) {
    return;
  }
  EndWait(FPendingReadableWait, error);
}

std::size_t THTTPFakeWire::WriteRoom() const {
  // The window may have been set below what is already held; the check keeps the unsigned
  // subtraction from wrapping. A window of 100 with 70 held and a write limit of 20 leaves room
  // for 20.
  const std::size_t window = FReceiveWindow > FReceived.size() ? FReceiveWindow - FReceived.size() : 0;
  return std::min(window, FWriteLimit);
}

// A planned failure comes before the errors of the wire's own state. The bytes themselves are
// added by EndWrite.
std::size_t THTTPFakeWire::BeginWrite(std::size_t aOffered, error_code& aError) {
  ++FWriteCount;
  aError = CountOperation();
  if (!aError && FClosed) {
    aError = net::error::bad_descriptor;
  } else if (!aError && FReset) {
    aError = net::error::connection_reset;
  } else if (!aError && FSendShutDown) {
    aError = net::error::broken_pipe;
  }
  if (aError) {
    return 0;
  }
  const std::size_t taken = std::min(aOffered, WriteRoom());
  // An empty write succeeds with 0 even when there is no room.
  if (taken == 0 && aOffered != 0) {
    aError = net::error::would_block;
  }
  return taken;
}

void THTTPFakeWire::WaitWritable(TWaitHandler aHandler) {
  if (FPendingWait) {
    throw std::logic_error("a second wait for writing was started while one is outstanding");
  }
  BeginWait(FPendingWait, std::move(aHandler), &THTTPFakeWire::CompleteWait);
}

// Completes the outstanding wait once a write would take something.
void THTTPFakeWire::CompleteWait() {
  if (!FPendingWait || (!FClosed && !FCancelling && !FReset && WriteRoom() == 0)) {
    return;
  }
  error_code error;
  if (FClosed || FCancelling) {
    error = net::error::operation_aborted;
  } else if (FReset) {
    error = net::error::connection_reset;
  }
  EndWait(FPendingWait, error);
}

void THTTPFakeWire::Shutdown(error_code& aError) {
  aError = CountOperation();
  if (!aError) {
    FSendShutDown = true;
  }
}

std::size_t THTTPFakeWire::Available() const {
  std::size_t bytes = 0;
  for (const auto& chunk : FChunks) {
    bytes += chunk.size();
  }
  return bytes;
}

void THTTPFakeWire::Cancel() {
  // The flag lasts only for this call: handlers are posted, so none runs while it is set, and
  // operations started later work as usual. After Close, by contrast, reads and waits keep ending
  // with operation_aborted.
  FCancelling = true;
  CompleteRead();
  CompleteReadableWait();
  CompleteWait();
  FCancelling = false;
}

void THTTPFakeWire::Close() {
  FClosed = true;
  CompleteRead();
  CompleteReadableWait();
  CompleteWait();
}
