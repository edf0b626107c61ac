// Session ids: 128 random bits, spelt as 32 lower-case hex digits, then "."
// and the route of the host that gave the id out, when it has one.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The random bits of a session id.
using TSessionKey = std::array<unsigned char, 16>;

// The key's bits are random: any eight of them hash it.
struct TSessionKeyHash {
  std::size_t operator()(const TSessionKey& aKey) const noexcept;
};

// 128 bits from the system's random source. They are read in blocks, so
// that a new key costs a system call only now and then.
TSessionKey RandomSessionKey();

// aKey as 32 lower-case hex digits, then aRoute after a "." when there is one.
std::string SessionId(const TSessionKey& aKey, std::string_view aRoute);

// The key of aId when it is an id as SessionId spells them for aRoute.
std::optional<TSessionKey> SessionKeyOf(std::string_view aId, std::string_view aRoute);
