/*
 * Fills a span from getrandom, going on after short reads and interrupted calls, and turns to the
 * device file when the kernel answers ENOSYS.
 */
#include "platform/methods/Random.Source.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "framework/Errors.h"

namespace {

[[noreturn]] void RaiseRandomFailure(const char* aSource, int aError) {
  throw EAppServerError(std::string("Cannot read random bytes from ") + aSource + ": " + std::strerror(aError));
}

void FillFromDevice(std::span<std::byte> aBytes) {
  const int file = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (file < 0) RaiseRandomFailure("/dev/urandom", errno);
  std::size_t done = 0;
  while (done < aBytes.size()) {
    const ssize_t count = ::read(file, aBytes.data() + done, aBytes.size() - done);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      // The error is saved before close, which may change errno. A read of 0 bytes sets no errno,
      // so EIO stands in for it.
      const int error = count < 0 ? errno : EIO;
      ::close(file);
      RaiseRandomFailure("/dev/urandom", error);
    }
    done += static_cast<std::size_t>(count);
  }
  ::close(file);
}

}  // namespace

void FillRandomBytes(std::span<std::byte> aBytes) {
  std::size_t done = 0;
  while (done < aBytes.size()) {
    const ssize_t count = ::getrandom(aBytes.data() + done, aBytes.size() - done, 0);
    if (count < 0 && errno == EINTR) continue;
    // Only the bytes still missing are read from the device; those already filled are kept.
    if (count < 0 && errno == ENOSYS) return FillFromDevice(aBytes.subspan(done));
    if (count < 0) RaiseRandomFailure("getrandom", errno);
    done += static_cast<std::size_t>(count);
  }
}
