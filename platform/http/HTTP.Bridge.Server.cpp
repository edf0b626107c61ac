#include "platform/http/HTTP.Bridge.Server.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/bind_handler.hpp>

#include "framework/Errors.h"
#include "framework/Platform.h"
#include "framework/Text.Quoted.h"
#include "platform/http/HTTP.Client.Address.h"
#include "platform/http/HTTP.Io.Thread.Pool.h"
#include "platform/http/HTTP.Connection.h"
#include "platform/http/HTTP.Memory.Release.h"
#include "platform/http/HTTP.Port.Ownership.h"
#include "platform/http/HTTP.Tls.Context.h"

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// The TLS credentials of an active server: the context that new handshakes
// take, swapped whole when the credentials are loaded again, so that a
// handshake under way keeps the one it began with.
class THTTPTlsCredentialStore {
 public:
  // Loads them; raises EAppServerError. aOfferHttp2: ALPN offers "h2".
  THTTPTlsCredentialStore(THTTPTlsCredentials aCredentials, bool aOfferHttp2)
      : FCredentials(std::move(aCredentials)),
        FOfferHttp2(aOfferHttp2),
        FContext(LoadHTTPTlsContext(FCredentials, FOfferHttp2)),
        FTried(FContext->GetLoadedStamp()) {}

  std::shared_ptr<const THTTPTlsContext> GetContext() const {
    std::lock_guard lock(FMutex);
    return FContext;
  }

  // Raises EAppServerError, and the context stays.
  void Reload() {
    std::lock_guard reloading(FReloading);
    Load();
  }

  // Loads them again when their files changed since they were loaded, or
  // since the last attempt failed, and tells aReport.
  void ReloadIfChanged(const THTTPTlsReloadReport& aReport) {
    std::lock_guard reloading(FReloading);
    const std::string stamp = GetContext()->StampFiles();
    if (stamp == FTried) return;
    FTried = stamp;
    try {
      Load();
      if (aReport) {
        aReport(true, "Loaded the TLS certificate chain " + Quoted(FCredentials.CertificateChain.string()) +
                          " and private key " + Quoted(FCredentials.PrivateKey.string()) + " again, as they changed");
      }
    } catch (const EAppServerError& error) {
      if (aReport) aReport(false, std::string(error.what()) + " (the TLS credentials loaded before stay in use)");
    }
  }

 private:
  // Called with FReloading held.
  void Load() {
    auto loaded = LoadHTTPTlsContext(FCredentials, FOfferHttp2);
    FTried = loaded->GetLoadedStamp();
    std::lock_guard lock(FMutex);
    FContext = std::move(loaded);
  }

  const THTTPTlsCredentials FCredentials;
  const bool FOfferHttp2;
  mutable std::mutex FMutex;
  std::shared_ptr<const THTTPTlsContext> FContext;  // guarded by FMutex
  std::mutex FReloading;
  std::string FTried;  // the files' stamp when last loaded or tried; guarded by FReloading
};

namespace {

// Accepts connections on one listening socket and hands each to a lane.
//
// Out of descriptors, accept fails with the connection still queued, and
// every client behind it would wait, unanswered, for descriptors to come
// back. The listener keeps one descriptor in reserve for that: it gives the
// reserve up, accepts the queued connection with it and closes it at once,
// so that the client learns straight away that it was not served, and takes
// the reserve back. Accept fails so even with nothing queued (the descriptor
// is taken first), so once nothing is, the listener waits for the next
// connection to arrive instead of trying again at once. When the reserve
// cannot be had (another thread took the freed descriptor) or memory is
// short, it waits a moment before trying again. So the loop never spins.
class THTTPListener : public std::enable_shared_from_this<THTTPListener> {
 public:
  // aTls: the credentials of a TLS listener; nullptr for plain HTTP.
  THTTPListener(tcp::acceptor&& aAcceptor, THTTPIoThreadPool& aPool, THTTPConnectionRegistry& aRegistry,
                THTTPMemoryRelease& aMemoryRelease, std::shared_ptr<THTTPTlsCredentialStore> aTls)
      : FAcceptor(std::move(aAcceptor)),
        FReserve(FAcceptor.get_executor()),
        FRetry(FAcceptor.get_executor()),
        FPool(aPool),
        FRegistry(aRegistry),
        FMemoryRelease(aMemoryRelease),
        FTls(std::move(aTls)) {
    beast::error_code ignored;
    // The accept that sheds a connection must never wait for one.
    FAcceptor.non_blocking(true, ignored);
    FReserve.open(tcp::v4(), ignored);
  }

  void Accept() {
    // The peer's address comes with the accept, at no cost of its own.
    FAcceptor.async_accept(net::make_strand(FPool.NextLane()), FPeer,
                           beast::bind_front_handler(&THTTPListener::OnAccept, shared_from_this()));
  }

  // Called on the listener's thread, or once that thread has ended.
  void Close() {
    beast::error_code ignored;
    FAcceptor.close(ignored);
    FRetry.cancel();
    FReserve.close(ignored);
    FMemoryRelease.Stop();
  }

 private:
  void OnAccept(const beast::error_code& aError, THTTPSocket aSocket) {
    if (aError == net::error::operation_aborted || !FAcceptor.is_open()) {
      return;
    }
    if (aError == net::error::no_descriptors || aError == boost::system::errc::too_many_files_open_in_system) {
      switch (ShedQueuedConnection()) {
        case TShed::Shed: Accept(); break;
        case TShed::NothingQueued: AcceptOnArrival(); break;
        case TShed::NoReserve: RetryLater(); break;
      }
      return;
    }
    if (aError == net::error::no_buffer_space || aError == net::error::no_memory) {
      RetryLater();
      return;
    }
    if (!aError) {
      beast::error_code error;
      aSocket.set_option(tcp::no_delay(true), error);
      // Writes are tried at once and must never block the lane.
      aSocket.non_blocking(true, error);
      if (!error) {
        // Built on its lane, the connection's memory comes from that
        // thread's allocator arena, where it is freed too: in the
        // listener's it would be strewn among what the lanes' sockets keep
        // for good, and stay there after a load.
        // A TLS connection shakes hands with the credentials of its accept.
        net::post(aSocket.get_executor(), [socket = std::move(aSocket), &registry = FRegistry, peer = FPeer.address(),
                                           tls = FTls ? FTls->GetContext() : nullptr]() mutable {
          if (tls) {
            tls->StartConnection(std::move(socket), registry, peer);
          } else {
            StartHTTPConnection(std::move(socket), registry, peer);
          }
        });
        FMemoryRelease.OnAccept();
      }
    }
    // Any other error concerns that one connection only.
    Accept();
  }

  enum class TShed { Shed, NothingQueued, NoReserve };

  // Accepts the connection at the head of the queue with the reserve
  // descriptor and closes it.
  TShed ShedQueuedConnection() {
    beast::error_code ignored;
    if (!FReserve.is_open()) {
      // Lost to another thread the last time; free again only if one closed.
      FReserve.open(tcp::v4(), ignored);
      if (!FReserve.is_open()) {
        return TShed::NoReserve;
      }
    }
    FReserve.close(ignored);
    tcp::socket excess(FAcceptor.get_executor());
    beast::error_code error;
    FAcceptor.accept(excess, error);
    excess.close(ignored);
    FReserve.open(tcp::v4(), ignored);
    return error == net::error::would_block ? TShed::NothingQueued : TShed::Shed;
  }

  // Accepting at once would fail again while out of descriptors, with
  // nothing to shed: a connection's arrival is worth the next try.
  void AcceptOnArrival() {
    FAcceptor.async_wait(tcp::acceptor::wait_read, [self = shared_from_this()](const beast::error_code& aWaitError) {
      if (!aWaitError) {
        self->Accept();
      }
    });
  }

  void RetryLater() {
    FRetry.expires_after(std::chrono::milliseconds(50));
    FRetry.async_wait([self = shared_from_this()](const beast::error_code& aWaitError) {
      if (!aWaitError) {
        self->Accept();
      }
    });
  }

  tcp::acceptor FAcceptor;
  tcp::endpoint FPeer;  // of the accept under way
  // Kept open to be given up for shedding a connection when out of descriptors.
  tcp::socket FReserve;
  net::steady_timer FRetry;
  THTTPIoThreadPool& FPool;
  THTTPConnectionRegistry& FRegistry;
  THTTPMemoryRelease& FMemoryRelease;
  const std::shared_ptr<THTTPTlsCredentialStore> FTls;
};

std::string DescribeBinding(const std::string& aAddress, std::uint16_t aPort) {
  return aAddress.empty() ? "port " + std::to_string(aPort) : "port " + std::to_string(aPort) + " at " + aAddress;
}

[[noreturn]] void RaiseListenError(const std::string& aAddress, std::uint16_t aPort, const beast::error_code& aError) {
  // The reason users meet most, in the same words on every platform: Wine
  // has none of its own for it.
  const std::string reason = aError == net::error::address_in_use ? "Address already in use" : aError.message();
  const std::string message = "Cannot listen on " + DescribeBinding(aAddress, aPort) + ": " + reason;
  if (aError == net::error::access_denied) throw EListenPermissionDenied(message);
  throw EAppServerError(message);
}

// Opens, binds and starts listening; on failure leaves aAcceptor closed.
beast::error_code Listen(tcp::acceptor& aAcceptor, const tcp::endpoint& aEndpoint) {
  beast::error_code error;
  aAcceptor.open(aEndpoint.protocol(), error);
  if (!error) {
    SetPortOwnership(aAcceptor, error);
  }
  if (!error && aEndpoint.protocol() == tcp::v6()) {
    aAcceptor.set_option(net::ip::v6_only(true), error);
  }
  if (!error) {
    aAcceptor.bind(aEndpoint, error);
    error = BindErrorOf(error);
  }
  if (!error) {
    aAcceptor.listen(net::socket_base::max_listen_connections, error);
  }
  if (error) {
    beast::error_code ignored;
    aAcceptor.close(ignored);
  }
  return error;
}

// Values that would stall every connection are raised to the least that works.
THTTPServerLimits Sanitized(THTTPServerLimits aLimits) {
  aLimits.PipelineLimit = std::max<std::size_t>(aLimits.PipelineLimit, 1);
  return aLimits;
}

bool IsIPv6Unavailable(const beast::error_code& aError) {
  return aError == net::error::address_family_not_supported || aError == boost::system::errc::address_not_available;
}

}  // namespace

class THTTPBridgeServerImpl {
 public:
  // aBindings: every address and port to listen on; aTls: the credentials
  // of those with TLS, which looks at their files once a second and tells
  // aTlsReport when it loads them again.
  THTTPBridgeServerImpl(IWebRequestHandler& aHandler, const std::vector<THTTPBinding>& aBindings,
                        const THTTPServerLimits& aLimits, std::shared_ptr<THTTPServerStatistics> aStatistics,
                        IHTTPExchangeObserver* aObserver, std::shared_ptr<const ICrossOriginPolicy> aCrossOrigin,
                        std::shared_ptr<THTTPTlsCredentialStore> aTls, THTTPTlsReloadReport aTlsReport);
  ~THTTPBridgeServerImpl();
  std::uint16_t GetListeningPort() const { return FListeningPort; }
  std::uint16_t GetListeningTlsPort() const { return FListeningTlsPort; }
  void BeginStop(std::chrono::milliseconds aGrace) noexcept;

 private:
  // How long the closes of a stop may take to run on the lanes. A lane
  // whose every thread is inside an abandoned call runs none; its
  // connections close when the last of those calls returns.
  static constexpr std::chrono::seconds CloseWait{1};
  // How often the TLS credentials' files are looked at.
  static constexpr std::chrono::seconds TlsFilesLook{1};

  struct TAcceptor {
    tcp::acceptor Acceptor;
    bool Tls;
  };

  void OpenAllAddresses(std::uint16_t aPort, bool aTls);
  void OpenAddress(const std::string& aAddress, std::uint16_t aPort, bool aTls);
  void WatchTlsFiles();
  void CloseListeners() noexcept;
  void StopListening() noexcept;
  void CloseConnections() noexcept;
  void Stop() noexcept;

  // Shared with the pool: connections whose call was abandoned use it when
  // the call returns.
  std::shared_ptr<THTTPConnectionRegistry> FRegistry;
  const std::shared_ptr<THTTPTlsCredentialStore> FTls;
  const THTTPTlsReloadReport FTlsReport;
  net::io_context FListenerContext{1};
  THTTPMemoryRelease FMemoryRelease{FListenerContext, FRegistry->GetStatistics()};
  net::steady_timer FTlsWatch{FListenerContext};
  std::vector<TAcceptor> FAcceptors;
  std::vector<std::shared_ptr<THTTPListener>> FListeners;
  std::unique_ptr<THTTPIoThreadPool> FPool;
  std::thread FListenerThread;
  std::uint16_t FListeningPort = 0;
  std::uint16_t FListeningTlsPort = 0;
  // Set when the stop begins.
  std::optional<std::chrono::steady_clock::time_point> FGraceEnd;
  bool FConnectionsClosed = false;
};

THTTPBridgeServerImpl::THTTPBridgeServerImpl(IWebRequestHandler& aHandler, const std::vector<THTTPBinding>& aBindings,
                                             const THTTPServerLimits& aLimits,
                                             std::shared_ptr<THTTPServerStatistics> aStatistics,
                                             IHTTPExchangeObserver* aObserver,
                                             std::shared_ptr<const ICrossOriginPolicy> aCrossOrigin,
                                             std::shared_ptr<THTTPTlsCredentialStore> aTls,
                                             THTTPTlsReloadReport aTlsReport)
    : FRegistry(std::make_shared<THTTPConnectionRegistry>(aHandler, Sanitized(aLimits), std::move(aStatistics),
                                                          aObserver, std::move(aCrossOrigin))),
      FTls(std::move(aTls)),
      FTlsReport(std::move(aTlsReport)) {
  // Every socket is bound before anything is served, so a failure leaves
  // nothing listening from this attempt.
  for (const auto& binding : aBindings) {
    if (binding.Address.empty()) {
      OpenAllAddresses(binding.Port, binding.Tls);
    } else {
      OpenAddress(binding.Address, binding.Port, binding.Tls);
    }
  }
  for (const auto& acceptor : FAcceptors) {
    auto& port = acceptor.Tls ? FListeningTlsPort : FListeningPort;
    if (port == 0) port = acceptor.Acceptor.local_endpoint().port();
  }
  ReturnLargeBlocksAtOnce();
  try {
    const std::size_t lanes = aLimits.IoThreads != 0 ? aLimits.IoThreads : UsableProcessorCount();
    FPool = std::make_unique<THTTPIoThreadPool>(lanes, aLimits.MaxWorkers, aLimits.HelperIdleRelease,
                                                THTTPIoThreadPool::DefaultStuckAfter, &FRegistry->GetStatistics());
    FPool->KeepAlive(FRegistry);
    for (auto& [acceptor, tls] : FAcceptors) {
      FListeners.push_back(std::make_shared<THTTPListener>(std::move(acceptor), *FPool, *FRegistry, FMemoryRelease,
                                                           tls ? FTls : nullptr));
      FListeners.back()->Accept();
    }
    FAcceptors.clear();
    if (FListeningTlsPort != 0) WatchTlsFiles();
    FListenerThread = std::thread([this] { FListenerContext.run(); });
  } catch (const std::system_error& error) {
    Stop();
    throw EAppServerError("Cannot start the HTTP server on " +
                          DescribeBinding({}, FListeningPort != 0 ? FListeningPort : FListeningTlsPort) + ": " +
                          error.what());
  }
}

THTTPBridgeServerImpl::~THTTPBridgeServerImpl() { Stop(); }

void THTTPBridgeServerImpl::OpenAllAddresses(std::uint16_t aPort, bool aTls) {
  // IPv4 first: with port 0 it picks the port that IPv6 then shares. An
  // ephemeral port that happens to be taken on IPv6 only is tried again.
  for (int attempt = 0;; ++attempt) {
    tcp::acceptor v4(FListenerContext);
    if (auto error = Listen(v4, {tcp::v4(), aPort})) {
      RaiseListenError({}, aPort, error);
    }
    const std::uint16_t port = v4.local_endpoint().port();
    tcp::acceptor v6(FListenerContext);
    const auto error = Listen(v6, {tcp::v6(), port});
    if (error && aPort == 0 && error == net::error::address_in_use && attempt < 8) {
      continue;
    }
    if (error && !IsIPv6Unavailable(error)) {
      RaiseListenError({}, aPort, error);
    }
    FAcceptors.push_back({std::move(v4), aTls});
    if (!error) {
      FAcceptors.push_back({std::move(v6), aTls});
    }
    return;
  }
}

void THTTPBridgeServerImpl::OpenAddress(const std::string& aAddress, std::uint16_t aPort, bool aTls) {
  const auto address = ParseIPAddress(aAddress);
  if (!address) {
    RaiseListenError(aAddress, aPort, net::error::invalid_argument);
  }
  tcp::acceptor acceptor(FListenerContext);
  // An IPv4-mapped address is listened on as the IPv4 address it maps: an
  // IPv6-only socket cannot take IPv4 connections.
  if (auto listenError = Listen(acceptor, {NormalizeClientAddress(*address), aPort})) {
    RaiseListenError(aAddress, aPort, listenError);
  }
  FAcceptors.push_back({std::move(acceptor), aTls});
}

// On the listener's thread: loading them holds up no request.
void THTTPBridgeServerImpl::WatchTlsFiles() {
  FTlsWatch.expires_after(TlsFilesLook);
  FTlsWatch.async_wait([this](const beast::error_code& aError) {
    if (aError) return;
    FTls->ReloadIfChanged(FTlsReport);
    WatchTlsFiles();
  });
}

void THTTPBridgeServerImpl::CloseListeners() noexcept {
  FTlsWatch.cancel();
  for (auto& listener : FListeners) {
    listener->Close();
  }
}

void THTTPBridgeServerImpl::StopListening() noexcept {
  // Closing the listeners on their own thread lets the aborted accepts
  // complete there, and the thread ends once they have.
  if (FListenerThread.joinable()) {
    net::post(FListenerContext, [this] { CloseListeners(); });
    FListenerThread.join();
  } else {
    CloseListeners();
    FListenerContext.restart();
    FListenerContext.run();
  }
  FListeners.clear();
  FAcceptors.clear();
}

void THTTPBridgeServerImpl::BeginStop(std::chrono::milliseconds aGrace) noexcept {
  if (FGraceEnd) {
    return;
  }
  FGraceEnd = std::chrono::steady_clock::now() + aGrace;
  // Requests from now on get 503, before the port closes: none that a client
  // completes once the port refuses connections is served any more.
  FRegistry->SetStopping();
  StopListening();
  if (!FPool) {
    return;
  }
  // Idle connections close now; the calls in flight get the grace.
  for (auto& connection : FRegistry->Snapshot()) {
    connection->NotifyStopping();
  }
  if (!FPool->WaitUntilNoCalls(*FGraceEnd)) {
    CloseConnections();
  }
}

// Closes every connection and abandons the calls still running; once per stop.
void THTTPBridgeServerImpl::CloseConnections() noexcept {
  if (std::exchange(FConnectionsClosed, true)) {
    return;
  }
  std::size_t abandoned = 0;
  for (auto& connection : FRegistry->Snapshot()) {
    abandoned += connection->ForceClose() ? 1 : 0;
  }
  FRegistry->WaitUntilAtMost(abandoned, std::chrono::steady_clock::now() + CloseWait);
}

void THTTPBridgeServerImpl::Stop() noexcept {
  BeginStop(FRegistry->GetLimits().ShutdownGrace);
  if (!FPool) {
    return;
  }
  // Answers still being written get what is left of the grace.
  if (!FRegistry->WaitUntilAtMost(0, *FGraceEnd)) {
    CloseConnections();
  }
  FPool.reset();
}

THTTPBridgeServer::THTTPBridgeServer(IWebRequestHandler& aHandler, std::shared_ptr<THTTPServerStatistics> aStatistics,
                                     IHTTPExchangeObserver* aObserver,
                                     std::shared_ptr<const ICrossOriginPolicy> aCrossOrigin)
    : FHandler(aHandler),
      FStatistics(aStatistics ? std::move(aStatistics) : std::make_shared<THTTPServerStatistics>()),
      FObserver(aObserver),
      FCrossOrigin(std::move(aCrossOrigin)) {}

THTTPBridgeServer::~THTTPBridgeServer() { SetActive(false); }

std::vector<THTTPBinding>& THTTPBridgeServer::GetBindings() { return FBindings; }

void THTTPBridgeServer::SetDefaultPort(std::uint16_t aPort) { FDefaultPort = aPort; }

std::uint16_t THTTPBridgeServer::GetDefaultPort() const { return FDefaultPort; }

void THTTPBridgeServer::SetDefaultAddresses(std::vector<std::string> aAddresses) {
  FDefaultAddresses = std::move(aAddresses);
}

const std::vector<std::string>& THTTPBridgeServer::GetDefaultAddresses() const { return FDefaultAddresses; }

THTTPServerLimits& THTTPBridgeServer::GetLimits() { return FLimits; }

void THTTPBridgeServer::SetTlsCredentials(std::optional<THTTPTlsCredentials> aCredentials) {
  if (aCredentials && HTTPTlsUnavailable != nullptr) throw EAppServerError(HTTPTlsUnavailable);
  FTlsCredentials = std::move(aCredentials);
}

void THTTPBridgeServer::SetDefaultTlsPort(std::optional<std::uint16_t> aPort) { FDefaultTlsPort = aPort; }

void THTTPBridgeServer::SetDefaultPlain(bool aPlain) { FDefaultPlain = aPlain; }

void THTTPBridgeServer::SetTlsReloadReport(THTTPTlsReloadReport aReport) { FTlsReloadReport = std::move(aReport); }

void THTTPBridgeServer::ReloadTlsCredentials() {
  std::shared_ptr<THTTPTlsCredentialStore> tls;
  {
    std::lock_guard lock(FTlsMutex);
    tls = FTls;
  }
  if (tls) tls->Reload();
}

void THTTPBridgeServer::SetActive(bool aActive) {
  if (aActive == GetActive()) {
    return;
  }
  if (!aActive) {
    BeginStop();
    FImpl.reset();
    std::lock_guard lock(FTlsMutex);
    FTls.reset();
    return;
  }
  std::vector<THTTPBinding> bindings = FBindings;
  if (bindings.empty()) {
    const auto addDefaults = [&](std::uint16_t aPort, bool aTls) {
      for (const auto& address : FDefaultAddresses) bindings.push_back({address, aPort, aTls});
      if (FDefaultAddresses.empty()) bindings.push_back({{}, aPort, aTls});
    };
    if (FDefaultPlain) addDefaults(FDefaultPort, false);
    if (FDefaultTlsPort) addDefaults(*FDefaultTlsPort, true);
  }
  if (bindings.empty()) {
    throw EAppServerError("The HTTP server has nothing to listen on: neither plain HTTP nor TLS is on");
  }
  std::shared_ptr<THTTPTlsCredentialStore> tls;
  const auto tlsBinding = std::find_if(bindings.begin(), bindings.end(), [](const THTTPBinding& aBinding) { return aBinding.Tls; });
  if (tlsBinding != bindings.end()) {
    if (!FTlsCredentials) {
      throw EAppServerError("Cannot listen with TLS on " + DescribeBinding(tlsBinding->Address, tlsBinding->Port) +
                            ": no certificate chain and private key are set");
    }
    tls = std::make_shared<THTTPTlsCredentialStore>(*FTlsCredentials, FLimits.Http2 && HTTP2Available);
  }
  FImpl = std::make_unique<THTTPBridgeServerImpl>(FHandler, bindings, FLimits, FStatistics, FObserver, FCrossOrigin,
                                                  tls, FTlsReloadReport);
  std::lock_guard lock(FTlsMutex);
  FTls = std::move(tls);
}

void THTTPBridgeServer::BeginStop() {
  if (FImpl) {
    FImpl->BeginStop(FLimits.ShutdownGrace);
  }
}

bool THTTPBridgeServer::GetActive() const { return FImpl != nullptr; }

std::uint16_t THTTPBridgeServer::GetListeningPort() const { return FImpl ? FImpl->GetListeningPort() : 0; }

std::uint16_t THTTPBridgeServer::GetListeningTlsPort() const { return FImpl ? FImpl->GetListeningTlsPort() : 0; }
