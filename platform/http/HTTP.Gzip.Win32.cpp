#include "platform/http/HTTP.Gzip.h"

const bool GzipAvailable = false;

bool GzipInto(std::string_view, std::string&) { return false; }
