/*
 * Runs the server side of one TLS session over a socket, with OpenSSL calling back into the
 * session for its I/O. A public method takes FLock and makes one OpenSSL call; that call reaches
 * ReceiveFrom or SendTo, which find the session through the BIO and go on to OnReceive or OnSend.
 * Those two leave notes in FReceived, FShortRead, FFirstByte and FErrno, and the method reads
 * them, still under the lock, to turn OpenSSL's result into a reactor status or an error code.
 */
#include "platform/http/HTTP.Tls.Stream.Posix.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <cerrno>
#include <new>

#include <boost/asio/error.hpp>

namespace {

using TStatus = boost::asio::detail::reactor_op::status;
constexpr TStatus NotDone = boost::asio::detail::reactor_op::not_done;
constexpr TStatus Done = boost::asio::detail::reactor_op::done;
constexpr TStatus Exhausted = boost::asio::detail::reactor_op::done_and_exhausted;
// The first byte of every TLS record that opens a connection: a handshake.
constexpr int HandshakeRecord = 0x16;

THTTPTlsSession& SessionOf(BIO* aBio) { return *static_cast<THTTPTlsSession*>(BIO_get_data(aBio)); }

int ReceiveFrom(BIO* aBio, char* aData, int aSize) {
  BIO_clear_retry_flags(aBio);
  const int received = SessionOf(aBio).OnReceive(aData, aSize);
  // Without the retry flag OpenSSL would report an empty socket as a failed call instead of
  // SSL_ERROR_WANT_READ.
  if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(aBio);
  return received;
}

int SendTo(BIO* aBio, const char* aData, int aSize) {
  BIO_clear_retry_flags(aBio);
  const int sent = SessionOf(aBio).OnSend(aData, aSize);
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(aBio);
  return sent;
}

// OpenSSL flushes its BIO during the handshake and takes 0 for a failure; nothing is buffered
// here, so a flush has always succeeded.
long ControlOf(BIO*, int aCommand, long, void*) { return aCommand == BIO_CTRL_FLUSH ? 1 : 0; }

int CreateBio(BIO* aBio) {
  // OpenSSL refuses to read or write a BIO that is not marked initialised.
  BIO_set_init(aBio, 1);
  return 1;
}

// The BIO of every session: the socket, as the session names it.
BIO_METHOD* SocketMethod() {
  // Made once, on first use, and shared by the sessions of all threads; if making it throws, the
  // next call tries again.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "HTTP server socket");
    if (made == nullptr) throw std::bad_alloc();
    BIO_meth_set_read(made, &ReceiveFrom);
    BIO_meth_set_write(made, &SendTo);
    BIO_meth_set_ctrl(made, &ControlOf);
    BIO_meth_set_create(made, &CreateBio);
    return made;
  }();
  return method;
}

}  // namespace

THTTPTlsSession::THTTPTlsSession(SSL_CTX* aContext, int aSocket, THTTPServerStatistics& aStatistics)
    : FSocket(aSocket), FStatistics(aStatistics) {
  FSsl = SSL_new(aContext);
  BIO* bio = FSsl != nullptr ? BIO_new(SocketMethod()) : nullptr;
  if (bio == nullptr) {
    SSL_free(FSsl);
    ERR_clear_error();
    throw std::bad_alloc();
  }
  BIO_set_data(bio, this);
  // The session takes over the BIO, so SSL_free releases both. The socket stays open, as the BIO
  // does not own it.
  SSL_set_bio(FSsl, bio, bio);
  SSL_set_accept_state(FSsl);
  // Counted last: a constructor that throws runs no destructor, so the count stays balanced.
  FStatistics.CountTlsConnection(1);
}

THTTPTlsSession::~THTTPTlsSession() {
  SSL_free(FSsl);
  FStatistics.CountTlsConnection(-1);
}

// Runs inside an OpenSSL call whose caller holds FLock, so it must not take the lock itself.
int THTTPTlsSession::OnReceive(char* aData, int aSize) {
  FReceived = true;
  ssize_t received = 0;
  do {
    received = ::recv(FSocket, aData, static_cast<std::size_t>(aSize), 0);
  } while (received < 0 && errno == EINTR);
  // A failed recv() (-1) and the end of the stream (0) count as short too.
  FShortRead = received < aSize;
  if (received > 0 && FFirstByte < 0) FFirstByte = static_cast<unsigned char>(aData[0]);
  if (received < 0) FErrno = errno;
  return static_cast<int>(received);
}

int THTTPTlsSession::OnSend(const char* aData, int aSize) {
  ssize_t sent = 0;
  do {
    sent = ::send(FSocket, aData, static_cast<std::size_t>(aSize), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) FErrno = errno;
  return static_cast<int>(sent);
}

boost::system::error_code THTTPTlsSession::ErrorOf(int aResult) {
  namespace net = boost::asio;
  const int kind = SSL_get_error(FSsl, aResult);
  // Cleared only after SSL_get_error, which looks at the queue. The queue belongs to the thread,
  // so an entry left behind could spoil the result of another session's call.
  ERR_clear_error();
  switch (kind) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      return net::error::would_block;
    case SSL_ERROR_ZERO_RETURN:
      return net::error::eof;
    // FErrno can still hold EAGAIN from an earlier wait, because a recv() that succeeds does not
    // reset it.
    case SSL_ERROR_SYSCALL:
      // No errno: the client closed the connection without close_notify.
      if (FErrno == 0 || FErrno == EAGAIN) return net::error::eof;
      return {std::exchange(FErrno, 0), boost::system::system_category()};
    default:
      return boost::system::errc::make_error_code(boost::system::errc::protocol_error);
  }
}

THTTPReadinessStatus THTTPTlsSession::Receive(const boost::asio::mutable_buffer& aBuffer,
                                              boost::system::error_code& aError, std::size_t& aBytes) {
  std::lock_guard lock(FLock);
  FReceived = false;
  aBytes = 0;
  const int result = SSL_read_ex(FSsl, aBuffer.data(), aBuffer.size(), &aBytes);
  if (result == 1) {
    aError = {};
    // If a recv() asked for 16000 bytes and got 300, and OpenSSL has handed them all out, the
    // socket is empty: Exhausted. A full recv() or bytes still held give Done.
    return FReceived && FShortRead && SSL_has_pending(FSsl) == 0 ? Exhausted : Done;
  }
  const int kind = SSL_get_error(FSsl, result);
  if (kind == SSL_ERROR_WANT_READ) {
    ERR_clear_error();
    return NotDone;
  }
  // A read that must write first (an answer to the client's key update)
  // while the client's window is full: an empty read, and the connection
  // reads again.
  if (kind == SSL_ERROR_WANT_WRITE) {
    ERR_clear_error();
    aError = {};
    return Done;
  }
  aError = ErrorOf(result);
  return Exhausted;
}

THTTPReadinessStatus THTTPTlsSession::Handshake(boost::system::error_code& aError) {
  std::lock_guard lock(FLock);
  const int result = SSL_do_handshake(FSsl);
  if (result == 1) {
    aError = {};
    return Done;
  }
  const int kind = SSL_get_error(FSsl, result);
  // A plain "GET" starts with 0x47, not 0x16. OpenSSL may still want more bytes to complete a
  // record header, but waiting for them is pointless, so this ends as protocol_error.
  if (kind == SSL_ERROR_WANT_READ && (FFirstByte < 0 || FFirstByte == HandshakeRecord)) {
    ERR_clear_error();
    return NotDone;
  }
  aError = kind == SSL_ERROR_WANT_READ ? boost::system::errc::make_error_code(boost::system::errc::protocol_error)
                                       : ErrorOf(result);
  if (kind == SSL_ERROR_WANT_READ) ERR_clear_error();
  return Done;
}

bool THTTPTlsSession::HasPending() {
  std::lock_guard lock(FLock);
  // Counts unprocessed bytes as well, so true may mean only part of a record; Read then gives
  // would_block.
  return SSL_has_pending(FSsl) != 0;
}

std::size_t THTTPTlsSession::Read(const boost::asio::mutable_buffer& aBuffer, boost::system::error_code& aError) {
  std::lock_guard lock(FLock);
  std::size_t bytes = 0;
  const int result = SSL_read_ex(FSsl, aBuffer.data(), aBuffer.size(), &bytes);
  aError = result == 1 ? boost::system::error_code() : ErrorOf(result);
  return bytes;
}

std::size_t THTTPTlsSession::Write(const void* aData, std::size_t aSize, boost::system::error_code& aError) {
  std::lock_guard lock(FLock);
  std::size_t bytes = 0;
  const int result = SSL_write_ex(FSsl, aData, aSize, &bytes);
  aError = result == 1 ? boost::system::error_code() : ErrorOf(result);
  return bytes;
}

void THTTPTlsSession::Close() {
  std::lock_guard lock(FLock);
  // A result of 0 means close_notify went out and the client's has not come; it is not waited for.
  if (SSL_shutdown(FSsl) < 0) ERR_clear_error();
}

std::string_view THTTPTlsSession::GetProtocol() {
  std::lock_guard lock(FLock);
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(FSsl, &protocol, &length);
  // Without ALPN the pointer stays null and the length 0, which makes an empty view. Otherwise the
  // view points into the session's memory and must not outlive it.
  return {reinterpret_cast<const char*>(protocol), length};
}
