#include "platform/http/HTTP.Tls.Context.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/post.hpp>

#include "framework/Errors.h"
#include "framework/Platform.h"
#include "framework/Text.Quoted.h"
#include "platform/http/HTTP.Client.Address.h"
#include "platform/http/HTTP.Connection.Impl.h"
#include "platform/http/HTTP.Tls.Stream.Posix.h"

namespace {

// TLS 1.2 with forward secrecy and authenticated encryption only; TLS 1.3
// has nothing else.
constexpr const char* Tls12Ciphers = "ECDHE+AESGCM:ECDHE+CHACHA20";
// The protocols offered by ALPN, in the server's order of preference, as
// the wire has them (a length byte before each).
constexpr std::string_view OfferedProtocols{"\x08http/1.1", 9};

using TContextPointer = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// OpenSSL's reasons for the last failure, most recent last; clears them.
std::string OpenSslReasons() {
  std::string reasons;
  while (const unsigned long error = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(error);
    if (!reasons.empty()) reasons += "; ";
    reasons += reason != nullptr ? reason : "error " + std::to_string(error);
  }
  return reasons.empty() ? "unknown reason" : reasons;
}

using TBioPointer = std::unique_ptr<BIO, decltype(&BIO_free)>;

[[noreturn]] void RaiseCredentialError(std::string_view aWhat, const std::filesystem::path& aPath,
                                       const std::string& aReason) {
  throw EAppServerError("Cannot use the TLS " + std::string(aWhat) + " " + Quoted(aPath.native()) + ": " + aReason);
}

std::string ReadCredential(std::string_view aWhat, const std::filesystem::path& aPath) {
  std::ifstream file(aPath, std::ios::binary);
  std::string text;
  if (file) text.assign(std::istreambuf_iterator<char>(file), {});
  if (!file && !file.eof()) RaiseCredentialError(aWhat, aPath, std::strerror(errno));
  return text;
}

// The server asks no one for a passphrase.
int NoPassword(char*, int, int, void*) { return 0; }

std::string StampOf(const std::filesystem::path& aPath) {
  struct stat status {};
  if (::stat(aPath.c_str(), &status) != 0) return "missing:" + std::to_string(errno);
  return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) + ":" + std::to_string(status.st_size) +
         ":" + std::to_string(status.st_mtim.tv_sec) + "." + std::to_string(status.st_mtim.tv_nsec);
}

int SelectProtocol(SSL*, const unsigned char** aSelected, unsigned char* aLength, const unsigned char* aOffered,
                   unsigned int aOfferedLength, void*) {
  auto* selected = const_cast<unsigned char**>(aSelected);
  const auto* ours = reinterpret_cast<const unsigned char*>(OfferedProtocols.data());
  if (SSL_select_next_proto(selected, aLength, ours, static_cast<unsigned int>(OfferedProtocols.size()), aOffered,
                            aOfferedLength) == OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_OK;
  }
  // None of ours: the handshake goes on without ALPN, and HTTP/1.1 is served.
  return SSL_TLSEXT_ERR_NOACK;
}

TContextPointer MakeContext() {
  TContextPointer context(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
  if (!context) throw EAppServerError("Cannot set up TLS: " + OpenSslReasons());
  SSL_CTX* made = context.get();
  SSL_CTX_set_min_proto_version(made, TLS1_2_VERSION);
  if (SSL_CTX_set_cipher_list(made, Tls12Ciphers) != 1) throw EAppServerError("Cannot set up TLS: " + OpenSslReasons());
  // Tickets resume sessions: stateless, so no cache of sessions grows. The
  // client's order of the suites decides: every one offered is sound, and
  // the server's own would take AES-256 with SHA-384 first, whose handshake
  // costs a new connection a tenth more.
  SSL_CTX_set_options(made, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                                SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_session_cache_mode(made, SSL_SESS_CACHE_OFF);
  // An idle connection gives its buffers back; a write the client's window
  // stopped is retried from wherever its bytes are then, and a long write
  // returns after each record.
  SSL_CTX_set_mode(made, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                             SSL_MODE_ENABLE_PARTIAL_WRITE);
  SSL_CTX_set_read_ahead(made, 1);
  SSL_CTX_set_alpn_select_cb(made, &SelectProtocol, nullptr);
  return context;
}

// A handshake under way: it counts as a connection of its client and of the
// server, and the registry's stop closes it. Runs on its socket's strand.
class THTTPTlsHandshake final : public THTTPConnectionBase,
                                public std::enable_shared_from_this<THTTPTlsHandshake> {
 public:
  THTTPTlsHandshake(THTTPTlsStream&& aStream, THTTPConnectionRegistry& aRegistry,
                    const boost::asio::ip::address& aPeer)
      : FStream(std::move(aStream)), FTimer(FStream.get_executor()), FRegistry(aRegistry), FPeer(aPeer) {}

  ~THTTPTlsHandshake() override {
    if (FConnectionCounted) FClient.CloseConnection();
    if (FEntry) {
      FRegistry.Remove(*FEntry);
      FRegistry.GetStatistics().CountConnection(-1);
    }
  }

  void Start() {
    const auto peer = NormalizeClientAddress(FPeer);
    // A trusted proxy's connections carry many clients: they are not counted.
    if (!FRegistry.GetClientAddresses().IsTrustedProxy(peer)) {
      FClient = FRegistry.GetClientCalls().Find(peer.to_string());
      FConnectionCounted = FClient.OpenConnection(FRegistry.GetLimits().MaxConnectionsPerClient);
      if (!FConnectionCounted) {
        // Past its share of connections, a client gets no handshake to hold.
        FRegistry.GetStatistics().CountRefusal(THTTPRefusal::ClientConnections);
        End();
        return;
      }
    }
    FEntry = FRegistry.Add(weak_from_this());
    FRegistry.GetStatistics().CountConnection(1);
    if (FRegistry.IsStopping()) {
      End();
      return;
    }
    FTimer.expires_after(FRegistry.GetLimits().TlsHandshakeDeadline);
    FTimer.async_wait([self = shared_from_this()](const boost::system::error_code& aError) {
      if (aError || self->FEnded) return;
      self->FRegistry.GetStatistics().CountRefusal(THTTPRefusal::TlsHandshakeDeadline);
      self->End();
    });
    Step();
  }

  void NotifyStopping() override {
    boost::asio::post(FStream.get_executor(), [self = shared_from_this()] { self->End(); });
  }

  bool ForceClose() override {
    NotifyStopping();
    return false;
  }

 private:
  void Step() {
    FStream.AsyncHandshakeStep([self = shared_from_this()](const boost::system::error_code& aError) {
      self->OnStep(aError);
    });
  }

  void OnStep(const boost::system::error_code& aError) {
    if (FEnded) return;
    if (aError == boost::asio::error::would_block) {
      // The handshake's flight is larger than the client's window.
      FStream.async_wait(THTTPTlsStream::wait_write, [self = shared_from_this()](const boost::system::error_code& aWaitError) {
        if (self->FEnded) return;
        if (aWaitError) {
          self->End();
          return;
        }
        self->Step();
      });
      return;
    }
    if (aError) {
      if (aError != boost::asio::error::operation_aborted) {
        FRegistry.GetStatistics().CountRefusal(THTTPRefusal::TlsHandshakeFailed);
      }
      End();
      return;
    }
    FEnded = true;
    FTimer.cancel();
    // The connection counts itself as its client's from now on.
    if (std::exchange(FConnectionCounted, false)) FClient.CloseConnection();
    // The one place that tells the protocols apart by what ALPN agreed on
    // (SSL_get0_alpn_selected): only "http/1.1" is offered (OfferedProtocols),
    // and a client that agreed on none is served HTTP/1.1 as well.
    StartHTTPConnectionOn(std::move(FStream), FRegistry, FPeer);
  }

  void End() {
    if (std::exchange(FEnded, true)) return;
    FTimer.cancel();
    boost::system::error_code ignored;
    FStream.close(ignored);
  }

  THTTPTlsStream FStream;
  boost::asio::basic_waitable_timer<std::chrono::steady_clock, boost::asio::wait_traits<std::chrono::steady_clock>,
                                    THTTPExecutor>
      FTimer;
  THTTPConnectionRegistry& FRegistry;
  const boost::asio::ip::address FPeer;
  std::optional<THTTPConnectionRegistry::TEntry> FEntry;
  THTTPClientCalls::TClient FClient;
  bool FConnectionCounted = false;
  bool FEnded = false;
};

class TOpenSslContext final : public THTTPTlsContext {
 public:
  TOpenSslContext(const THTTPTlsCredentials& aCredentials, std::string aStamp)
      : FCredentials(aCredentials), FStamp(std::move(aStamp)), FContext(MakeContext()) {
    // Others who may read the key could pose as this server; others who may
    // replace it could serve a key of their own.
    RefuseUnsafeLocation(aCredentials.PrivateKey, GuardedPrivateKey);
    UseChain(aCredentials.CertificateChain);
    UseKey(aCredentials.PrivateKey, aCredentials.CertificateChain);
  }

  std::string StampFiles() const override { return StampOf(FCredentials); }
  const std::string& GetLoadedStamp() const override { return FStamp; }

  void StartConnection(THTTPSocket&& aSocket, THTTPConnectionRegistry& aRegistry,
                       const boost::asio::ip::address& aPeer) const override {
    auto handshake = std::make_shared<THTTPTlsHandshake>(
        THTTPTlsStream(std::move(aSocket), FContext.get(), aRegistry.GetStatistics()), aRegistry, aPeer);
    handshake->Start();
  }

  static std::string StampOf(const THTTPTlsCredentials& aCredentials) {
    return ::StampOf(aCredentials.CertificateChain) + "|" + ::StampOf(aCredentials.PrivateKey);
  }

 private:
  // The server's certificate, then the rest of the chain.
  void UseChain(const std::filesystem::path& aPath) {
    const std::string text = ReadCredential("certificate chain", aPath);
    const TBioPointer bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
    X509* certificate = PEM_read_bio_X509_AUX(bio.get(), nullptr, &NoPassword, nullptr);
    if (certificate == nullptr) {
      ERR_clear_error();
      RaiseCredentialError("certificate chain", aPath, "it holds no certificate in PEM (-----BEGIN CERTIFICATE-----)");
    }
    const int used = SSL_CTX_use_certificate(FContext.get(), certificate);
    X509_free(certificate);
    if (used != 1) RaiseCredentialError("certificate chain", aPath, OpenSslReasons());
    while (X509* next = PEM_read_bio_X509(bio.get(), nullptr, &NoPassword, nullptr)) {
      if (SSL_CTX_add0_chain_cert(FContext.get(), next) != 1) {
        X509_free(next);
        RaiseCredentialError("certificate chain", aPath, OpenSslReasons());
      }
    }
    // The chain ends where no further PEM block begins.
    if (ERR_GET_REASON(ERR_peek_last_error()) != PEM_R_NO_START_LINE) {
      RaiseCredentialError("certificate chain", aPath,
                           "a certificate after the first does not parse (" + OpenSslReasons() + ")");
    }
    ERR_clear_error();
  }

  // The key, checked against the certificate as it is taken.
  void UseKey(const std::filesystem::path& aPath, const std::filesystem::path& aChain) {
    std::string text = ReadCredential("private key", aPath);
    const TBioPointer bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, &NoPassword, nullptr);
    OPENSSL_cleanse(text.data(), text.size());
    if (key == nullptr) {
      ERR_clear_error();
      RaiseCredentialError("private key", aPath,
                           "it holds no private key in PEM, or one protected by a passphrase, which the server "
                           "cannot ask for");
    }
    const int used = SSL_CTX_use_PrivateKey(FContext.get(), key);
    EVP_PKEY_free(key);
    if (used == 1) return;
    if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) {
      ERR_clear_error();
      RaiseCredentialError("private key", aPath, "it does not match the certificate in " + Quoted(aChain.native()));
    }
    RaiseCredentialError("private key", aPath, OpenSslReasons());
  }

  const THTTPTlsCredentials FCredentials;
  const std::string FStamp;
  const TContextPointer FContext;
};

}  // namespace

const char* const HTTPTlsUnavailable = nullptr;

std::shared_ptr<const THTTPTlsContext> LoadHTTPTlsContext(const THTTPTlsCredentials& aCredentials) {
  // Stamped before reading: a change while they are read is seen by the next look.
  std::string stamp = TOpenSslContext::StampOf(aCredentials);
  return std::make_shared<TOpenSslContext>(aCredentials, std::move(stamp));
}
