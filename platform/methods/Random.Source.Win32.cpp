/*
 * Fills a span from the system's preferred generator, in as many calls as its size needs, and
 * raises at the first failing status.
 */
#include "platform/methods/Random.Source.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <limits>
#include <string>

#include "framework/Errors.h"

void FillRandomBytes(std::span<std::byte> aBytes) {
  while (!aBytes.empty()) {
    // The length parameter is a 32-bit ULONG, so a span over 4294967295 bytes takes several
    // rounds.
    const std::size_t count = std::min<std::size_t>(aBytes.size(), std::numeric_limits<ULONG>::max());
    const NTSTATUS status = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(aBytes.data()),
                                            static_cast<ULONG>(count), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) {
      throw EAppServerError("Cannot read random bytes from BCryptGenRandom: NTSTATUS " +
                            std::to_string(static_cast<unsigned long>(status)));
    }
    aBytes = aBytes.subspan(count);
  }
}
