/*
 * Receives service notifications in a test: it binds a Unix datagram socket to a path in its own
 * scratch directory and hands out one datagram per call.
 */
#include "tests/platform/service/support/Notify.Socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <stdexcept>

TNotifySocket::TNotifySocket()
    : FPath((FDirectory.Path() / "notify").string()), FDescriptor(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  FPath.copy(address.sun_path, sizeof address.sun_path - 1);
  if (bind(FDescriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // The destructor does not run when the constructor throws, so the descriptor is closed here.
    close(FDescriptor);
    throw std::runtime_error("Cannot bind the notify socket " + FPath);
  }
}

TNotifySocket::~TNotifySocket() { close(FDescriptor); }

std::string TNotifySocket::Next() const {
  pollfd ready{FDescriptor, POLLIN, 0};
  // Waits up to 20,000 ms; a timeout and a failed poll both give "".
  if (poll(&ready, 1, 20'000) != 1) return {};
  char buffer[4096];
  const ssize_t count = recv(FDescriptor, buffer, sizeof buffer, 0);
  return count > 0 ? std::string(buffer, static_cast<std::size_t>(count)) : std::string();
}
