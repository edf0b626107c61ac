// A TLS connection's stream on Linux: what a THTTPConnection asks of its
// stream (HTTP.Connection.h), over an OpenSSL session whose I/O is the
// socket itself. The session's BIO reads with recv() and writes with
// send(MSG_NOSIGNAL), so no record passes through a buffer of ours and a
// client gone away raises no SIGPIPE.
//
// Reads run as the readiness socket's reads do (HTTP.Readiness.Socket.Posix.h):
// SSL_read is the reactor's receive, tried at once and again on each edge.
// It leaves the socket drained when its last recv() was short and OpenSSL
// holds nothing more (read ahead is on, so a recv takes all there is): a
// keep-alive request then costs one recv, as over plain TCP. A read that
// made no recv at all (the bytes were buffered) leaves the socket ready:
// new bytes may have arrived since.
//
// Writes gather the buffers they are given into one record of up to
// RecordBytes, so that an answer's header and a small body go in one
// record and one send(); a write that the client's window stopped
// (would_block) is given the same bytes again by the connection, as OpenSSL
// wants it.
//
// The session is guarded by a lock of its own: a lane may run on more than
// one thread (a helper), and the reactor runs a read on whichever of them
// takes its edge, while the strand writes.
#pragma once

#include <openssl/ssl.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>

#include "platform/http/HTTP.Connection.h"
#include "platform/http/HTTP.Readiness.Socket.Posix.h"
#include "platform/http/HTTP.Server.Statistics.h"

// One connection's OpenSSL session and what its BIO learns of the socket.
class THTTPTlsSession {
 public:
  // The largest record's payload: what one write gathers at most.
  static constexpr std::size_t RecordBytes = 16 * 1024;

  // Raises std::bad_alloc when OpenSSL cannot make the session.
  THTTPTlsSession(SSL_CTX* aContext, int aSocket, THTTPServerStatistics& aStatistics);
  ~THTTPTlsSession();
  THTTPTlsSession(const THTTPTlsSession&) = delete;
  THTTPTlsSession& operator=(const THTTPTlsSession&) = delete;

  // The reactor's receives (THTTPReadinessStatus).
  THTTPReadinessStatus Receive(const boost::asio::mutable_buffer& aBuffer, boost::system::error_code& aError,
                               std::size_t& aBytes);
  // One step of the handshake: done (with an error when it failed, and
  // would_block when it waits to write), or not_done to wait for the
  // client. A client whose first byte does not begin a TLS record (plain
  // HTTP) fails at once.
  THTTPReadinessStatus Handshake(boost::system::error_code& aError);
  bool HasPending();
  std::size_t Read(const boost::asio::mutable_buffer& aBuffer, boost::system::error_code& aError);
  std::size_t Write(const void* aData, std::size_t aSize, boost::system::error_code& aError);
  // Sends close_notify, as far as the socket takes it at once.
  void Close();
  // The protocol the handshake agreed on by ALPN; empty when none.
  std::string_view GetProtocol();

  // For the BIO.
  int OnReceive(char* aData, int aSize);
  int OnSend(const char* aData, int aSize);

 private:
  // aResult of an SSL call that failed, as an error; clears OpenSSL's error queue.
  boost::system::error_code ErrorOf(int aResult);

  std::mutex FLock;
  SSL* FSsl = nullptr;
  const int FSocket;
  THTTPServerStatistics& FStatistics;
  bool FShortRead = false;  // the last recv() of this call returned less than asked for
  bool FReceived = false;   // a recv() ran in this call
  int FFirstByte = -1;      // the connection's first byte, once it came
  int FErrno = 0;           // of the last recv() or send() that failed
};

class THTTPTlsStream {
 public:
  using executor_type = THTTPExecutor;
  using wait_type = boost::asio::socket_base::wait_type;
  using shutdown_type = boost::asio::socket_base::shutdown_type;
  static constexpr wait_type wait_read = boost::asio::socket_base::wait_read;
  static constexpr wait_type wait_write = boost::asio::socket_base::wait_write;
  static constexpr shutdown_type shutdown_send = boost::asio::socket_base::shutdown_send;
  static constexpr shutdown_type shutdown_both = boost::asio::socket_base::shutdown_both;

  // aSocket is connected and non-blocking. Raises std::bad_alloc.
  THTTPTlsStream(THTTPSocket&& aSocket, SSL_CTX* aContext, THTTPServerStatistics& aStatistics)
      : FSocket(std::move(aSocket)),
        FSession(std::make_unique<THTTPTlsSession>(aContext, FSocket.native_handle(), aStatistics)) {}

  executor_type get_executor() { return FSocket.get_executor(); }

  // The handshake; aHandler(error) as THTTPTlsSession::Handshake's steps end.
  template <class THandler>
  void AsyncHandshakeStep(THandler&& aHandler) {
    FSocket.AsyncReceive(THandshake{FSession.get()}, false,
                         [handler = std::forward<THandler>(aHandler)](const boost::system::error_code& aError,
                                                                      std::size_t) mutable { handler(aError); });
  }
  std::string_view GetProtocol() { return FSession->GetProtocol(); }

  template <class THandler>
  void async_read_some(const boost::asio::mutable_buffer& aBuffer, THandler&& aHandler) {
    // Bytes that OpenSSL holds raise no edge: they are read now, unless
    // they are only part of a record.
    if (aBuffer.size() != 0 && FSession->HasPending()) {
      boost::system::error_code error;
      const std::size_t bytes = FSession->Read(aBuffer, error);
      if (error != boost::asio::error::would_block) {
        boost::asio::post(get_executor(), [handler = std::forward<THandler>(aHandler), error, bytes]() mutable {
          handler(error, bytes);
        });
        return;
      }
    }
    FSocket.AsyncReceive(TReceive{FSession.get(), aBuffer}, aBuffer.size() == 0, std::forward<THandler>(aHandler));
  }
  // would_block when nothing is there.
  std::size_t read_some(const boost::asio::mutable_buffer& aBuffer, boost::system::error_code& aError) {
    return FSession->Read(aBuffer, aError);
  }
  // Writes from the start of aBuffers, one record at most; would_block when
  // the client's window is full.
  template <class TBuffers>
  std::size_t write_some(const TBuffers& aBuffers, boost::system::error_code& aError) {
    namespace net = boost::asio;
    auto first = net::buffer_sequence_begin(aBuffers);
    const auto end = net::buffer_sequence_end(aBuffers);
    while (first != end && net::const_buffer(*first).size() == 0) ++first;
    if (first == end) {
      aError = {};
      return 0;
    }
    const net::const_buffer head(*first);
    if (head.size() >= THTTPTlsSession::RecordBytes || std::next(first) == end) {
      return FSession->Write(head.data(), head.size(), aError);
    }
    thread_local std::string gathered;
    gathered.clear();
    for (auto buffer = first; buffer != end && gathered.size() < THTTPTlsSession::RecordBytes; ++buffer) {
      const net::const_buffer part(*buffer);
      gathered.append(static_cast<const char*>(part.data()),
                      std::min(part.size(), THTTPTlsSession::RecordBytes - gathered.size()));
    }
    return FSession->Write(gathered.data(), gathered.size(), aError);
  }
  template <class THandler>
  void async_wait(wait_type aWait, THandler&& aHandler) {
    if (aWait == wait_read && FSession->HasPending()) {
      boost::asio::post(get_executor(), [handler = std::forward<THandler>(aHandler)]() mutable {
        handler(boost::system::error_code());
      });
      return;
    }
    FSocket.async_wait(aWait, std::forward<THandler>(aHandler));
  }
  // shutdown_send sends close_notify first; shutdown_both (a stop that
  // abandons a call, from another thread) leaves the session alone.
  void shutdown(shutdown_type aWhat, boost::system::error_code& aError) {
    if (aWhat == shutdown_send) FSession->Close();
    FSocket.shutdown(aWhat, aError);
  }
  std::size_t available(boost::system::error_code& aError) {
    return FSession->HasPending() ? 1 : FSocket.available(aError);
  }
  void cancel(boost::system::error_code& aError) { FSocket.cancel(aError); }
  void close(boost::system::error_code& aError) { FSocket.close(aError); }

 private:
  struct TReceive {
    THTTPTlsSession* Session;
    boost::asio::mutable_buffer Buffer;
    THTTPReadinessStatus operator()(boost::system::error_code& aError, std::size_t& aBytes) const {
      return Session->Receive(Buffer, aError, aBytes);
    }
  };
  struct THandshake {
    THTTPTlsSession* Session;
    THTTPReadinessStatus operator()(boost::system::error_code& aError, std::size_t& aBytes) const {
      aBytes = 0;
      return Session->Handshake(aError);
    }
  };

  THTTPReadinessSocket FSocket;
  // On the heap, where the BIO finds it when the stream moves.
  std::unique_ptr<THTTPTlsSession> FSession;
};
