// Whether a capability granted to the executable file (setcap) leaves it
// able to start. Such a file runs in the loader's secure-execution mode,
// which ignores $ORIGIN in the run path: the executable then finds the
// framework library only when its run path names the library's directory
// outright, as the build tree's host does (host/CMakeLists.txt).
// Library.Search.Posix.cpp and Library.Search.Win32.cpp implement it.
#pragma once

// True when the executable's run path names, as an absolute path, the
// directory the framework library was loaded from. Always false on
// Windows, which has no file capabilities.
bool CapabilityKeepsLibrariesFound();
