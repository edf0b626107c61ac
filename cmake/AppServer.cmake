# Shared build rules: one warning list, one sanitizer switch, the platform
# a tree builds for, and one helper per kind of target (library, executable,
# test, catalog package).

set(APPSERVER_WARNINGS -Wall -Wextra -Werror)

if(APPSERVER_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(APPSERVER_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  # ThreadSanitizer cannot follow Asio's stand-alone fences; its handler
  # queues are guarded by mutexes, which it does follow.
  add_compile_definitions(BOOST_ASIO_DISABLE_FENCED_BLOCK)
  add_link_options(-fsanitize=thread)
elseif(NOT APPSERVER_SANITIZE STREQUAL "")
  message(FATAL_ERROR "APPSERVER_SANITIZE must be empty, 'address' or 'thread', not '${APPSERVER_SANITIZE}'")
endif()
if(NOT APPSERVER_SANITIZE STREQUAL "")
  # Sanitizer trees hunt memory and thread errors in the code that ships:
  # NDEBUG whatever the build type, which keeps the build type's debug
  # information and optimisation. Library assertions stay out, since one in
  # Beast 1.81's parser fails on a valid chunked request (its last chunk
  # split across reads), so that any client could abort a tree built with
  # them. The project's own checks never depend on NDEBUG.
  add_compile_definitions(NDEBUG)
endif()

# The platform a tree builds for, which picks each target's platform lists:
# LINUX (POSIX, systemd, Qt and xcb files) or WIN32.
if(WIN32)
  set(APPSERVER_PLATFORM WIN32)
else()
  set(APPSERVER_PLATFORM LINUX)
endif()

# Each target has neutral lists, SOURCES and LINKS, and per-platform ones,
# LINUX_SOURCES and LINUX_LINKS or WIN32_SOURCES and WIN32_LINKS, of which a
# tree builds its own platform's. Platform files sit beside the neutral ones
# and are named for what they use (Shell.App.Posix.cpp, Form.Qt.cpp,
# Service.Application.Systemd.cpp).
set(APPSERVER_PLATFORM_LISTS LINUX_SOURCES LINUX_LINKS WIN32_SOURCES WIN32_LINKS)

# CMake ends the build run path of a target that it installs with an empty
# entry, which the install replaces; the loader reads an empty entry as the
# working directory, so a program of the build tree would take a library
# from wherever it is started. Each program and shared library drops it once
# linked (cmake/Set.Runpath.cmake); the install sets its own run path.
function(appserver_drop_empty_run_path name)
  if(NOT WIN32)
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND ${CMAKE_COMMAND} "-DFILE=$<TARGET_FILE:${name}>" "-DREADELF=${CMAKE_READELF}"
              -P ${PROJECT_SOURCE_DIR}/cmake/Set.Runpath.cmake
      VERBATIM)
  endif()
endfunction()

# appserver_ship_stripped(<target>): on Windows, a target that ships from
# bin/ lands there without its debug sections (libstdc++ alone is 21 MB with
# them, 4 MB without); the unstripped file goes to debug/<name>.debug, which
# the shipped one names in its .gnu_debuglink for gdb. Linux strips when it
# packages.
set(APPSERVER_DEBUG_DIR ${CMAKE_BINARY_DIR}/debug)
function(appserver_ship_stripped target)
  if(NOT WIN32)
    return()
  endif()
  set(debug ${APPSERVER_DEBUG_DIR}/$<TARGET_FILE_NAME:${target}>.debug)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${APPSERVER_DEBUG_DIR}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${target}> ${debug}
    COMMAND ${CMAKE_STRIP} --strip-debug $<TARGET_FILE:${target}>
    COMMAND ${CMAKE_OBJCOPY} --add-gnu-debuglink=${debug} $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()

# appserver_library(<name> [SHARED|STATIC|INTERFACE] SOURCES ... [LINKS ...]
#                   [LINUX_SOURCES ...] [LINUX_LINKS ...] [WIN32_SOURCES ...] [WIN32_LINKS ...])
# Links are public; either links list may end in PRIVATE and private links.
function(appserver_library name)
  cmake_parse_arguments(ARG "SHARED;STATIC;INTERFACE" "" "SOURCES;LINKS;${APPSERVER_PLATFORM_LISTS}" ${ARGN})
  if(ARG_INTERFACE)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_LINKS} ${ARG_${APPSERVER_PLATFORM}_LINKS})
    return()
  endif()
  set(sources ${ARG_SOURCES} ${ARG_${APPSERVER_PLATFORM}_SOURCES})
  if(ARG_SHARED)
    add_library(${name} SHARED ${sources})
    appserver_drop_empty_run_path(${name})
    appserver_ship_stripped(${name})
  else()
    add_library(${name} STATIC ${sources})
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${APPSERVER_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_LINKS})
  target_link_libraries(${name} PUBLIC ${ARG_${APPSERVER_PLATFORM}_LINKS})
endfunction()

# appserver_executable(<name> SOURCES ... [LINKS ...] [OUTPUT_DIRECTORY dir]
#                      [LINUX_SOURCES ...] [LINUX_LINKS ...] [WIN32_SOURCES ...] [WIN32_LINKS ...])
# Lands in bin/, beside the framework library and the packages, unless
# OUTPUT_DIRECTORY says otherwise (the tools that only tests run).
function(appserver_executable name)
  cmake_parse_arguments(ARG "" "OUTPUT_DIRECTORY" "SOURCES;LINKS;${APPSERVER_PLATFORM_LISTS}" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${ARG_${APPSERVER_PLATFORM}_SOURCES})
  appserver_drop_empty_run_path(${name})
  if(ARG_OUTPUT_DIRECTORY)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ARG_OUTPUT_DIRECTORY})
  else()
    appserver_ship_stripped(${name})
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${APPSERVER_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LINKS} ${ARG_${APPSERVER_PLATFORM}_LINKS})
endfunction()

# appserver_test(<name> SOURCES ... [LINKS ...] [LABELS ...] [SERVES] [ENVIRONMENT ...])
# LABELS "concurrency" marks the tests that also run under ThreadSanitizer;
# the target concurrency-tests builds just those.
# SERVES: the test listens on TCP. It then runs in a network namespace of its
# own (tests/support/Own.Network.sh), so that port 80 is its alone and
# nothing the machine serves is met or disturbed; it is skipped where no
# namespace can be made.
# APPSERVER_BIN_DIR is the tests' own copy of bin/ (tests/CMakeLists.txt);
# a test that uses it depends on appserver-test-bin.
set(APPSERVER_TEST_BIN_DIR ${CMAKE_BINARY_DIR}/test-bin)
# The build tree as the tests see it. Under Wine it is the drive T:, which
# tests/support/Wine.Test.sh maps to the build tree, so that the folders above
# the tests' packages are the tree's own: through Z: they would include every
# folder above the checkout, /tmp among them, which Wine shows as writable
# by Everyone, and the host would rightly refuse to load packages there.
if(WIN32)
  set(APPSERVER_TEST_BUILD_DIR "T:")
else()
  set(APPSERVER_TEST_BUILD_DIR ${CMAKE_BINARY_DIR})
endif()
function(appserver_test name)
  cmake_parse_arguments(ARG "SERVES" "" "SOURCES;LINKS;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_compile_options(${name} PRIVATE ${APPSERVER_WARNINGS})
  target_compile_definitions(${name} PRIVATE
    APPSERVER_BIN_DIR="${APPSERVER_TEST_BUILD_DIR}/test-bin"
    APPSERVER_TEST_PACKAGE_DIR="${APPSERVER_TEST_BUILD_DIR}/test-packages"
    APPSERVER_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${ARG_LINKS} GTest::gtest GTest::gtest_main Threads::Threads)
  appserver_add_test(${name} "${ARG_SERVES}" "${ARG_LABELS}" "${ARG_ENVIRONMENT}" $<TARGET_FILE:${name}>)
endfunction()

# appserver_script_test(<name> COMMAND ... [DEPENDS target...] [LABELS ...] [SERVES] [ENVIRONMENT ...])
# A test that is a script, not a GoogleTest program. COMMAND runs it; the
# target <name>, built with everything, builds the targets it DEPENDS on.
# LABELS, SERVES and ENVIRONMENT mean what they mean for appserver_test.
function(appserver_script_test name)
  cmake_parse_arguments(ARG "SERVES" "" "COMMAND;DEPENDS;LABELS;ENVIRONMENT" ${ARGN})
  add_custom_target(${name} ALL)
  if(ARG_DEPENDS)
    add_dependencies(${name} ${ARG_DEPENDS})
  endif()
  appserver_add_test(${name} "${ARG_SERVES}" "${ARG_LABELS}" "${ARG_ENVIRONMENT}" ${ARG_COMMAND})
endfunction()

# appserver_add_test(<name> <serves> <labels> <environment> <command...>)
# What both kinds of test share: the test <name> runs the command; the
# target <name> builds what it needs.
function(appserver_add_test name serves labels environment)
  if(WIN32)
    # Every Windows test runs under Wine with a network namespace, prefix
    # and wineserver of its own, serving or not.
    add_test(NAME ${name} COMMAND sh ${PROJECT_SOURCE_DIR}/tests/support/Wine.Test.sh
             ${CMAKE_BINARY_DIR} ${ARGN})
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
  elseif(serves)
    add_test(NAME ${name} COMMAND sh ${PROJECT_SOURCE_DIR}/tests/support/Own.Network.sh ${ARGN})
    # The exit code by which Own.Network.sh says that it skipped the test.
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
  else()
    add_test(NAME ${name} COMMAND ${ARGN})
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
  if(labels)
    set_tests_properties(${name} PROPERTIES LABELS "${labels}")
  endif()
  if("concurrency" IN_LIST labels)
    if(NOT TARGET concurrency-tests)
      add_custom_target(concurrency-tests)
    endif()
    add_dependencies(concurrency-tests ${name})
  endif()
  if(environment)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${environment}")
  endif()
endfunction()

# appserver_catalog_package(<name> SOURCES ... [OUTPUT_DIRECTORY dir])
# Builds <name>.sm.catalog.so (or .dll), linked against the framework library,
# as the installed SDK's appserver_add_catalog_package does, with the
# project's warnings.
include(${PROJECT_SOURCE_DIR}/sdk/AppServer.Catalog.Package.cmake)
function(appserver_catalog_package name)
  cmake_parse_arguments(ARG "" "OUTPUT_DIRECTORY" "SOURCES" ${ARGN})
  appserver_add_catalog_package(${name} ${ARG_SOURCES})
  if(ARG_OUTPUT_DIRECTORY)
    set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${ARG_OUTPUT_DIRECTORY})
  else()
    appserver_ship_stripped(${name})
  endif()
  target_compile_options(${name} PRIVATE ${APPSERVER_WARNINGS})
endfunction()
