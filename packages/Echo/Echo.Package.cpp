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
                          .Method("Sleep", &TEcho::Sleep, {"milliseconds"})
                          .Method("Fail", &TEcho::Fail, {"message"}));
}
