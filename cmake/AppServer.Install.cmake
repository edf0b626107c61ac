# The install layout and the Debian package (Linux).
#
#   <prefix>/lib/appserver/     the host, appserver-catalog, the framework
#                               library and the example packages, together:
#                               the host loads the packages beside itself
#   <prefix>/bin/               appserver-host and appserver-catalog, relative
#                               links into lib/appserver (each program resolves
#                               its own path, so it finds what lies beside the
#                               real file)
#   <prefix>/include/appserver/ AppServer.Sdk.h and the framework headers it
#                               includes, all a package author puts on the
#                               include path
#   <prefix>/lib/cmake/AppServerSdk/  find_package(AppServerSdk)
#
# The host refuses packages in a directory that its group or others may
# write, so every directory the install makes is 755, whatever the umask.

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(APPSERVER_INSTALL_DIR lib/appserver)

install(TARGETS appserver-host appserver-catalog AppServerFramework Echo Orders
        RUNTIME DESTINATION ${APPSERVER_INSTALL_DIR}
        LIBRARY DESTINATION ${APPSERVER_INSTALL_DIR})

set(program_links_dir ${CMAKE_BINARY_DIR}/install-links)
file(MAKE_DIRECTORY ${program_links_dir})
foreach(program IN ITEMS appserver-host appserver-catalog)
  file(CREATE_LINK ../${APPSERVER_INSTALL_DIR}/${program} ${program_links_dir}/${program} SYMBOLIC)
  install(FILES ${program_links_dir}/${program} DESTINATION bin)
endforeach()

# The SDK: its header at the top of include/appserver, and the framework
# headers it includes (each names the others from that directory).
install(FILES sdk/AppServer.Sdk.h DESTINATION include/appserver)
install(FILES framework/Errors.h framework/Export.h framework/Package.Registrar.h framework/Server.Class.Descriptor.h
        DESTINATION include/appserver/framework)

include(CMakePackageConfigHelpers)
set(sdk_config_dir ${CMAKE_BINARY_DIR}/sdk-config)
configure_file(sdk/AppServerSdkConfig.cmake.in ${sdk_config_dir}/AppServerSdkConfig.cmake @ONLY)
write_basic_package_version_file(${sdk_config_dir}/AppServerSdkConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${sdk_config_dir}/AppServerSdkConfig.cmake ${sdk_config_dir}/AppServerSdkConfigVersion.cmake
              sdk/AppServer.Catalog.Package.cmake
        DESTINATION lib/cmake/AppServerSdk)

# The configuration file ships in /etc/appserver/, where the host reads it
# when none lies beside the executable; dpkg keeps a user's edits (a
# conffile). As shipped (etc/appserver.json) it spells out defaults only, so
# installing it changes nothing. Installed to another prefix, it lands in
# <prefix>/etc.
set(config_example "${PROJECT_SOURCE_DIR}/etc/appserver.json")
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(appserver_config_dir /etc/appserver)
  else()
    set(appserver_config_dir \"\${CMAKE_INSTALL_PREFIX}/etc/appserver\")
  endif()
  file(INSTALL DESTINATION \"\${appserver_config_dir}\" TYPE FILE RENAME appserver.json
       FILES \"${config_example}\")")
# The services' access logs (/var/log/appserver/<service>/access.log), which
# logrotate moves; it goes with the .deb only, since logrotate reads
# /etc/logrotate.d alone.
set(logrotate_file "${PROJECT_SOURCE_DIR}/packaging/debian/appserver-host.logrotate")
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    file(INSTALL DESTINATION /etc/logrotate.d TYPE FILE RENAME appserver-host FILES \"${logrotate_file}\")
  endif()")
file(WRITE ${CMAKE_BINARY_DIR}/debian/conffiles "/etc/appserver/appserver.json\n/etc/logrotate.d/appserver-host\n")

# The maintainer scripts: removal takes the services that the host's
# "/install" made with it, an upgrade restarts those that run, and purging
# removes their logs. prerm and postinst share how they find those units.
file(READ ${PROJECT_SOURCE_DIR}/packaging/debian/host-units.sh HOST_UNITS)
foreach(script IN ITEMS prerm postinst)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/${script}.in ${CMAKE_BINARY_DIR}/debian/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                                  WORLD_EXECUTE)
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian/conffiles ${CMAKE_BINARY_DIR}/debian/prerm
                                       ${CMAKE_BINARY_DIR}/debian/postinst
                                       ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)

# cpack (or the target package) in the build tree makes
# appserver-host_<version>_amd64.deb, installed under /usr. dpkg-shlibdeps
# finds its dependencies: Boost, Qt, libsystemd and the C++ runtime.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME appserver-host)
set(CPACK_PACKAGE_VENDOR "Varn")
set(CPACK_PACKAGE_CONTACT "Varn Application Server maintainers <appserver@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Application server host for catalog packages, with its SDK")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The configuration file's absolute destination goes below the staging tree.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What building a package against the installed SDK takes besides.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "g++, cmake, libboost-json1.81-dev")
include(CPack)

# The package author's guide and an example package to start from.
install(FILES docs/writing-a-catalog-package.md DESTINATION share/doc/appserver-host)
install(FILES packages/Echo/Echo.Package.cpp DESTINATION share/doc/appserver-host/examples/Echo)
