# Cross-building the 32-bit Windows executable with Debian's mingw-w64 (the
# POSIX thread model, which std::thread and std::mutex need). Tests run under
# Wine (tests/support/Wine.Test.sh).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(APPSERVER_MINGW_TRIPLET i686-w64-mingw32)
set(CMAKE_C_COMPILER ${APPSERVER_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${APPSERVER_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${APPSERVER_MINGW_TRIPLET}-windres)

# Libraries and headers come from the cross root and from what
# scripts/build-windows.sh builds for it (GoogleTest), never from the
# machine's own /usr, whose glibc headers would break the build.
set(CMAKE_FIND_ROOT_PATH /usr/${APPSERVER_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
