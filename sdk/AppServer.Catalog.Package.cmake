# appserver_add_catalog_package(<name> <source>...)
# Builds the catalog package <name>.sm.catalog.so (.dll on Windows) the way
# the host loads it: C++20, position-independent, no symbol exported but
# the entry point, no run path, linked to the framework library through
# AppServer::Sdk.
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
    # No run path: the host that loads the package has loaded the framework
    # library already, and the loader finds it there, wherever the SDK was.
    SKIP_BUILD_RPATH ON
    INSTALL_RPATH "")
  target_link_libraries(${name} PRIVATE AppServer::Sdk)
  # Hidden visibility still exports the type information and virtual tables
  # of classes that headers mark visible (the error classes, Boost.System's
  # categories); a version script keeps the entry point alone. Exceptions
  # still cross into the host: the C++ runtime matches their types by name.
  if(NOT WIN32 AND NOT APPLE)
    set(exports "${CMAKE_CURRENT_BINARY_DIR}/${name}.exports")
    file(WRITE "${exports}" "{ global: AppServerCatalogPackageEntry; local: *; };\n")
    target_link_options(${name} PRIVATE "LINKER:--version-script=${exports}")
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS "${exports}")
  endif()
endfunction()
