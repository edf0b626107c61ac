// The socket a service manager listens on for sd_notify messages, for tests
// that play the service manager.
#pragma once

#include <string>

#include "tests/support/Child.Process.h"

class TNotifySocket {
 public:
  TNotifySocket();
  ~TNotifySocket();
  TNotifySocket(const TNotifySocket&) = delete;
  TNotifySocket& operator=(const TNotifySocket&) = delete;

  // What NOTIFY_SOCKET must hold.
  const std::string& GetPath() const { return FPath; }
  // The next message, or "" when none comes within 20 s.
  std::string Next() const;

 private:
  TScratchDirectory FDirectory;
  std::string FPath;
  int FDescriptor;
};
