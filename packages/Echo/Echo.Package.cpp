// The Echo package: TEcho, a stateless server class for trying the host out.
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "AppServer.Sdk.h"

class TEcho {
 public:
  std::string Echo(std::string aText) const { return aText; }

  std::int64_t Add(std::int64_t aLeft, std::int64_t aRight) const {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(aLeft, aRight, &sum)) throw std::overflow_error("The sum does not fit in 64 bits");
    return sum;
  }

  // Doubles come out as JavaScript writes them: 1/4 answers 0.25.
  double Divide(double aDividend, double aDivisor) const { return aDividend / aDivisor; }

  // A float comes out as the shortest decimal of the float: 0.1 halved
  // answers 0.05, not the 0.05000000074505806 it would widen to.
  float Halve(float aValue) const { return aValue / 2; }

  // A narrow integer is range-checked before the call: 256 times is refused.
  std::string Repeat(std::string aText, std::uint8_t aTimes) const {
    std::string repeated;
    for (std::uint8_t time = 0; time < aTimes; ++time) repeated += aText;
    return repeated;
  }

  // Blocks the calling request, for seeing that slow methods stall nobody else.
  void Sleep(std::int64_t aMilliseconds) const {
    if (aMilliseconds < 0 || aMilliseconds > 60000) {
      throw std::invalid_argument("Sleep takes between 0 and 60000 milliseconds");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(aMilliseconds));
  }

  void Fail(std::string aMessage) const { throw std::runtime_error(aMessage); }
};

APPSERVER_CATALOG_PACKAGE(aRegistrar) {
  aRegistrar.Register(ServerClass<TEcho>("TEcho")
                          .Method("Echo", &TEcho::Echo, {"text"})
                          .Method("Add", &TEcho::Add, {"a", "b"})
                          .Method("Divide", &TEcho::Divide, {"dividend", "divisor"})
                          .Method("Halve", &TEcho::Halve, {"value"})
                          .Method("Repeat", &TEcho::Repeat, {"text", "times"})
                          .Method("Sleep", &TEcho::Sleep, {"milliseconds"})
                          .Method("Fail", &TEcho::Fail, {"message"}));
}
