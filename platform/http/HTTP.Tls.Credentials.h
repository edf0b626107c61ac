// What a TLS listener of the HTTP server shakes hands with.
#pragma once

#include <filesystem>

// A certificate chain (the server's certificate first, then the
// intermediates) and its private key, PEM files both.
struct THTTPTlsCredentials {
  std::filesystem::path CertificateChain;
  std::filesystem::path PrivateKey;
};
