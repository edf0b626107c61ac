# appserver_add_catalog_package(<name> <source>...)
# Builds the catalog package <name>.sm.catalog.so (.dll on Windows) the way
# the host loads it: C++20, position-independent, every symbol hidden but
# the entry point, linked to the framework library through AppServer::Sdk.
# The repository's own packages and those built against an installed SDK
# (find_package(AppServerSdk)) go through this one function.
function(appserver_add_catalog_package name)
  if(NOT ARGN)
    message(FATAL_ERROR "appserver_add_catalog_package(${name}) needs at least one source file")
  endif()
  add_library(${name} MODULE ${ARGN})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    OUTPUT_NAME "${name}.sm.catalog"
    SUFFIX "${CMAKE_SHARED_MODULE_SUFFIX}"
    CXX_STANDARD 20
    CXX_STANDARD_REQUIRED ON
    CXX_EXTENSIONS OFF
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    # The package lies beside the framework library.
    INSTALL_RPATH "$ORIGIN"
    BUILD_RPATH_USE_ORIGIN ON)
  target_link_libraries(${name} PRIVATE AppServer::Sdk)
endfunction()
