#include "web/AppServer.Settings.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>

#include "framework/Platform.h"
#include "framework/Text.Quoted.h"
#include "platform/http/HTTP.Client.Address.h"
#include "platform/http/HTTP.Tls.Context.h"
#include "platform/methods/Session.Manager.h"

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

using std::chrono::milliseconds;

// A Name is a string of Minimum to Maximum letters, digits, "-" and "_"; a
// Path names a file.
enum class TValueType { Integer, Boolean, Addresses, Name, Path };

// One key of the file: where it lies, what it takes, and where it goes. A
// value reaches Store only once it has the type and lies in the range.
struct TKey {
  std::string_view Group;  // "" at the top level
  std::string_view Name;
  TValueType Type;
  // Both bounds are inclusive. They limit the value of an Integer and the length of a Name; Misfit
  // does not look at them for Boolean and Addresses, whose rows hold 0.
  std::uint64_t Minimum;
  std::uint64_t Maximum;
  void (*Store)(THostSettings& aSettings, const json::value& aValue);
};

constexpr std::uint64_t Hour = 60 * 60 * 1000;
constexpr std::uint64_t GiB = 1024 * 1024 * 1024;
// As much as the address space lets a budget be: 64 GiB, 3 GiB in a 32-bit process.
constexpr std::uint64_t MaxBudget = sizeof(std::size_t) >= 8 ? 64 * GiB : 3 * GiB;

template <class TField>
struct TIsOptional : std::false_type {};
template <class TField>
struct TIsOptional<std::optional<TField>> : std::true_type {};

// A checked value into a field of its kind.
template <class TField>
void Assign(TField& aField, const json::value& aValue) {
  if constexpr (TIsOptional<TField>::value) {
    typename TField::value_type given{};
    Assign(given, aValue);
    aField = given;
  } else if constexpr (std::is_same_v<TField, bool>) {
    aField = aValue.as_bool();
  } else if constexpr (std::is_same_v<TField, milliseconds>) {
    aField = milliseconds(static_cast<milliseconds::rep>(aValue.to_number<std::uint64_t>()));
  } else if constexpr (std::is_same_v<TField, std::string>) {
    aField = aValue.as_string();
  } else if constexpr (std::is_same_v<TField, fs::path>) {
    aField = fs::path(std::string(aValue.as_string()));
  } else if constexpr (std::is_same_v<TField, std::vector<std::string>>) {
    aField.clear();
    for (const auto& address : aValue.as_array()) aField.emplace_back(address.as_string());
  } else {
    aField = static_cast<TField>(aValue.to_number<std::uint64_t>());
  }
}

// Stores into the field that the member pointers lead to from the settings.
template <auto... TPath>
void Store(THostSettings& aSettings, const json::value& aValue) {
  // The fold applies the member pointers from left to right: Store<Limits, &TLimits::IoThreads>
  // writes to (aSettings.*Limits).*(&TLimits::IoThreads). As the path is a template argument, each
  // path has its own function, which a plain pointer in TKey can hold.
  Assign((aSettings.*....*TPath), aValue);
}

constexpr auto Limits = &THostSettings::Limits;
constexpr auto Sessions = &THostSettings::Sessions;
constexpr auto Endpoints = &THostSettings::Endpoints;
constexpr auto Drain = &THostSettings::Drain;
constexpr auto Tls = &THostSettings::Tls;
using TLimits = THTTPServerLimits;

// Each default is the one of the structure it sets; docs/configuration.md
// lists them.
constexpr TKey Keys[] = {
    {"", "port", TValueType::Integer, 1, 65535, Store<&THostSettings::Port>},
    {"", "bind", TValueType::Addresses, 0, 0, Store<&THostSettings::Addresses>},
    {"", "threads", TValueType::Integer, 1, 1024, Store<Limits, &TLimits::IoThreads>},
    {"", "route", TValueType::Name, 1, 64, Store<Sessions, &TSessionSettings::Route>},
    {"limits", "headerBytes", TValueType::Integer, 1024, 1024 * 1024, Store<Limits, &TLimits::HeaderLimit>},
    {"limits", "bodyBytes", TValueType::Integer, 0, GiB, Store<Limits, &TLimits::BodyLimit>},
    {"limits", "chunkLineBytes", TValueType::Integer, 64, 1024 * 1024, Store<Limits, &TLimits::ChunkLineLimit>},
    {"limits", "headerDeadlineMs", TValueType::Integer, 100, Hour, Store<Limits, &TLimits::HeaderDeadline>},
    {"limits", "bodyDeadlineMs", TValueType::Integer, 100, Hour, Store<Limits, &TLimits::BodyDeadline>},
    {"limits", "responseDeadlineMs", TValueType::Integer, 100, Hour, Store<Limits, &TLimits::ResponseDeadline>},
    {"limits", "tlsHandshakeDeadlineMs", TValueType::Integer, 100, Hour, Store<Limits, &TLimits::TlsHandshakeDeadline>},
    {"limits", "keepAliveIdleMs", TValueType::Integer, 100, Hour, Store<Limits, &TLimits::KeepAliveIdle>},
    {"limits", "lingerMs", TValueType::Integer, 0, 60 * 1000, Store<Limits, &TLimits::Linger>},
    {"limits", "shutdownGraceMs", TValueType::Integer, 0, Hour, Store<Limits, &TLimits::ShutdownGrace>},
    {"limits", "pipelineRequests", TValueType::Integer, 1, 1024, Store<Limits, &TLimits::PipelineLimit>},
    {"limits", "pipelineBytes", TValueType::Integer, 64 * 1024, GiB, Store<Limits, &TLimits::PipelineByteLimit>},
    {"limits", "maxWorkers", TValueType::Integer, 1, 65536, Store<Limits, &TLimits::MaxWorkers>},
    {"limits", "maxWorkersPerClient", TValueType::Integer, 0, 65536, Store<Limits, &TLimits::MaxWorkersPerClient>},
    {"limits", "maxConnectionsPerClient", TValueType::Integer, 1, 10000000,
     Store<Limits, &TLimits::MaxConnectionsPerClient>},
    {"limits", "memoryBudgetBytes", TValueType::Integer, 16 * 1024 * 1024, MaxBudget, Store<Limits, &TLimits::MemoryBudget>},
    {"limits", "helperIdleReleaseMs", TValueType::Integer, 1000, Hour, Store<Limits, &TLimits::HelperIdleRelease>},
    {"limits", "trustedProxies", TValueType::Addresses, 0, 0, Store<Limits, &TLimits::TrustedProxies>},
    {"limits", "compression", TValueType::Boolean, 0, 0, Store<Limits, &TLimits::Compression>},
    {"limits", "http2", TValueType::Boolean, 0, 0, Store<Limits, &TLimits::Http2>},
    {"sessions", "idleTimeoutMs", TValueType::Integer, 1000, 7 * 24 * Hour,
     Store<Sessions, &TSessionSettings::IdleTimeout>},
    {"sessions", "maxSessions", TValueType::Integer, 16, 10000000, Store<Sessions, &TSessionSettings::MaxSessions>},
    {"sessions", "maxSessionsPerClient", TValueType::Integer, 1, 10000000,
     Store<Sessions, &TSessionSettings::MaxSessionsPerClient>},
    {"sessions", "maxPreparedCommands", TValueType::Integer, 0, 100000000,
     Store<Sessions, &TSessionSettings::MaxPreparedCommands>},
    {"sessions", "maxPreparedCommandsPerClient", TValueType::Integer, 0, 100000000,
     Store<Sessions, &TSessionSettings::MaxPreparedCommandsPerClient>},
    {"drain", "onStop", TValueType::Boolean, 0, 0, Store<Drain, &TDrainSettings::OnStop>},
    {"drain", "idleMs", TValueType::Integer, 100, Hour, Store<Drain, &TDrainSettings::Idle>},
    {"drain", "longestMs", TValueType::Integer, 100, 24 * Hour, Store<Drain, &TDrainSettings::Longest>},
    {"endpoints", "health", TValueType::Boolean, 0, 0, Store<Endpoints, &THostEndpointOptions::Health>},
    {"endpoints", "description", TValueType::Boolean, 0, 0, Store<Endpoints, &THostEndpointOptions::Description>},
    {"endpoints", "metrics", TValueType::Boolean, 0, 0, Store<Endpoints, &THostEndpointOptions::Metrics>},
    {"endpoints", "accessLog", TValueType::Boolean, 0, 0, Store<Endpoints, &THostEndpointOptions::AccessLog>},
    {"endpoints", "accessLogBufferBytes", TValueType::Integer, 4096, GiB,
     Store<Endpoints, &THostEndpointOptions::AccessLogBufferBytes>},
    {"tls", "port", TValueType::Integer, 1, 65535, Store<Tls, &THostTlsSettings::Port>},
    {"tls", "certificate", TValueType::Path, 0, 0, Store<Tls, &THostTlsSettings::Certificate>},
    {"tls", "key", TValueType::Path, 0, 0, Store<Tls, &THostTlsSettings::Key>},
    {"tls", "only", TValueType::Boolean, 0, 0, Store<Tls, &THostTlsSettings::Only>},
};
// Gives "limits.bodyBytes" for a key in a group and plain "port" for one at the top level.
std::string KeyPath(const TKey& aKey) {
  return aKey.Group.empty() ? std::string(aKey.Name) : std::string(aKey.Group) + "." + std::string(aKey.Name);
}

// The literal of each number in a file's text, as it was written there.
using TNumberLiterals = std::unordered_map<const json::value*, std::string>;

// aValue in JSON, each number as aLiterals holds it (else as Boost.JSON
// writes it).
void AppendJson(std::string& aText, const json::value& aValue, const TNumberLiterals& aLiterals) {
  if (const auto literal = aLiterals.find(&aValue); literal != aLiterals.end()) {
    aText += literal->second;
  } else if (const json::array* array = aValue.if_array()) {
    aText += '[';
    for (const auto& element : *array) {
      if (&element != array->begin()) aText += ',';
      AppendJson(aText, element, aLiterals);
    }
    aText += ']';
  } else if (const json::object* object = aValue.if_object()) {
    aText += '{';
    for (const auto& member : *object) {
      if (&member != object->begin()) aText += ',';
      aText += json::serialize(json::string(member.key())) + ':';
      AppendJson(aText, member.value(), aLiterals);
    }
    aText += '}';
  } else {
    aText += json::serialize(aValue);
  }
}

// A value as the message shows it, its numbers as the user wrote them, cut
// short when long.
std::string Shown(const json::value& aValue, const TNumberLiterals& aLiterals = {}) {
  std::string text;
  AppendJson(text, aValue, aLiterals);
  if (text.size() > 40) text = text.substr(0, 37) + "...";
  return text;
}

// In the grammar the server reads its bindings and proxies with.
bool IsIpAddress(const json::value& aValue) {
  // The kind is tested first because as_string throws for a value that is no string.
  return aValue.is_string() && ParseIPAddress(std::string_view(aValue.as_string())).has_value();
}

bool IsNameCharacter(char aCharacter) {
  return (aCharacter >= 'a' && aCharacter <= 'z') || (aCharacter >= 'A' && aCharacter <= 'Z') ||
         (aCharacter >= '0' && aCharacter <= '9') || aCharacter == '-' || aCharacter == '_';
}

// What aValue lacks to fit aKey, none when it fits.
std::optional<std::string> Misfit(const TKey& aKey, const json::value& aValue) {
  switch (aKey.Type) {
    case TValueType::Integer: {
      const bool integer = aValue.is_uint64() || (aValue.is_int64() && aValue.as_int64() >= 0);
      if (integer && aValue.to_number<std::uint64_t>() >= aKey.Minimum &&
          aValue.to_number<std::uint64_t>() <= aKey.Maximum) {
        return std::nullopt;
      }
      return "an integer from " + std::to_string(aKey.Minimum) + " to " + std::to_string(aKey.Maximum);
    }
    case TValueType::Boolean:
      if (aValue.is_bool()) return std::nullopt;
      return std::string("true or false");
    case TValueType::Addresses:
      if (aValue.is_array() && std::all_of(aValue.as_array().begin(), aValue.as_array().end(), IsIpAddress)) {
        return std::nullopt;
      }
      return std::string("a list of IP addresses, such as [\"127.0.0.1\", \"::1\"]");
    case TValueType::Name:
      if (aValue.is_string() && aValue.as_string().size() >= aKey.Minimum &&
          aValue.as_string().size() <= aKey.Maximum &&
          std::all_of(aValue.as_string().begin(), aValue.as_string().end(), IsNameCharacter)) {
        return std::nullopt;
      }
      return std::to_string(aKey.Minimum) + " to " + std::to_string(aKey.Maximum) +
             " letters, digits, \"-\" or \"_\"";
    case TValueType::Path:
      if (aValue.is_string() && !aValue.as_string().empty() &&
          std::string_view(aValue.as_string()).find('\0') == std::string_view::npos) {
        return std::nullopt;
      }
      return std::string("the path of a file");
  }
  return std::nullopt;
}

// The pair must be in Keys, for the result of the search is dereferenced unchecked. ApplySwitch
// asks only for "port", "bind", "threads" and "route"; a new switch that goes through it needs a
// top-level row first.
const TKey& KeyNamed(std::string_view aGroup, std::string_view aName) {
  return *std::find_if(std::begin(Keys), std::end(Keys),
                       [&](const TKey& aKey) { return aKey.Group == aGroup && aKey.Name == aName; });
}

bool IsGroup(std::string_view aName) {
  // Top-level rows have "" as their group, so without the first test a member named "" in the file
  // would pass for a group.
  return !aName.empty() && std::any_of(std::begin(Keys), std::end(Keys),
                                       [&](const TKey& aKey) { return aKey.Group == aName; });
}

// The keys aGroup may hold, for the message about one it may not; the
// groups too at the top level.
std::string KeysOf(std::string_view aGroup) {
  std::vector<std::string> names;
  for (const auto& key : Keys) {
    if (key.Group == aGroup) names.push_back(KeyPath(key));
    // A group is added at its first row only, so the top level reads "port, bind, threads, route,
    // limits, sessions, endpoints", in table order.
    if (aGroup.empty() && !key.Group.empty() &&
        std::find(names.begin(), names.end(), key.Group) == names.end()) {
      names.emplace_back(key.Group);
    }
  }
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// Walks a file's text once more, text that Boost.JSON has read as valid
// JSON, for what the parsed value no longer shows: the first key that an
// object gives twice (the value keeps the last), and each number's literal,
// in the order of the text.
class TTextScan {
 public:
  explicit TTextScan(std::string_view aText) {
    for (std::size_t at = 0; at < aText.size(); ++at) {
      const char character = aText[at];
      if (character == '{' || character == '[') {
        FOpen.push_back({{}, {}, character == '['});
        FKeyNext = character == '{';
      } else if (character == '}' || character == ']') {
        FOpen.pop_back();
      } else if (character == ',') {
        FKeyNext = !FOpen.empty() && !FOpen.back().Array;
      } else if (character == '"') {
        const std::size_t end = StringEnd(aText, at);
        if (FKeyNext) KeyRead(aText.substr(at, end - at));
        FKeyNext = false;
        at = end - 1;
      } else if (character == '-' || (character >= '0' && character <= '9')) {
        const std::size_t end = aText.find_first_not_of("+-.0123456789eE", at);
        Numbers.emplace_back(aText.substr(at, end - at));
        at = std::min(end, aText.size()) - 1;
      }
    }
  }

  std::optional<std::string> RepeatedKey;  // as a path: "limits.headerBytes"
  std::vector<std::string> Numbers;

 private:
  // An object or an array being read; an array's Key stays empty.
  struct TOpen {
    std::set<std::string> Keys;
    std::string Key;  // the last one read
    bool Array = false;
  };

  // Just past the string that starts at aStart.
  static std::size_t StringEnd(std::string_view aText, std::size_t aStart) {
    std::size_t at = aStart + 1;
    while (at < aText.size() && aText[at] != '"') at += aText[at] == '\\' ? 2 : 1;
    return std::min(at + 1, aText.size());
  }

  // aLiteral, quotes and escapes as written, is the next key of the
  // innermost object.
  void KeyRead(std::string_view aLiteral) {
    json::error_code error;
    const json::value decoded = json::parse(aLiteral, error);
    std::string key = decoded.is_string() ? std::string(decoded.get_string()) : std::string(aLiteral);
    TOpen& object = FOpen.back();
    if (!object.Keys.insert(key).second && !RepeatedKey) {
      std::string path;
      for (std::size_t index = 0; index + 1 < FOpen.size(); ++index) {
        if (!FOpen[index].Array) path += FOpen[index].Key + ".";
      }
      RepeatedKey = path + key;
    }
    object.Key = std::move(key);
  }

  std::vector<TOpen> FOpen;
  bool FKeyNext = false;  // whether the next string is a key
};

// Gives each number of aValue, in the order of the text, the next of aNumbers.
void NoteLiterals(const json::value& aValue, const std::vector<std::string>& aNumbers, std::size_t& aNext,
                  TNumberLiterals& aLiterals) {
  if (aValue.is_number()) {
    if (aNext < aNumbers.size()) aLiterals.emplace(&aValue, aNumbers[aNext++]);
  } else if (const json::array* array = aValue.if_array()) {
    for (const auto& element : *array) NoteLiterals(element, aNumbers, aNext, aLiterals);
  } else if (const json::object* object = aValue.if_object()) {
    for (const auto& member : *object) NoteLiterals(member.value(), aNumbers, aNext, aLiterals);
  }
}

// Editors on Windows start a UTF-8 file with a byte-order mark, which JSON
// does not allow; it says nothing, so it is skipped.
std::string_view WithoutByteOrderMark(std::string_view aText) {
  constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";
  return aText.substr(aText.starts_with(ByteOrderMark) ? ByteOrderMark.size() : 0);
}

class TConfigurationReader {
 public:
  TConfigurationReader(const fs::path& aFile, THostSettings& aSettings) : FFile(aFile), FSettings(aSettings) {}

  void Read(std::string_view aText) {
    aText = WithoutByteOrderMark(aText);
    const json::value root = Parse(aText);
    Scan(aText, root);
    if (!root.is_object()) Refuse("it holds " + Shown(root, FLiterals) + ", not a JSON object");
    ReadObject("", root.as_object());
  }

 private:
  json::value Parse(std::string_view aText) const {
    json::stream_parser parser;
    std::error_code error;
    // A stream parser tells how many characters it took before it stopped, which the message needs
    // to name the place.
    const std::size_t read = parser.write_some(aText.data(), aText.size(), error);
    if (!error) parser.finish(error);
    if (error) {
      const std::string_view before = aText.substr(0, read);
      const std::size_t line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
      const std::size_t lineStart = before.rfind('\n');
      const std::size_t column = read - (lineStart == std::string_view::npos ? 0 : lineStart + 1) + 1;
      Refuse("it is no valid JSON at line " + std::to_string(line) + ", column " + std::to_string(column) + ": " +
             error.message());
    }
    return parser.release();
  }

  // Refuses a key given twice in one object, and notes how the numbers of
  // aRoot, parsed from aText, were written.
  void Scan(std::string_view aText, const json::value& aRoot) {
    const TTextScan scan(aText);
    if (scan.RepeatedKey) Refuse("it gives the key " + Quoted(*scan.RepeatedKey) + " twice; give each key once");
    std::size_t next = 0;
    NoteLiterals(aRoot, scan.Numbers, next, FLiterals);
  }

  void ReadObject(std::string_view aGroup, const json::object& aObject) {
    for (const auto& member : aObject) {
      const std::string_view name = member.key();
      const std::string path = aGroup.empty() ? std::string(name) : std::string(aGroup) + "." + std::string(name);
      if (aGroup.empty() && IsGroup(name)) {
        if (!member.value().is_object()) {
          Refuse(Quoted(path) + " must be a JSON object, not " + Shown(member.value(), FLiterals));
        }
        ReadObject(name, member.value().as_object());
        if (name == "tls" && !TlsUnavailable.empty()) Refuse("\"tls\" is refused: " + std::string(TlsUnavailable));
        continue;
      }
      const auto key = std::find_if(std::begin(Keys), std::end(Keys),
                                    [&](const TKey& aKey) { return aKey.Group == aGroup && aKey.Name == name; });
      if (key == std::end(Keys)) {
        Refuse("unknown key " + Quoted(path) + "; " + (aGroup.empty() ? "the file" : Quoted(aGroup)) +
               " may hold " + KeysOf(aGroup));
      }
      if (const std::optional<std::string> misfit = Misfit(*key, member.value())) {
        Refuse(Quoted(path) + " must be " + *misfit + ", not " + Shown(member.value(), FLiterals));
      }
      key->Store(FSettings, member.value());
    }
  }

  [[noreturn]] void Refuse(const std::string& aReason) const {
    throw EAppServerError("Refusing configuration file " + Quoted(FFile.string()) + ": " + aReason);
  }

  const fs::path& FFile;
  THostSettings& FSettings;
  TNumberLiterals FLiterals;
};

// A switch value as the file would give it: a number when it is all digits.
json::value SwitchValueAsJson(const std::string& aValue) {
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(aValue.data(), aValue.data() + aValue.size(), number);
  // The whole text has to be digits: "8080" becomes a number, while "80x", "-1" and a number
  // beyond 64 bits stay strings, which Misfit then refuses for an integer key.
  if (!aValue.empty() && error == std::errc() && end == aValue.data() + aValue.size()) return number;
  return json::string(aValue);
}

// Raises EUsageError when aValue, the value aGiven of the switch aSwitch as
// the file would give it, does not fit aKey; the value is shown escaped.
void RefuseMisfit(std::string_view aSwitch, const TKey& aKey, const json::value& aValue, const std::string& aGiven) {
  if (const std::optional<std::string> misfit = Misfit(aKey, aValue)) {
    const std::string given = aKey.Type == TValueType::Addresses ? Shown(aValue) : Shown(json::string(aGiven));
    throw EUsageError("The switch \"/" + std::string(aSwitch) + "\" takes " + *misfit + ", not " + given);
  }
}

// The key a switch sets: "port" the top level's, "tls-port" the one of "tls".
const TKey& KeyOfSwitch(std::string_view aName) {
  const std::size_t dash = aName.find('-');
  if (dash == std::string_view::npos) return KeyNamed("", aName);
  return KeyNamed(aName.substr(0, dash), aName.substr(dash + 1));
}

// The switch aName's values over aSettings, checked as the file's key.
void ApplySwitch(const TCommandLine& aCommandLine, std::string_view aName, THostSettings& aSettings) {
  const std::vector<std::string> values = aCommandLine.SettingValues(aName);
  if (values.empty()) return;
  const TKey& key = KeyOfSwitch(aName);
  if (!TlsUnavailable.empty() && key.Group == "tls") {
    throw EUsageError("The switch \"/" + std::string(aName) + "\" is refused: " + std::string(TlsUnavailable));
  }
  json::value value;
  if (key.Type == TValueType::Addresses) {
    json::array addresses;
    for (const auto& address : values) addresses.emplace_back(json::string(address));
    value = std::move(addresses);
  } else if (key.Type == TValueType::Name) {
    value = json::string(values.back());
  } else {
    value = SwitchValueAsJson(values.back());
  }
  RefuseMisfit(aName, key, value, values.back());
  key.Store(aSettings, value);
}

// Gives the TLS files that are named by a relative path the one they have
// from aBase.
void ResolveTlsFiles(THostTlsSettings& aTls, const fs::path& aBase) {
  for (fs::path* file : {&aTls.Certificate, &aTls.Key}) {
    if (!file->empty() && file->is_relative()) *file = (aBase / *file).lexically_normal();
  }
}

// A TLS key as the refusals name it: the file's and the switch's.
std::string TlsKeyName(std::string_view aName) {
  return "\"tls." + std::string(aName) + "\" (/tls-" + std::string(aName) + ")";
}

// Why aSettings' TLS settings do not go together, none when they do.
std::optional<std::string> TlsMisfit(const THostSettings& aSettings) {
  const THostTlsSettings& tls = aSettings.Tls;
  if (tls.Certificate.empty() != tls.Key.empty()) {
    return TlsKeyName(tls.Key.empty() ? "certificate" : "key") + " is given without " +
           TlsKeyName(tls.Key.empty() ? "key" : "certificate") +
           ": TLS takes both, the PEM files of the certificate chain and of its private key";
  }
  if (!tls.Enabled() && (tls.Only || tls.Port)) {
    return std::string(tls.Only ? "\"tls.only\"" : TlsKeyName("port")) + " is given without " +
           TlsKeyName("certificate") + " and " + TlsKeyName("key") + ", which TLS takes";
  }
  if (tls.Enabled() && !tls.Only && tls.GetPort() == aSettings.Port) {
    return "the TLS port " + std::to_string(tls.GetPort()) +
           " is the plain HTTP port (\"port\", /port) too, on the same addresses: give " + TlsKeyName("port") +
           " a port of its own, or serve TLS alone with \"tls.only\": true";
  }
  return std::nullopt;
}

// Under systemd the unit may pass the TLS files as credentials (copies
// that only the service may read): those serve in place of the settings'.
void UseServiceCredentials(THostTlsSettings& aTls) {
  const char* credentials = std::getenv("CREDENTIALS_DIRECTORY");
  if (!aTls.Enabled() || credentials == nullptr || *credentials == '\0') return;
  const std::pair<std::string_view, fs::path*> files[] = {{TlsKeyCredential, &aTls.Key},
                                                           {TlsCertificateCredential, &aTls.Certificate}};
  for (const auto& [name, file] : files) {
    std::error_code error;
    const fs::path passed = fs::path(credentials) / name;
    if (fs::exists(passed, error)) *file = passed;
  }
}

// The instance name that "name" gives, by the rule of "route": it becomes
// part of a service name, a unit file's name and a command line.
constexpr TKey InstanceNameSwitch = {"", "name", TValueType::Name, 1, 64, nullptr};

void RefuseBadInstanceName(const TCommandLine& aCommandLine) {
  if (const std::optional<std::string> name = aCommandLine.SwitchValue("name")) {
    RefuseMisfit("name", InstanceNameSwitch, json::string(*name), *name);
  }
}

std::string FileText(const fs::path& aFile) {
  std::ifstream stream(aFile, std::ios::binary);
  std::string text;
  try {
    text.assign(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
  } catch (const std::exception& error) {
    throw EAppServerError("Cannot read configuration file " + Quoted(aFile.string()) + ": " + error.what());
  }
  if (!stream.is_open() || stream.bad()) {
    throw EAppServerError("Cannot read configuration file " + Quoted(aFile.string()) + ": " + std::strerror(errno));
  }
  return text;
}

// Why aFile, links followed, is no file to read settings from; none when it
// is a regular file. A FIFO would hold the start up until someone writes
// it, and a link to nothing is a mistake rather than no file.
std::optional<std::string> NotARegularFile(const fs::path& aFile) {
  std::error_code error;
  const fs::file_status status = fs::status(aFile, error);
  switch (status.type()) {
    case fs::file_type::regular: return std::nullopt;
    case fs::file_type::directory: return "it is a directory, not a file";
    case fs::file_type::fifo: return "it is a FIFO (a named pipe), not a file";
    case fs::file_type::socket: return "it is a socket, not a file";
    case fs::file_type::block:
    case fs::file_type::character: return "it is a device, not a file";
    case fs::file_type::not_found: {
      std::error_code linkError;
      if (!fs::is_symlink(fs::symlink_status(aFile, linkError))) return "it does not exist";
      return "it is a symbolic link to " + Quoted(fs::read_symlink(aFile, linkError).string()) +
             ", which does not exist";
    }
    default: return error ? error.message() : "it is not a regular file";
  }
}

// The file the settings come from: the one "config" names, else the first
// default that is there (a link to nothing counts); empty when there is
// none. Either must be a regular file.
fs::path ConfigurationFile(const TCommandLine& aCommandLine, const std::vector<fs::path>& aDefaultFiles) {
  const std::vector<std::string> named = aCommandLine.SettingValues("config");
  if (!named.empty()) {
    if (named.back().empty()) throw EUsageError("The switch \"/config\" takes the path of a configuration file");
    const fs::path file = fs::absolute(named.back()).lexically_normal();
    if (const std::optional<std::string> reason = NotARegularFile(file)) {
      throw EAppServerError("Cannot read configuration file " + Quoted(file.string()) + " named by \"/config\": " +
                            *reason);
    }
    return file;
  }
  for (const auto& file : aDefaultFiles) {
    std::error_code error;
    if (fs::symlink_status(file, error).type() == fs::file_type::not_found) continue;
    if (const std::optional<std::string> reason = NotARegularFile(file)) {
      throw EAppServerError("Cannot read configuration file " + Quoted(file.string()) + ": " + *reason);
    }
    return file;
  }
  return {};
}

// Guards GSettings, which is copied in and out whole, so a reader never sees settings half
// replaced.
std::mutex GSettingsLock;
THostSettings GSettings;

}  // namespace

THostSettings ParseConfiguration(std::string_view aText, const fs::path& aFile) {
  THostSettings settings;
  TConfigurationReader(aFile, settings).Read(aText);
  settings.File = aFile;
  ResolveTlsFiles(settings.Tls, fs::absolute(aFile).parent_path());
  return settings;
}

THostSettings ReadHostSettings(const TCommandLine& aCommandLine, const std::vector<fs::path>& aDefaultFiles) {
  RefuseBadInstanceName(aCommandLine);
  const fs::path file = ConfigurationFile(aCommandLine, aDefaultFiles);
  THostSettings settings;
  if (!file.empty()) {
    RefuseUnsafeLocation(file, GuardedConfiguration);
    settings = ParseConfiguration(FileText(file), file);
    settings.FileFromSwitch = !aCommandLine.SettingValues("config").empty();
  }
  const bool fileGivesTls = settings.Tls.Enabled() || !settings.Tls.Key.empty() || settings.Tls.Port || settings.Tls.Only;
  for (std::string_view name : SettingSwitches) {
    if (name != "config") ApplySwitch(aCommandLine, name, settings);
  }
  ResolveTlsFiles(settings.Tls, fs::current_path());
  if (const std::optional<std::string> misfit = TlsMisfit(settings)) {
    if (fileGivesTls) throw EAppServerError("Refusing configuration file " + Quoted(file.string()) + ": " + *misfit);
    throw EUsageError("Refusing the TLS switches: " + *misfit);
  }
  UseServiceCredentials(settings.Tls);
  return settings;
}

void RefuseUnusableTlsFiles(const THostSettings& aSettings) {
  if (aSettings.Tls.Enabled()) LoadHTTPTlsContext({aSettings.Tls.Certificate, aSettings.Tls.Key}, aSettings.Limits.Http2);
}

void SetHostSettings(const THostSettings& aSettings) {
  TSessionManager& sessions = TSessionManager::Instance();
  const TSessionSettings& given = aSettings.Sessions;
  // A limit not given is not passed on, so the session manager keeps what it has; a second call
  // therefore does not bring a default back. Route and endpoints are passed on each time.
  if (given.IdleTimeout) sessions.SetIdleTimeout(*given.IdleTimeout);
  if (given.MaxSessions) sessions.SetMaxSessions(*given.MaxSessions);
  if (given.MaxSessionsPerClient) sessions.SetMaxSessionsPerClient(*given.MaxSessionsPerClient);
  if (given.MaxPreparedCommands) sessions.SetMaxPreparedCommands(*given.MaxPreparedCommands);
  if (given.MaxPreparedCommandsPerClient) sessions.SetMaxPreparedCommandsPerClient(*given.MaxPreparedCommandsPerClient);
  sessions.SetRoute(given.Route);
  SetHostEndpointOptions(aSettings.Endpoints);
  // Taken only for the copy, so the lock is not held during the calls above.
  std::lock_guard lock(GSettingsLock);
  GSettings = aSettings;
}

THostSettings GetHostSettings() {
  std::lock_guard lock(GSettingsLock);
  return GSettings;
}
