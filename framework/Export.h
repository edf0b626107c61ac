// Symbol visibility of the framework library. The library is built with
// hidden visibility; only what is marked here is exported, so the host and
// every catalog package share one catalog.
#pragma once

#if defined(_WIN32)
#  if defined(APPSERVER_FRAMEWORK_BUILDING)
#    define APPSERVER_FRAMEWORK_API __declspec(dllexport)
#  else
#    define APPSERVER_FRAMEWORK_API __declspec(dllimport)
#  endif
#  define APPSERVER_PACKAGE_EXPORT __declspec(dllexport)
#else
#  define APPSERVER_FRAMEWORK_API __attribute__((visibility("default")))
#  define APPSERVER_PACKAGE_EXPORT __attribute__((visibility("default")))
#endif
