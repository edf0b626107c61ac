# The install layout and the Debian packages (Linux).
#
#   <prefix>/lib/appserver/     the host, appserver-catalog, the framework
#                               library and the example packages, together:
#                               the host loads the packages beside itself;
#                               and the window library, which it loads to
#                               open its window
#   <prefix>/bin/               appserver-host and appserver-catalog, relative
#                               links into lib/appserver (each program resolves
#                               its own path, so it finds what lies beside the
#                               real file)
#   <prefix>/include/appserver/ AppServer.Sdk.h and the framework headers it
#                               includes, all a package author puts on the
#                               include path
#   <prefix>/lib/cmake/AppServerSdk/  find_package(AppServerSdk)
#   <prefix>/share/man/, <prefix>/share/doc/<package>/  manual pages, copyright
#                               and changelog
#   the configuration file      /etc/appserver/appserver.json for the prefix
#                               /usr (the Debian package's conffile), else
#                               <prefix>/lib/appserver/appserver.json: each
#                               where its host reads it
#
# Two components, one Debian package each: "host" (appserver-host), which
# serves without a desktop, and "window" (appserver-host-window), the window
# library and with it Qt. cmake --install installs both.
#
# The host refuses packages in a directory that its group or others may
# write, so every directory the install makes is 755, whatever the umask.

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(APPSERVER_INSTALL_DIR lib/appserver)
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME host)

# What the Debian packaging builds: the manual pages and the changelog,
# compressed as Debian ships them (gzip -9n: no name, no time stamp).
set(debian_build_dir ${CMAKE_BINARY_DIR}/debian)
set(compressed_docs)
foreach(source IN ITEMS docs/man/appserver-host.8 docs/man/appserver-catalog.1 deploy/debian/changelog)
  get_filename_component(name ${source} NAME)
  set(compressed ${debian_build_dir}/${name}.gz)
  add_custom_command(OUTPUT ${compressed}
    COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/${source} > ${compressed}
    DEPENDS ${PROJECT_SOURCE_DIR}/${source}
    VERBATIM)
  list(APPEND compressed_docs ${compressed})
endforeach()
add_custom_target(appserver-install-docs ALL DEPENDS ${compressed_docs})

# An install is one piece: it checks, before it writes anything, that every
# file it would install is built, and otherwise installs nothing. CMake runs
# install rules in the order they are given, those of a subdirectory where
# add_subdirectory is called, which is before this file is included: so the
# project's install rules all belong here, after this one.
set(shipped_targets appserver-host appserver-catalog AppServerFramework Echo Orders AppServerWindow)
set(built_files ${compressed_docs})
foreach(target IN LISTS shipped_targets)
  list(APPEND built_files "$<TARGET_FILE:${target}>")
endforeach()
install(CODE "
  set(missing)
  foreach(file IN ITEMS ${built_files})
    if(NOT EXISTS \"\${file}\")
      list(APPEND missing \"\${file}\")
    endif()
  endforeach()
  if(missing)
    list(JOIN missing \"\\n  \" missing)
    message(FATAL_ERROR \"Nothing was installed: the build in ${CMAKE_BINARY_DIR} is not complete, these are missing:\\n  \${missing}\\nBuild everything first (scripts/build.sh ${CMAKE_BINARY_DIR}, or cmake --build ${CMAKE_BINARY_DIR}), then install again.\")
  endif()" ALL_COMPONENTS)

# The installed binaries are stripped, as Debian ships them: no symbol
# table, no debug information, no compiler identification (.comment). Their
# debug information stays in the build tree, in debug/<file>.debug, which
# each installed binary names (a GNU debuglink), so that gdb finds it there.
set(debug_dir ${APPSERVER_DEBUG_DIR})
file(MAKE_DIRECTORY ${debug_dir})
# The installed run path is $ORIGIN, where the host and its libraries lie
# together; set here, since the build tree's programs no longer carry the
# run path that CMake's install would replace (cmake/AppServer.cmake).
function(appserver_install_stripped component)
  foreach(target IN LISTS ARGN)
    get_target_property(skips_run_path ${target} SKIP_BUILD_RPATH)
    set(set_run_path "")
    if(NOT skips_run_path)
      set(set_run_path "file(RPATH_SET FILE \"\${installed}\" NEW_RPATH \"\$ORIGIN\")")
    endif()
    install(TARGETS ${target}
            RUNTIME DESTINATION ${APPSERVER_INSTALL_DIR} COMPONENT ${component}
            LIBRARY DESTINATION ${APPSERVER_INSTALL_DIR} COMPONENT ${component})
    install(CODE "
      set(installed \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${APPSERVER_INSTALL_DIR}/$<TARGET_FILE_NAME:${target}>\")
      ${set_run_path}
      set(debug \"${debug_dir}/$<TARGET_FILE_NAME:${target}>.debug\")
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --only-keep-debug \"\${installed}\" \"\${debug}\"
                      COMMAND_ERROR_IS_FATAL ANY)
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --strip-unneeded --remove-section=.comment --remove-section=.note
                              \"--add-gnu-debuglink=\${debug}\" \"\${installed}\"
                      COMMAND_ERROR_IS_FATAL ANY)" COMPONENT ${component})
  endforeach()
endfunction()
appserver_install_stripped(host appserver-host appserver-catalog AppServerFramework Echo Orders)
appserver_install_stripped(window AppServerWindow)

set(program_links_dir ${CMAKE_BINARY_DIR}/install-links)
file(MAKE_DIRECTORY ${program_links_dir})
foreach(program IN ITEMS appserver-host appserver-catalog)
  file(CREATE_LINK ../${APPSERVER_INSTALL_DIR}/${program} ${program_links_dir}/${program} SYMBOLIC)
  install(FILES ${program_links_dir}/${program} DESTINATION bin COMPONENT host)
endforeach()

# The SDK: its header at the top of include/appserver, and the framework
# headers it includes (each names the others from that directory).
install(FILES sdk/AppServer.Sdk.h DESTINATION include/appserver COMPONENT host)
install(FILES framework/Errors.h framework/Export.h framework/Package.Registrar.h framework/Server.Class.Descriptor.h
        DESTINATION include/appserver/framework COMPONENT host)

include(CMakePackageConfigHelpers)
set(sdk_config_dir ${CMAKE_BINARY_DIR}/sdk-config)
configure_file(sdk/AppServerSdkConfig.cmake.in ${sdk_config_dir}/AppServerSdkConfig.cmake @ONLY)
write_basic_package_version_file(${sdk_config_dir}/AppServerSdkConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${sdk_config_dir}/AppServerSdkConfig.cmake ${sdk_config_dir}/AppServerSdkConfigVersion.cmake
              sdk/AppServer.Catalog.Package.cmake
        DESTINATION lib/cmake/AppServerSdk COMPONENT host)

# Manual pages, and each package's copyright and changelog.
install(FILES ${debian_build_dir}/appserver-host.8.gz DESTINATION share/man/man8 COMPONENT host)
install(FILES ${debian_build_dir}/appserver-catalog.1.gz DESTINATION share/man/man1 COMPONENT host)
foreach(component IN ITEMS host window)
  set(package appserver-host)
  if(component STREQUAL "window")
    set(package appserver-host-window)
  endif()
  install(FILES deploy/debian/copyright ${debian_build_dir}/changelog.gz
          DESTINATION share/doc/${package} COMPONENT ${component})
endforeach()

# The configuration file, laid down where its host reads it when none lies
# beside the executable: in /etc/appserver/ for the prefix /usr, which has no
# etc of its own (the Debian package's conffile, which dpkg keeps when it is
# edited); for any other prefix beside the host, in <prefix>/lib/appserver/,
# which the host reads first. As shipped (etc/appserver.json) it spells out
# defaults only, so installing it changes nothing; one that is there already
# may hold a user's settings and is kept.
set(config_example "${PROJECT_SOURCE_DIR}/etc/appserver.json")
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(appserver_config_dir /etc/appserver)
  else()
    set(appserver_config_dir \"\${CMAKE_INSTALL_PREFIX}/${APPSERVER_INSTALL_DIR}\")
  endif()
  if(EXISTS \"\$ENV{DESTDIR}\${appserver_config_dir}/appserver.json\")
    message(STATUS \"Kept: \$ENV{DESTDIR}\${appserver_config_dir}/appserver.json, which may hold your settings\")
  else()
    file(INSTALL DESTINATION \"\${appserver_config_dir}\" TYPE FILE RENAME appserver.json
         FILES \"${config_example}\")
  endif()" COMPONENT host)

# The services' access logs (/var/log/appserver/<service>/access.log), which
# logrotate moves; it goes with the .deb only, since logrotate reads
# /etc/logrotate.d alone.
set(logrotate_file "${PROJECT_SOURCE_DIR}/deploy/debian/appserver-host.logrotate")
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    file(INSTALL DESTINATION /etc/logrotate.d TYPE FILE RENAME appserver-host FILES \"${logrotate_file}\")
  endif()" COMPONENT host)

# The control files each package carries besides the ones CPack writes:
# conffiles, and its maintainer scripts (preinst, postinst, prerm, postrm),
# which are deploy/debian/<package>.<script>. CPack takes each control file
# by its own name, so each package's go to a directory of their own. CPack
# also adds ldconfig calls to a package with a library below /usr/lib unless
# the package brings a postinst and a postrm of its own; the libraries here
# are private and need none, so every package should bring both. The host's
# prerm and postinst share how they find the units that "/install" made
# (host-units.sh, put in for @HOST_UNITS@).
file(READ ${PROJECT_SOURCE_DIR}/deploy/debian/host-units.sh HOST_UNITS)
file(WRITE ${debian_build_dir}/appserver-host/conffiles "/etc/appserver/appserver.json\n/etc/logrotate.d/appserver-host\n")
set(appserver-host_control_extra ${debian_build_dir}/appserver-host/conffiles)
set(appserver-host-window_control_extra)
foreach(package IN ITEMS appserver-host appserver-host-window)
  foreach(script IN ITEMS preinst postinst prerm postrm)
    set(script_source ${PROJECT_SOURCE_DIR}/deploy/debian/${package}.${script})
    if(EXISTS ${script_source})
      configure_file(${script_source} ${debian_build_dir}/${package}/${script} @ONLY)
      list(APPEND ${package}_control_extra ${debian_build_dir}/${package}/${script})
    endif()
  endforeach()
endforeach()

# cpack (or the target package) in the build tree makes
# appserver-host_<version>_amd64.deb and appserver-host-window_<version>_amd64.deb,
# installed under /usr.
# dpkg-shlibdeps finds the dependencies: Boost, libsystemd, zlib, OpenSSL, nghttp2 and the
# C++ runtime for the host, Qt and xcb for the window.
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL host window)
set(CPACK_PACKAGE_NAME appserver-host)
set(CPACK_PACKAGE_VENDOR "Varn")
set(CPACK_PACKAGE_CONTACT "Varn Application Server maintainers <appserver@varn.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The configuration file's absolute destination goes below the staging tree.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Maintainer scripts 0755 and the other control files 0644, as dpkg expects.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_HOST_PACKAGE_NAME appserver-host)
set(CPACK_COMPONENT_HOST_DESCRIPTION "Application server host for catalog packages, with its SDK
The host loads catalog packages, shared libraries that register server
classes, and serves their methods over HTTP: REST calls and a JSON tunnel,
with sessions, a health endpoint, Prometheus metrics and an OpenAPI
description. It runs as a systemd service, which it installs itself, or in
the foreground (appserver-host /console).
.
The package carries appserver-catalog, which lists what the packages of a
directory register, two example packages, and the SDK to build catalog
packages against (a header and a CMake package). The service manager window
comes in appserver-host-window, so that a server needs no desktop.")
# What the window and building a package against the installed SDK take.
set(CPACK_DEBIAN_HOST_PACKAGE_SUGGESTS "appserver-host-window, g++, cmake, libboost-json1.81-dev")
set(CPACK_DEBIAN_HOST_PACKAGE_CONTROL_EXTRA ${appserver-host_control_extra})

set(CPACK_DEBIAN_WINDOW_PACKAGE_NAME appserver-host-window)
set(CPACK_DEBIAN_WINDOW_PACKAGE_SECTION x11)
set(CPACK_COMPONENT_WINDOW_DESCRIPTION "Service manager window of the application server host
The window of appserver-host, on Qt: it lists the server classes of the
catalog packages, starts and stops serving, and installs or uninstalls the
host's systemd service, through pkexec unless it runs as root. The host
opens it when started on a desktop without a switch, or with /a.")
set(CPACK_DEBIAN_WINDOW_PACKAGE_DEPENDS "appserver-host (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_WINDOW_PACKAGE_RECOMMENDS "pkexec")
set(CPACK_DEBIAN_WINDOW_PACKAGE_CONTROL_EXTRA ${appserver-host-window_control_extra})
include(CPack)

# The package author's guide and an example package to start from.
install(FILES docs/writing-a-catalog-package.md DESTINATION share/doc/appserver-host)
install(FILES packages/Echo/Echo.Package.cpp DESTINATION share/doc/appserver-host/examples/Echo)
