// The HTTP server with TLS, over loopback, shaking hands with an OpenSSL
// client that trusts a certificate authority made for the test: requests
// kept alive and pipelined, large bodies both ways, the deadlines of the
// handshake and of an answer, what is not TLS on a TLS port and TLS on a
// plain one, ALPN, credentials loaded again and the credentials refused.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "framework/Errors.h"
#include "platform/http/HTTP.Bridge.Server.h"
#include "tests/platform/http/HTTP.Test.Fixture.h"
#include "tests/platform/http/support/HTTP.Tls.Test.Client.h"
#include "tests/support/Expect.Raises.h"

using namespace std::chrono_literals;

namespace {

// Quotes are added by hand because the tests compare the server's error messages as text, and
// those messages show paths this way.
std::string InQuotes(const std::filesystem::path& aPath) { return "\"" + aPath.string() + "\""; }

// Adds a TLS listener to the base fixture's plain one. Limits and credentials that a test changes
// are set before it starts the server; the files behind the credentials may change while it runs.
class TlsServerTest : public THTTPServerTest {
 protected:
  TlsServerTest() {
    // Port 0 lets the system pick a free port, so the real number has to be asked for after the
    // start.
    FServer.SetDefaultTlsPort(0);
    FServer.SetTlsCredentials(FCredentials);
    // The lock lets a test poll Reports() on its own thread while a report is being added from
    // another.
    FServer.SetTlsReloadReport([this](bool aLoaded, const std::string& aMessage) {
      std::lock_guard lock(FReportsMutex);
      FReports.emplace_back(aLoaded, aMessage);
    });
  }

  // Starts the server; the TLS port.
  std::uint16_t StartTls() {
    Start();
    return FServer.GetListeningTlsPort();
  }

  // Needs a started server. Each call opens a new connection and shakes hands in the client's
  // constructor, so a failed handshake throws here and not at the first request.
  std::unique_ptr<TTlsTestClient> Connect(const std::vector<std::string>& aProtocols = {"http/1.1"},
                                          const TTlsTestClient::TSession& aSession = nullptr) {
    return std::make_unique<TTlsTestClient>(FServer.GetListeningTlsPort(), FAuthority.GetAuthorityFile(), aProtocols,
                                            aSession);
  }

  // The enumerator's value is the index into the counters. Most tests poll this with WaitFor,
  // since the server may count a refusal after the client has already seen its effect.
  std::uint64_t Refusals(THTTPRefusal aRefusal) const {
    return FServer.GetStatistics().Snapshot().Refusals[static_cast<std::size_t>(aRefusal)];
  }

  // Returns a copy taken under the lock, so two calls in a row may see different lists.
  std::vector<std::pair<bool, std::string>> Reports() {
    std::lock_guard lock(FReportsMutex);
    return FReports;
  }

  // Must stay declared before FCredentials, whose initializer calls Issue on it. Issuing again
  // writes over the same files, which is how the tests below change credentials under a running
  // server.
  TTestCertificateAuthority FAuthority;
  THTTPTlsCredentials FCredentials = FAuthority.Issue("first");
  std::mutex FReportsMutex;
  std::vector<std::pair<bool, std::string>> FReports;
};

TEST_F(TlsServerTest, ServesRequestsKeptAliveOnOneConnection) {
  StartTls();
  auto client = Connect();
  // An empty body, a small one, and one that cannot fit a single TLS record, which carries at most
  // 16384 bytes of plaintext.
  for (const std::size_t size : {0u, 10u, 20000u}) {
    const auto response = client->Get("/bytes/" + std::to_string(size));
    EXPECT_EQ(response.Status, 200);
    EXPECT_EQ(response.Body, std::string(size, 'x'));
  }
  const auto snapshot = FServer.GetStatistics().Snapshot();
  // One open connection after three requests shows that it was kept alive. A TLS connection counts
  // in both figures.
  EXPECT_EQ(snapshot.TlsConnectionsOpen, 1);
  EXPECT_EQ(snapshot.ConnectionsOpen, 1);
  // Plain HTTP is served beside it.
  EXPECT_EQ(HttpRequest(FServer.GetListeningPort(), "GET", "/bytes/3").Body, "xxx");
}

// By a ticket, which the server keeps no state for.
TEST_F(TlsServerTest, ResumesASessionByItsTicket) {
  StartTls();
  auto first = Connect();
  // The request comes before GetSession because under TLS 1.3 a ticket arrives only after the
  // handshake, and the client has to read to receive it.
  EXPECT_EQ(first->Get("/bytes/1").Body, "x");
  EXPECT_FALSE(first->IsResumed());
  auto resumed = Connect({"http/1.1"}, first->GetSession());
  EXPECT_TRUE(resumed->IsResumed());
  EXPECT_EQ(resumed->Get("/bytes/1").Body, "x");
}

TEST_F(TlsServerTest, EndsAConnectionAfterTheAnswerThatClosesIt) {
  FServer.GetLimits().Linger = 100ms;
  StartTls();
  auto client = Connect();
  client->Send("GET /bytes/3 HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(client->ReadResponse().Body, "xxx");
  EXPECT_TRUE(client->WaitForClose(5s));
  // Polled, because the client can see the close before the server has lowered its count.
  EXPECT_TRUE(WaitFor([&] { return FServer.GetStatistics().Snapshot().TlsConnectionsOpen == 0; }));
}

TEST_F(TlsServerTest, AnswersPipelinedRequestsInOrder) {
  StartTls();
  auto client = Connect();
  // All five requests go out in one send before any answer is read. Each asks for a different
  // size, so the length of a body tells which request it answers.
  std::string requests;
  for (int size = 1; size <= 5; ++size) {
    requests += "GET /bytes/" + std::to_string(size) + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
  }
  client->Send(requests);
  for (std::size_t size = 1; size <= 5; ++size) {
    EXPECT_EQ(client->ReadResponse().Body, std::string(size, 'x'));
  }
}

TEST_F(TlsServerTest, CarriesLargeBodiesBothWays) {
  StartTls();
  auto client = Connect();
  // 1 MiB takes at least 64 TLS records each way. The pattern repeats every 23 bytes, which does
  // not divide 16384 (the remainder is 8), so two full records swapped would show as a changed
  // body.
  std::string body(1024 * 1024, '\0');
  for (std::size_t index = 0; index < body.size(); ++index) body[index] = static_cast<char>('a' + index % 23);
  client->Send("POST /body HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body);
  const auto echoed = client->ReadResponse();
  EXPECT_EQ(echoed.Status, 200);
  // Compared with == inside EXPECT_TRUE so that a failure prints the size and not two bodies of a
  // megabyte each.
  EXPECT_TRUE(echoed.Body == body) << "the body came back changed, " << echoed.Body.size() << " bytes";
  EXPECT_EQ(client->Get("/bytes/1048576").Body, std::string(1024 * 1024, 'x'));
}

// With the lane's one thread inside a call that blocks, a helper serves the
// lane's other connections: their reads run on it, beside the strand's writes.
TEST_F(TlsServerTest, ServesBesideACallThatBlocks) {
  FServer.GetLimits().IoThreads = 1;
  StartTls();
  // The gate has to be closed before /block is sent, or the call would return at once and hold no
  // thread.
  Handler().CloseGate();
  auto blocked = Connect();
  blocked->Send("GET /block HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // Without the call at the gate the rest would prove nothing, so the test stops here; TearDown
  // then opens the gate.
  ASSERT_TRUE(WaitFor([&] { return Handler().GetWaiting() == 1; }));
  auto client = Connect();
  // Eight answers of 300000 bytes, 2.4 MB in all, keep writes going while later requests of the
  // same connection are still being read.
  std::string requests;
  for (int index = 0; index < 8; ++index) requests += "GET /bytes/300000 HTTP/1.1\r\nHost: localhost\r\n\r\n";
  client->Send(requests);
  for (int index = 0; index < 8; ++index) EXPECT_EQ(client->ReadResponse().Body.size(), 300000u);
  // Opened only after all eight answers are in: earlier, the freed thread could have served them
  // and no helper would have been needed.
  Handler().OpenGate();
  EXPECT_EQ(blocked->ReadResponse().Body, "released");
}

TEST_F(TlsServerTest, ClosesAClientThatStopsReading) {
  FServer.GetLimits().ResponseDeadline = 300ms;
  StartTls();
  auto client = Connect();
  // 32 MiB is meant to be far more than the socket buffers take, so with a client that never
  // reads, the server's write stalls until the 300 ms run out.
  client->Send("GET /bytes/33554432 HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_TRUE(WaitFor([&] { return Refusals(THTTPRefusal::ResponseDeadline) == 1; }));
  EXPECT_TRUE(WaitFor([&] { return FServer.GetStatistics().Snapshot().TlsConnectionsOpen == 0; }));
}

TEST_F(TlsServerTest, ClosesAHandshakeThatDoesNotEndInTime) {
  // Three bytes are less than the five of a TLS record header, so the server can neither go on nor
  // reject them, and only this deadline ends the wait.
  FServer.GetLimits().TlsHandshakeDeadline = 300ms;
  StartTls();
  // The start of a TLS record, and nothing more.
  EXPECT_TRUE(ServerClosesWithoutAnswer(FServer.GetListeningTlsPort(), "\x16\x03\x01", 10s));
  // Read without polling, so this relies on the refusal being counted before the close reaches the
  // client.
  EXPECT_EQ(Refusals(THTTPRefusal::TlsHandshakeDeadline), 1u);
}

// The first byte says it is no TLS: closed at once, long before the deadline.
TEST_F(TlsServerTest, ClosesPlainHttpAtOnce) {
  StartTls();
  // A whole request and then a single byte: the second shows that the server does not wait for
  // more before it decides.
  for (const std::string sent : {"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", "G"}) {
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(ServerClosesWithoutAnswer(FServer.GetListeningTlsPort(), sent, 5s)) << sent;
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s) << sent;
  }
  // One refusal for each string sent, counted as a failed handshake and not as one that ran out of
  // time.
  EXPECT_TRUE(WaitFor([&] { return Refusals(THTTPRefusal::TlsHandshakeFailed) == 2; }));
}

TEST_F(TlsServerTest, RefusesATlsHandshakeOnThePlainPortAtOnce) {
  // Set well above the 5 s allowed below, so that a quick close cannot be the header deadline at
  // work.
  FServer.GetLimits().HeaderDeadline = 30s;
  StartTls();
  const auto before = std::chrono::steady_clock::now();
  EXPECT_THROW(TTlsTestClient(FServer.GetListeningPort(), FAuthority.GetAuthorityFile()), std::runtime_error);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_TRUE(WaitFor([&] { return Refusals(THTTPRefusal::TlsOnPlainPort) == 1; }));
  // The refusal is counted under its own reason alone, not also as a malformed HTTP request.
  EXPECT_EQ(Refusals(THTTPRefusal::MalformedRequest), 0u);
}

TEST_F(TlsServerTest, AgreesOnHttp11ByAlpnOrOnNothing) {
  StartTls();
  const struct {
    std::vector<std::string> Offered;
    std::string Agreed;
  } cases[] = {
      {{"h2", "http/1.1"}, "http/1.1"},
      {{"http/1.1"}, "http/1.1"},
      {{"h2"}, ""},
      {{}, ""},
  };
  for (const auto& testCase : cases) {
    auto client = Connect(testCase.Offered);
    EXPECT_EQ(client->GetProtocol(), testCase.Agreed);
    EXPECT_EQ(client->Get("/bytes/2").Body, "xx");
  }
}

TEST_F(TlsServerTest, NewConnectionsGetReloadedCredentialsAndOldOnesKeepTheirs) {
  StartTls();
  auto first = Connect();
  EXPECT_EQ(first->GetServerName(), "first");
  // Writes over the files the server already knows, so the reload needs no new paths.
  FAuthority.Issue("second");
  FServer.ReloadTlsCredentials();
  EXPECT_EQ(Connect()->GetServerName(), "second");
  EXPECT_EQ(first->Get("/bytes/4").Body, "xxxx");
  // Changed files are loaded without being asked.
  FAuthority.Issue("third");
  // Each try makes a new connection, because a connection keeps the certificate it was given in
  // its handshake.
  EXPECT_TRUE(WaitFor([&] { return Connect()->GetServerName() == "third"; }));
  ASSERT_FALSE(Reports().empty());
  EXPECT_TRUE(Reports().back().first) << Reports().back().second;
  EXPECT_EQ(first->Get("/bytes/4").Body, "xxxx");
}

TEST_F(TlsServerTest, KeepsTheCredentialsItHasWhenNewOnesFail) {
  StartTls();
  // Only the chain is spoiled; the key file stays as it was. A reload that is asked for raises to
  // its caller, while one found by polling goes to the report.
  WriteTestFile(FCredentials.CertificateChain, "not a certificate\n", 0644);
  ExpectRaises<EAppServerError>([&] { FServer.ReloadTlsCredentials(); },
                                {"Cannot use the TLS certificate chain " + InQuotes(FCredentials.CertificateChain) +
                                 ": it holds no certificate in PEM (-----BEGIN CERTIFICATE-----)"});
  EXPECT_EQ(Connect()->GetServerName(), "first");
  // Polled, the failure is told once, and the old ones stay.
  ASSERT_TRUE(WaitFor([&] { return !Reports().empty(); }));
  EXPECT_FALSE(Reports().front().first);
  EXPECT_NE(Reports().front().second.find("stay in use"), std::string::npos) << Reports().front().second;
  EXPECT_EQ(Connect()->GetServerName(), "first");
}

TEST_F(TlsServerTest, RefusesAPrivateKeyOthersMayRead) {
  // The read bits for group (040) and others (004) are tried alone and together: 0640 sets only
  // the first, 0604 only the second, 0644 both, and the message names the readers accordingly.
  const struct {
    unsigned Mode;
    std::string Readers;
  } cases[] = {{0640, "its group"}, {0604, "any user"}, {0644, "its group and by any user"}};
  for (const auto& testCase : cases) {
    ::chmod(FCredentials.PrivateKey.c_str(), testCase.Mode);
    const std::string key = InQuotes(FCredentials.PrivateKey);
    // ExpectRaises returns the message, which is compared whole here; the list it takes elsewhere
    // holds parts the message must contain.
    EXPECT_EQ(ExpectRaises<EAppServerError>([&] { FServer.SetActive(true); }),
              "Refusing to use private key " + key + ": the file " + key + " is readable by " + testCase.Readers +
                  ", who could then pose as this server. Let only its owner read it (chmod 600 " + key + ").");
    // A refused start leaves the server inactive, which also lets the next case start it again.
    EXPECT_FALSE(FServer.GetActive());
  }
}

TEST_F(TlsServerTest, RefusesCredentialsThatCannotBeUsed) {
  // Only names other.pem; the file exists once the rename below has moved a key there.
  const THTTPTlsCredentials mismatched{FCredentials.CertificateChain, FAuthority.GetDirectory() / "other.pem"};
  // Another key, made by issuing again and keeping the first chain; and a
  // certificate where the key should be.
  const std::string firstChain = [&] {
    std::ifstream file(FCredentials.CertificateChain);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }();
  // Overwrites both chain and key, so the first chain had to be read before. Moving the new key
  // away and writing the first chain back leaves a certificate and a key that do not belong
  // together.
  FAuthority.Issue("other");
  std::filesystem::rename(FCredentials.PrivateKey, mismatched.PrivateKey);
  WriteTestFile(FCredentials.CertificateChain, firstChain, 0644);
  const auto certificateAsKey = FAuthority.GetDirectory() / "certificate-as-key.pem";
  // Mode 0600 gets the file past the check on who may read it, so that its content is what is
  // refused.
  WriteTestFile(certificateAsKey, firstChain, 0600);
  // The last case gives the chain, mode 0644, as the key: it is refused for its readers and not
  // for its content, so permissions are checked first.
  const struct {
    THTTPTlsCredentials Credentials;
    std::string Message;
  } cases[] = {
      {mismatched, "Cannot use the TLS private key " + InQuotes(mismatched.PrivateKey) +
                       ": it does not match the certificate in " + InQuotes(FCredentials.CertificateChain)},
      {{FAuthority.GetDirectory() / "missing.pem", mismatched.PrivateKey},
       "Cannot use the TLS certificate chain " + InQuotes(FAuthority.GetDirectory() / "missing.pem") +
           ": No such file or directory"},
      {{FCredentials.CertificateChain, certificateAsKey},
       "Cannot use the TLS private key " + InQuotes(certificateAsKey) + ": it holds no private key in PEM"},
      {{FCredentials.CertificateChain, FCredentials.CertificateChain},
       "Refusing to use private key " + InQuotes(FCredentials.CertificateChain) + ": the file " +
           InQuotes(FCredentials.CertificateChain) + " is readable by"},
  };
  for (const auto& testCase : cases) {
    FServer.SetTlsCredentials(testCase.Credentials);
    ExpectRaises<EAppServerError>([&] { FServer.SetActive(true); }, {testCase.Message});
    EXPECT_FALSE(FServer.GetActive());
  }
}

TEST_F(TlsServerTest, RefusesATlsListenerWithoutCredentials) {
  // The fixture has already asked for a TLS listener, so only the credentials are lacking; the
  // port 0 in the message is the configured one.
  FServer.SetTlsCredentials(std::nullopt);
  EXPECT_EQ(ExpectRaises<EAppServerError>([&] { FServer.SetActive(true); }),
            "Cannot listen with TLS on port 0: no certificate chain and private key are set");
}

TEST_F(TlsServerTest, ServesTlsAloneWithoutThePlainListener) {
  FServer.SetDefaultPlain(false);
  StartTls();
  // With no plain listener the port reads 0, whereas a running one would show the port the system
  // picked.
  EXPECT_EQ(FServer.GetListeningPort(), 0);
  EXPECT_EQ(Connect()->Get("/bytes/1").Body, "x");
}

// Handshakes under way count against the client's share of connections,
// as the connections they become do, and a stop closes them at once.
TEST_F(TlsServerTest, CountsHandshakesAsConnectionsAndClosesThemOnStop) {
  FServer.GetLimits().MaxConnectionsPerClient = 2;
  StartTls();
  const std::uint16_t port = FServer.GetListeningTlsPort();
  auto served = Connect();
  EXPECT_EQ(served->Get("/bytes/1").Status, 200);
  {
    auto second = Connect();
    EXPECT_EQ(second->Get("/bytes/1").Status, 200);
  }
  // The second client's place must be free again, or the silent connection below would be the
  // third and be refused itself.
  ASSERT_TRUE(WaitFor([&] { return FServer.GetStatistics().Snapshot().ConnectionsOpen == 1; }));
  // A client that connects and sends nothing holds a handshake.
  const int waiting = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(waiting, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // The served connection and the unfinished handshake fill the share of 2, so the next connection
  // from this address is turned away.
  ASSERT_TRUE(WaitFor([&] { return FServer.GetStatistics().Snapshot().ConnectionsOpen == 2; }));
  EXPECT_TRUE(ServerClosesWithoutAnswer(port, {}, 5s));
  EXPECT_EQ(Refusals(THTTPRefusal::ClientConnections), 1u);
  const auto before = std::chrono::steady_clock::now();
  FServer.SetActive(false);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  char byte = 0;
  // 0 means the server closed the connection in an orderly way; a reset would give -1.
  EXPECT_EQ(::recv(waiting, &byte, 1, 0), 0);
  ::close(waiting);
}

}  // namespace
