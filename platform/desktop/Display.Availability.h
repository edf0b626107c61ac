// Whether the window system can be reached before the toolkit is started.
// The toolkit aborts the process when it cannot open its display; asking
// first lets the desktop application raise an error instead.
#pragma once

#include <string>

// Why no window can be opened ("no display is available", "the X display
// \":9\" cannot be opened"), or an empty string when a window system looks
// reachable or the configured toolkit platform cannot be checked in advance.
std::string DisplayUnavailableReason();
