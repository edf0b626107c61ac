/*
 * Makes a certificate authority and server certificates with OpenSSL, and drives a blocking TLS
 * client against a server on loopback. The authority signs itself, then signs what Issue makes,
 * and its PEM file is what a client loads to verify the server. A client is connected and verified
 * once its constructor returns; ReadResponse then keeps surplus bytes in FBuffer for the next
 * call. Failed OpenSSL steps go through Fail, which turns the library's error queue into an
 * exception.
 */
#include "tests/platform/http/support/HTTP.Tls.Test.Client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "tests/support/Http.Test.Response.h"

namespace fs = std::filesystem;

namespace {

// Empties OpenSSL's error queue of this thread into the message, oldest first, as "what: first;
// second". Draining it also keeps these errors out of the next failure's message.
[[noreturn]] void Fail(const std::string& aWhat) {
  std::string reasons;
  while (const unsigned long error = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(error, text, sizeof text);
    reasons += std::string(reasons.empty() ? ": " : "; ") + text;
  }
  throw std::runtime_error(aWhat + reasons);
}

TTlsKey MakeKey() {
  TTlsKey key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  if (!key) Fail("Cannot make a key");
  return key;
}

void AddExtension(X509* aCertificate, X509* aIssuer, int aNid, const char* aValue) {
  X509V3_CTX context;
  // No configuration database is attached, so aValue must spell out the whole extension and cannot
  // refer to a section.
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, aIssuer, aCertificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, aNid, aValue);
  if (extension == nullptr || X509_add_ext(aCertificate, extension, -1) != 1) Fail("Cannot add an extension");
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(extension);
}

// A certificate for aKey named aName, signed by aIssuer's aIssuerKey (by
// itself when aIssuer is nullptr: the authority).
TTlsCertificate MakeCertificate(EVP_PKEY* aKey, const std::string& aName, long aSerial, X509* aIssuer,
                                EVP_PKEY* aIssuerKey) {
  TTlsCertificate certificate(X509_new(), &X509_free);
  X509* made = certificate.get();
  // Versions count from zero: 2 means X.509 v3, the version that allows the extensions below.
  X509_set_version(made, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(made), aSerial);
  // Valid from an hour ago until a day from now, so a clock slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(made), -3600);
  X509_gmtime_adj(X509_getm_notAfter(made), 86400);
  X509_set_pubkey(made, aKey);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(made), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(aName.c_str()), -1, -1, 0);
  X509* issuer = aIssuer != nullptr ? aIssuer : made;
  // Needs the subject set above: for the authority, the issuer is the certificate itself.
  X509_set_issuer_name(made, X509_get_subject_name(issuer));
  if (aIssuer == nullptr) {
    AddExtension(made, issuer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(made, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(made, issuer, NID_basic_constraints, "CA:FALSE");
    // The client's host check matches these names, not the common name, which leaves aName free to
    // tell certificates apart.
    AddExtension(made, issuer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  }
  // Signing comes last because the signature covers the fields and extensions; a change after it
  // would make the certificate fail verification.
  if (X509_sign(made, aIssuerKey, EVP_sha256()) == 0) Fail("Cannot sign a certificate");
  return certificate;
}

template <class TWrite>
std::string Pem(TWrite aWrite) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (aWrite(bio.get()) != 1) Fail("Cannot write PEM");
  char* data = nullptr;
  // The data still belongs to the BIO, so the return copies it into a string before the BIO is
  // freed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return {data, static_cast<std::size_t>(size)};
}

std::string PemOf(X509* aCertificate) {
  return Pem([&](BIO* aBio) { return PEM_write_bio_X509(aBio, aCertificate); });
}

// Splits the time into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 us. Zero
// would mean no timeout at all. The limit holds for each socket call, not for a whole exchange.
void SetTimeout(int aSocket, std::chrono::milliseconds aTimeout) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(aTimeout.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>(aTimeout.count() % 1000 * 1000);
  setsockopt(aSocket, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
  setsockopt(aSocket, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

int ConnectTo(std::uint16_t aPort) {
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  if (socket < 0) throw std::runtime_error(std::string("Cannot make a socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(aPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Saved first, since close may overwrite errno.
    const int error = errno;
    ::close(socket);
    throw std::runtime_error(std::string("Cannot connect: ") + std::strerror(error));
  }
  return socket;
}

}  // namespace

void WriteTestFile(const fs::path& aPath, const std::string& aText, unsigned aMode) {
  const fs::path next = aPath.string() + ".next";
  {
    std::ofstream file(next, std::ios::binary | std::ios::trunc);
    file << aText;
    // The stream buffers, so a failed write may only show once it is flushed.
    if (!file.flush()) throw std::runtime_error("Cannot write " + next.string());
  }
  // The mode is set before the rename, so aPath never shows the new text with another mode. The
  // temporary name lies in the same directory, which lets the rename replace the old file in one
  // step.
  if (::chmod(next.c_str(), aMode) != 0 || ::rename(next.c_str(), aPath.c_str()) != 0) {
    throw std::runtime_error("Cannot put " + aPath.string() + " in place: " + std::strerror(errno));
  }
}

TTestCertificateAuthority::TTestCertificateAuthority() : FKey(MakeKey()), FCertificate(nullptr, &X509_free) {
  std::string pattern = (fs::temp_directory_path() / "appserver-tls-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so pattern then holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("Cannot make a temporary directory");
  FDirectory = pattern;
  FCertificate = MakeCertificate(FKey.get(), "AppServer Test Authority", FSerial++, nullptr, FKey.get());
  FAuthorityFile = FDirectory / "authority.pem";
  WriteTestFile(FAuthorityFile, PemOf(FCertificate.get()), 0644);
}

TTestCertificateAuthority::~TTestCertificateAuthority() {
  // The error_code form does not raise on a failed removal, which in a destructor would end the
  // process.
  std::error_code ignored;
  fs::remove_all(FDirectory, ignored);
}

THTTPTlsCredentials TTestCertificateAuthority::Issue(const std::string& aName) {
  const TTlsKey key = MakeKey();
  const TTlsCertificate certificate = MakeCertificate(key.get(), aName, FSerial++, FCertificate.get(), FKey.get());
  const THTTPTlsCredentials credentials{FDirectory / "chain.pem", FDirectory / "key.pem"};
  // The server's own certificate must come first in a chain, followed by its issuer.
  WriteTestFile(credentials.CertificateChain, PemOf(certificate.get()) + PemOf(FCertificate.get()), 0644);
  WriteTestFile(credentials.PrivateKey, Pem([&](BIO* aBio) {
                  return PEM_write_bio_PrivateKey(aBio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
                }),
                0600);
  return credentials;
}

TTlsTestClient::TSocket::~TSocket() { ::close(FSocket); }

TTlsTestClient::TTlsTestClient(std::uint16_t aPort, const fs::path& aAuthority,
                               const std::vector<std::string>& aProtocols, const TSession& aSession,
                               std::chrono::milliseconds aReadTimeout)
    : FSocket(ConnectTo(aPort)),
      FContext(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free),
      FSsl(SSL_new(FContext.get()), &SSL_free) {
  SetTimeout(FSocket.Get(), aReadTimeout);
  // SSL_new fails on a null context, so testing FSsl covers both. The authority goes into the
  // context's store, which FSsl consults during the handshake.
  if (!FSsl || SSL_CTX_load_verify_locations(FContext.get(), aAuthority.c_str(), nullptr) != 1) {
    Fail("Cannot set up the client");
  }
  SSL_set_verify(FSsl.get(), SSL_VERIFY_PEER, nullptr);
  // The first call sets the name the certificate must match, the second the name sent to the
  // server (SNI).
  SSL_set1_host(FSsl.get(), "localhost");
  SSL_set_tlsext_host_name(FSsl.get(), "localhost");
  std::string wire;
  // ALPN wants each name behind a length byte: "http/1.1" becomes the byte 8 and its 8 characters.
  // A name must therefore have 1 to 255 characters.
  for (const auto& protocol : aProtocols) wire += static_cast<char>(protocol.size()) + protocol;
  if (!wire.empty()) {
    SSL_set_alpn_protos(FSsl.get(), reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
  }
  // Resumption is offered in the client's first message, so the session must be set before
  // SSL_connect.
  if (aSession) SSL_set_session(FSsl.get(), aSession.get());
  SSL_set_fd(FSsl.get(), FSocket.Get());
  if (SSL_connect(FSsl.get()) != 1) Fail("The TLS handshake failed");
}

void TTlsTestClient::Send(const std::string& aBytes) {
  std::size_t sent = 0;
  while (sent < aBytes.size()) {
    std::size_t written = 0;
    if (SSL_write_ex(FSsl.get(), aBytes.data() + sent, aBytes.size() - sent, &written) != 1) Fail("Cannot send");
    sent += written;
  }
}

// Feeds FBuffer to the parser and reads from the connection only when the parser needs more. The
// end of the connection is an error here, so a response must carry its length or be chunked.
THttpTestResponse TTlsTestClient::ReadResponse() {
  namespace http = boost::beast::http;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  for (;;) {
    if (!FBuffer.empty()) {
      boost::beast::error_code error;
      FBuffer.erase(0, parser.put(boost::asio::buffer(FBuffer), error));
      if (parser.is_done()) return ToTestResponse(parser.get());
      if (error && error != http::error::need_more) throw std::runtime_error("Malformed response: " + error.message());
      // The parser stops after the header even when body bytes are at hand; they must be fed again
      // before a read, which could otherwise wait for bytes that have already arrived.
      if (!error && !FBuffer.empty()) continue;
    }
    char chunk[16384];
    std::size_t read = 0;
    if (SSL_read_ex(FSsl.get(), chunk, sizeof chunk, &read) != 1) Fail("The connection ended before the response did");
    FBuffer.append(chunk, read);
  }
}

THttpTestResponse TTlsTestClient::Get(const std::string& aTarget) {
  Send("GET " + aTarget + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
  return ReadResponse();
}

bool TTlsTestClient::WaitForClose(std::chrono::milliseconds aTimeout) {
  SetTimeout(FSocket.Get(), aTimeout);
  char chunk[16384];
  for (;;) {
    std::size_t read = 0;
    if (SSL_read_ex(FSsl.get(), chunk, sizeof chunk, &read) == 1) continue;  // what was sent before the end
    // SSL_read_ex returns 0 on failure, and SSL_get_error expects that result.
    const int kind = SSL_get_error(FSsl.get(), 0);
    const int error = errno;
    // Leftover errors would otherwise turn up in a later Fail message.
    ERR_clear_error();
    // A timeout shows as a system call that would block.
    return !(kind == SSL_ERROR_WANT_READ || (kind == SSL_ERROR_SYSCALL && (error == EAGAIN || error == EWOULDBLOCK)));
  }
}

std::string TTlsTestClient::GetServerName() const {
  // Borrowed from the connection, so it is not freed here.
  X509* certificate = SSL_get0_peer_certificate(FSsl.get());
  char name[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name, sizeof name);
  return name;
}

std::string TTlsTestClient::GetProtocol() const {
  const unsigned char* protocol = nullptr;
  unsigned length = 0;
  SSL_get0_alpn_selected(FSsl.get(), &protocol, &length);
  return {reinterpret_cast<const char*>(protocol), length};
}

// SSL_get1_session adds a reference that the shared pointer releases, so the session can outlive
// this client.
TTlsTestClient::TSession TTlsTestClient::GetSession() const { return {SSL_get1_session(FSsl.get()), &SSL_SESSION_free}; }

bool TTlsTestClient::IsResumed() const { return SSL_session_reused(FSsl.get()) == 1; }

bool ServerClosesWithoutAnswer(std::uint16_t aPort, const std::string& aBytes, std::chrono::milliseconds aTimeout) {
  const int socket = ConnectTo(aPort);
  SetTimeout(socket, aTimeout);
  // The server may have closed already; without MSG_NOSIGNAL the resulting SIGPIPE could end the
  // test process. The result is not needed, as recv shows how the connection ended.
  if (!aBytes.empty()) ::send(socket, aBytes.data(), aBytes.size(), MSG_NOSIGNAL);
  char byte = 0;
  const ssize_t received = ::recv(socket, &byte, 1, 0);
  const int error = errno;
  ::close(socket);
  // Zero is an orderly end. A reset counts as well, since closing a socket with unread bytes can
  // cause one. A received byte or a timeout gives false.
  return received == 0 || (received < 0 && error == ECONNRESET);
}
