/*
 * Leaves the idle-park delay empty, so connections on Windows never park.
 */
#include "platform/http/HTTP.Connection.h"

const std::optional<std::chrono::milliseconds> HTTPIdleParkAfter = std::nullopt;
