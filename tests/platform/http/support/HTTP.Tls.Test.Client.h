// What the TLS tests shake hands with: a certificate authority made at test
// time, with server certificates it signs, written to a private temporary
// directory; and a blocking OpenSSL client over loopback that trusts that
// authority alone.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/http/HTTP.Tls.Credentials.h"
#include "tests/support/Http.Test.Client.h"

using TTlsKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using TTlsCertificate = std::unique_ptr<X509, decltype(&X509_free)>;

class TTestCertificateAuthority {
 public:
  // Makes the authority and a directory of mode 0700 for the files.
  TTestCertificateAuthority();
  ~TTestCertificateAuthority();
  TTestCertificateAuthority(const TTestCertificateAuthority&) = delete;
  TTestCertificateAuthority& operator=(const TTestCertificateAuthority&) = delete;

  // Writes a new key and a certificate for "localhost" and 127.0.0.1 whose
  // common name is aName, the key with mode 0600; the same two paths each
  // time, replaced as a deployment would (a new file renamed over the old).
  THTTPTlsCredentials Issue(const std::string& aName);
  // The PEM of the authority, for clients to trust.
  const std::filesystem::path& GetAuthorityFile() const { return FAuthorityFile; }
  const std::filesystem::path& GetDirectory() const { return FDirectory; }

 private:
  std::filesystem::path FDirectory;
  std::filesystem::path FAuthorityFile;
  TTlsKey FKey;
  TTlsCertificate FCertificate;
  long FSerial = 1;
};

// Writes aText to aPath with aMode, by a rename over what was there.
void WriteTestFile(const std::filesystem::path& aPath, const std::string& aText, unsigned aMode);

// One TLS connection to 127.0.0.1. Each step raises std::runtime_error
// when it fails, or when the server sends nothing for the read timeout.
class TTlsTestClient {
 public:
  using TSession = std::shared_ptr<SSL_SESSION>;

  // Connects and shakes hands, offering aProtocols by ALPN (none when empty)
  // and to resume aSession when given.
  TTlsTestClient(std::uint16_t aPort, const std::filesystem::path& aAuthority,
                 const std::vector<std::string>& aProtocols = {"http/1.1"}, const TSession& aSession = nullptr,
                 std::chrono::milliseconds aReadTimeout = std::chrono::seconds(10));

  void Send(const std::string& aBytes);
  // Reads the next response whole.
  THttpTestResponse ReadResponse();
  // A GET of aTarget and its response.
  THttpTestResponse Get(const std::string& aTarget);
  // True when the server ended the connection (close_notify, end of stream
  // or reset) before aTimeout, having sent nothing more.
  bool WaitForClose(std::chrono::milliseconds aTimeout);
  // The common name of the server's certificate; the protocol agreed on.
  std::string GetServerName() const;
  std::string GetProtocol() const;
  // The session to resume another connection with (its ticket came with
  // the first response read); whether this one resumed one.
  TSession GetSession() const;
  bool IsResumed() const;

 private:
  class TSocket {
   public:
    explicit TSocket(int aSocket) : FSocket(aSocket) {}
    ~TSocket();
    TSocket(const TSocket&) = delete;
    TSocket& operator=(const TSocket&) = delete;
    int Get() const { return FSocket; }

   private:
    int FSocket;
  };

  TSocket FSocket;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> FContext;
  std::unique_ptr<SSL, decltype(&SSL_free)> FSsl;
  std::string FBuffer;  // read and not yet parsed
};

// A plain TCP connection that sends aBytes (maybe none) and waits for the
// server to end it: true when it did before aTimeout without a byte back.
bool ServerClosesWithoutAnswer(std::uint16_t aPort, const std::string& aBytes, std::chrono::milliseconds aTimeout);
