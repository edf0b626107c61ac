// The ValueTypes package, which only the fuzzers load: TValueTypes has a
// method for each type a server method may take, so that every argument
// conversion is reached by a call, and one that takes them all at once.
#include <cstdint>
#include <string>

#include "AppServer.Sdk.h"

class TValueTypes {
 public:
  bool Flag(bool aFlag) const { return aFlag; }
  std::int64_t Count(std::int64_t aCount) const { return aCount; }
  std::int32_t Small(std::int32_t aSmall) const { return aSmall; }
  std::uint8_t Byte(std::uint8_t aByte) const { return aByte; }
  std::uint64_t Large(std::uint64_t aLarge) const { return aLarge; }
  double Ratio(double aRatio) const { return aRatio; }
  float Single(float aSingle) const { return aSingle; }
  std::string Text(std::string aText) const { return aText; }
  boost::json::value Data(boost::json::value aData) const { return aData; }

  boost::json::value All(bool aFlag, std::int64_t aCount, double aRatio, std::string aText,
                         boost::json::value aData) const {
    return boost::json::array{aFlag, aCount, aRatio, boost::json::string(aText), std::move(aData)};
  }
};

APPSERVER_CATALOG_PACKAGE(aRegistrar) {
  aRegistrar.Register(ServerClass<TValueTypes>("TValueTypes")
                          .Method("Flag", &TValueTypes::Flag, {"flag"})
                          .Method("Count", &TValueTypes::Count, {"count"})
                          .Method("Small", &TValueTypes::Small, {"small"})
                          .Method("Byte", &TValueTypes::Byte, {"byte"})
                          .Method("Large", &TValueTypes::Large, {"large"})
                          .Method("Ratio", &TValueTypes::Ratio, {"ratio"})
                          .Method("Single", &TValueTypes::Single, {"single"})
                          .Method("Text", &TValueTypes::Text, {"text"})
                          .Method("Data", &TValueTypes::Data, {"data"})
                          .Method("All", &TValueTypes::All, {"flag", "count", "ratio", "text", "data"}));
}
