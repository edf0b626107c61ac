// A server on an ephemeral port with the test web request handler behind it.
#pragma once

#include <cstdint>

#include <gtest/gtest.h>

#include "platform/http/HTTP.Bridge.Server.h"
#include "tests/http/Test.Web.Request.Handler.h"

class THTTPServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Handler().SetAbsent(false);
    Handler().OpenGate();
    FServer.SetDefaultPort(0);
    FServer.GetLimits().IoThreads = 2;
  }
  void TearDown() override { Handler().OpenGate(); }

  static TTestWebRequestHandler& Handler() { return TTestWebRequestHandler::Instance(); }

  std::uint16_t Start() {
    FServer.SetActive(true);
    return FServer.GetListeningPort();
  }

  THTTPBridgeServer FServer;
};
