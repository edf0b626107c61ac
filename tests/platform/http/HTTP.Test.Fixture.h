// A server on an ephemeral port with the test web request handler behind it.
#pragma once

#include <cstdint>

#include <gtest/gtest.h>

#include "platform/http/HTTP.Bridge.Server.h"
#include "tests/platform/http/Test.Web.Request.Handler.h"

class THTTPServerTest : public ::testing::Test {
 protected:
  THTTPServerTest() {
    FServer.SetDefaultPort(0);
    FServer.GetLimits().IoThreads = 2;
  }
  // A /block request still waiting would keep the server from stopping.
  void TearDown() override { FHandler.OpenGate(); }

  TTestWebRequestHandler& Handler() { return FHandler; }

  std::uint16_t Start() {
    FServer.SetActive(true);
    return FServer.GetListeningPort();
  }

  TTestWebRequestHandler FHandler;
  THTTPBridgeServer FServer{FHandler};
};
