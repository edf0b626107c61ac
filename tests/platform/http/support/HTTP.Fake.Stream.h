// A stream for the HTTP connection without a socket, in the spirit of Beast's
// test::stream. The test plays the client through THTTPFakeWire and decides
// how the bytes arrive (in chunks of any size, each read taking at most one
// chunk), how many bytes one write may take, how many unread bytes the client
// holds before writes report would_block (a client that stops reading), and
// after how many operations the stream fails, as Beast's fail_count does.
// A wait for readability completes once a read would not wait (a chunk, the
// end or a reset), without taking anything.
// The connection holds a THTTPFakeStream, its end of the wire.
//
// Completions are posted to the wire's strand, never run inline; a test runs
// the strand's io_context to let the connection work. Everything happens on
// the test's thread.
#pragma once

#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>

#include "platform/http/HTTP.Connection.h"

class THTTPFakeWire {
 public:
  using TReadHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using TWaitHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  explicit THTTPFakeWire(THTTPExecutor aExecutor) : FExecutor(std::move(aExecutor)) {}

  // The client's side.

  // One chunk from the client; a read takes at most one chunk.
  void Send(std::string_view aBytes);
  // The client shuts down its sending side: reads end with eof once the
  // chunks sent before are taken.
  void ShutdownSend();
  // The client resets the connection: every read and write from now on fails.
  void Reset();
  // At most aBytes per write; the rest waits for the next write.
  void SetWriteLimit(std::size_t aBytes) { FWriteLimit = aBytes; }
  // Unread bytes the client holds before writes report would_block; 0 is a
  // client that stops reading.
  void SetReceiveWindow(std::size_t aBytes);
  // What the server wrote that the client has not taken yet; taking it
  // opens the window again.
  std::string TakeReceived();
  // aOperations more operations (reads, writes, waits, shutdowns) succeed;
  // the next one fails with aError.
  void FailAfter(std::size_t aOperations,
                 boost::system::error_code aError = boost::asio::error::connection_reset);
  bool HasFailed() const { return FFailed; }

  // What the server did.
  bool IsSendShutDown() const { return FSendShutDown; }
  bool IsClosed() const { return FClosed; }
  std::size_t GetReadCount() const { return FReadCount; }
  // A wait for readability, without a read, is outstanding.
  bool IsWaitingReadable() const { return FPendingReadableWait.has_value(); }
  std::size_t GetWriteCount() const { return FWriteCount; }

  // The server's side, for THTTPFakeStream.

  const THTTPExecutor& GetExecutor() const { return FExecutor; }
  void Read(boost::asio::mutable_buffer aBuffer, TReadHandler aHandler);
  void WaitReadable(TWaitHandler aHandler);
  // How many of aOffered bytes one write takes now; 0 with aError set when
  // it takes none.
  std::size_t BeginWrite(std::size_t aOffered, boost::system::error_code& aError);
  void EndWrite(std::string_view aBytes) { FReceived.append(aBytes); }
  void WaitWritable(TWaitHandler aHandler);
  void Shutdown(boost::system::error_code& aError);
  std::size_t Available() const;
  // Ends the outstanding read and wait with operation_aborted; a read that
  // has taken its bytes already is not outstanding any more.
  void Cancel();
  void Close();

 private:
  // Counts one operation; the error it must fail with, if any.
  boost::system::error_code CountOperation();
  std::size_t WriteRoom() const;
  // Holds aHandler in aSlot for aComplete to complete, or fails it now when
  // the operation is to fail; EndWait completes it.
  void BeginWait(std::optional<TWaitHandler>& aSlot, TWaitHandler aHandler, void (THTTPFakeWire::*aComplete)());
  void EndWait(std::optional<TWaitHandler>& aSlot, boost::system::error_code aError);
  void CompleteRead();
  void CompleteReadableWait();
  void CompleteWait();

  THTTPExecutor FExecutor;
  std::deque<std::string> FChunks;
  bool FSendEnded = false;
  bool FReset = false;
  std::optional<TReadHandler> FPendingRead;
  boost::asio::mutable_buffer FPendingBuffer;
  std::optional<TWaitHandler> FPendingReadableWait;
  std::optional<TWaitHandler> FPendingWait;
  std::string FReceived;
  std::size_t FWriteLimit = std::numeric_limits<std::size_t>::max();
  std::size_t FReceiveWindow = std::numeric_limits<std::size_t>::max();
  std::optional<std::size_t> FOperationsLeft;
  boost::system::error_code FFailure;
  bool FFailed = false;
  bool FSendShutDown = false;
  bool FClosed = false;
  bool FCancelling = false;  // while Cancel completes what is outstanding
  std::size_t FReadCount = 0;
  std::size_t FWriteCount = 0;
};

// The connection's end of a THTTPFakeWire, with the operations of a
// non-blocking socket that the connection uses.
class THTTPFakeStream : public boost::asio::socket_base {
 public:
  using executor_type = THTTPExecutor;

  explicit THTTPFakeStream(std::shared_ptr<THTTPFakeWire> aWire) : FWire(std::move(aWire)) {}

  executor_type get_executor() const { return FWire->GetExecutor(); }

  template <class THandler>
  void async_read_some(boost::asio::mutable_buffer aBuffer, THandler&& aHandler) {
    FWire->Read(aBuffer, THTTPFakeWire::TReadHandler(std::forward<THandler>(aHandler)));
  }

  template <class TConstBuffers>
  std::size_t write_some(const TConstBuffers& aBuffers, boost::system::error_code& aError) {
    const std::size_t taken = FWire->BeginWrite(boost::asio::buffer_size(aBuffers), aError);
    std::string bytes(taken, '\0');
    boost::asio::buffer_copy(boost::asio::buffer(bytes), aBuffers, taken);
    FWire->EndWrite(bytes);
    return taken;
  }

  template <class THandler>
  void async_wait(wait_type aType, THandler&& aHandler) {
    THTTPFakeWire::TWaitHandler handler(std::forward<THandler>(aHandler));
    if (aType == wait_read) {
      FWire->WaitReadable(std::move(handler));
    } else {
      FWire->WaitWritable(std::move(handler));
    }
  }

  void shutdown(shutdown_type, boost::system::error_code& aError) { FWire->Shutdown(aError); }
  std::size_t available(boost::system::error_code&) const { return FWire->Available(); }
  void cancel(boost::system::error_code&) { FWire->Cancel(); }
  void close(boost::system::error_code&) { FWire->Close(); }

 private:
  std::shared_ptr<THTTPFakeWire> FWire;
};
