/*
 * Draws random session keys and converts them to and from the text of an id. RandomSessionKey
 * serves each thread from its own block, so it takes no lock. SessionId and SessionKeyOf share one
 * layout and must change together, or ids given out stop resolving.
 */
#include "platform/methods/Session.Id.h"

#include <algorithm>
#include <cstring>

#include "platform/methods/Random.Source.h"

std::size_t TSessionKeyHash::operator()(const TSessionKey& aKey) const noexcept {
  std::size_t hash = 0;
  // The last bytes, because the session table picks its shard by the first byte and a thread's
  // slot by the second.
  std::memcpy(&hash, aKey.data() + aKey.size() - sizeof hash, sizeof hash);
  return hash;
}

TSessionKey RandomSessionKey() {
  struct TRandomBlock {
    std::array<std::byte, 4096> Bytes;
    std::size_t Used = 4096;
  };
  thread_local TRandomBlock block;
  TSessionKey key;
  if (block.Used + key.size() > block.Bytes.size()) {
    FillRandomBytes(block.Bytes);
    // Reset only after the fill: when that raises, the block still counts as spent and the next
    // call reads again.
    block.Used = 0;
  }
  std::byte* const bytes = block.Bytes.data() + block.Used;
  std::memcpy(key.data(), bytes, key.size());
  // Spent bytes are wiped, so an id never stays behind in the block.
  std::fill_n(bytes, key.size(), std::byte{0});
  block.Used += key.size();
  return key;
}

std::string SessionId(const TSessionKey& aKey, std::string_view aRoute) {
  static constexpr char Digits[] = "0123456789abcdef";
  std::string id;
  id.reserve(aKey.size() * 2 + (aRoute.empty() ? 0 : 1 + aRoute.size()));
  for (const unsigned char byte : aKey) {
    id += Digits[byte >> 4];
    id += Digits[byte & 0xF];
  }
  if (!aRoute.empty()) (id += '.') += aRoute;
  return id;
}

namespace {

int HexDigitValue(char aDigit) {
  if (aDigit >= '0' && aDigit <= '9') return aDigit - '0';
  if (aDigit >= 'a' && aDigit <= 'f') return aDigit - 'a' + 10;
  return -1;
}

}  // namespace

std::optional<TSessionKey> SessionKeyOf(std::string_view aId, std::string_view aRoute) {
  TSessionKey key;
  const std::size_t digits = key.size() * 2;
  // The exact length comes first, which keeps the indexing below in range: route "a1" needs 32 + 1
  // + 2 = 35 characters.
  if (aId.size() != digits + (aRoute.empty() ? 0 : 1 + aRoute.size())) return std::nullopt;
  if (!aRoute.empty() && (aId[digits] != '.' || aId.substr(digits + 1) != aRoute)) return std::nullopt;
  for (std::size_t index = 0; index < key.size(); ++index) {
    const int high = HexDigitValue(aId[2 * index]);
    const int low = HexDigitValue(aId[2 * index + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    key[index] = static_cast<unsigned char>(high << 4 | low);
  }
  return key;
}
