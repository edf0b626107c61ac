#include "platform/http/HTTP.Tls.Context.h"

#include "framework/Errors.h"

// The Windows build is made without OpenSSL, and Schannel would be another
// TLS to keep to the same settings: a TLS proxy in front serves HTTPS there.
const char* const HTTPTlsUnavailable =
    "HTTPS is not available in the Windows build of the host; serve plain HTTP, with a TLS proxy in front of it";

std::shared_ptr<const THTTPTlsContext> LoadHTTPTlsContext(const THTTPTlsCredentials&, bool) {
  throw EAppServerError(HTTPTlsUnavailable);
}
