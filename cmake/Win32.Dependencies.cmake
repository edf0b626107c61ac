# What the Windows build takes from outside, since Debian ships no mingw
# Boost: Boost's headers straight from the machine's copy, Boost.JSON and
# Boost.URL built here from their single-file sources as DLLs (as they are
# shared libraries on Linux), and the compiler's runtime DLLs shipped beside
# the executable.

# A folder that holds only a "boost" link, so that Boost's headers are found
# without /usr/include, whose glibc headers would break the build.
set(boost_include ${CMAKE_BINARY_DIR}/boost-include)
file(MAKE_DIRECTORY ${boost_include})
file(CREATE_LINK /usr/include/boost ${boost_include}/boost SYMBOLIC)

add_library(boost_headers INTERFACE)
target_include_directories(boost_headers SYSTEM INTERFACE ${boost_include})
target_compile_definitions(boost_headers INTERFACE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
target_link_libraries(boost_headers INTERFACE ws2_32 mswsock)
add_library(Boost::headers ALIAS boost_headers)

# appserver_boost_library(<name>): Boost.<name> as boost_<name>.dll.
function(appserver_boost_library name)
  string(TOUPPER ${name} upper)
  set(source ${CMAKE_BINARY_DIR}/boost-${name}.cpp)
  file(WRITE ${source} "#include <boost/${name}/src.hpp>\n")
  add_library(boost_${name} SHARED ${source})
  target_compile_definitions(boost_${name} PUBLIC BOOST_${upper}_DYN_LINK)
  target_link_libraries(boost_${name} PUBLIC boost_headers)
  set_target_properties(boost_${name} PROPERTIES PREFIX "")
  appserver_ship_stripped(boost_${name})
  add_library(Boost::${name} ALIAS boost_${name})
endfunction()
appserver_boost_library(json)
appserver_boost_library(url)

# Shared, not static: with -static each module would get an unwinder of its
# own, and an exception thrown in a package DLL would end in terminate.
foreach(runtime libgcc_s_dw2-1.dll libstdc++-6.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime}
                  OUTPUT_VARIABLE runtime_path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${runtime_path}" OR NOT EXISTS "${runtime_path}")
    message(FATAL_ERROR "The compiler's runtime ${runtime} was not found; scripts/build-windows.sh installs mingw-w64")
  endif()
  # Shipped stripped, as the project's own modules (appserver_ship_stripped).
  set(shipped ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${runtime})
  set(debug ${APPSERVER_DEBUG_DIR}/${runtime}.debug)
  add_custom_command(OUTPUT ${shipped}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${APPSERVER_DEBUG_DIR}
    COMMAND ${CMAKE_COMMAND} -E copy ${runtime_path} ${debug}
    COMMAND ${CMAKE_STRIP} --strip-debug -o ${shipped} ${runtime_path}
    COMMAND ${CMAKE_OBJCOPY} --add-gnu-debuglink=${debug} ${shipped}
    DEPENDS ${runtime_path}
    VERBATIM)
  list(APPEND APPSERVER_WIN32_RUNTIME_DLLS ${shipped})
endforeach()
add_custom_target(appserver-runtime-dlls ALL DEPENDS ${APPSERVER_WIN32_RUNTIME_DLLS})
