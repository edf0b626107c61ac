# The Windows installer, appserver-host-setup.exe in the build tree, made
# with NSIS (Debian's nsis) from host/AppServer.Host.Setup.nsi and what bin/
# ships: the executables, the framework library, the example packages and
# the DLLs they need. The script takes the list of those files from a
# generated Shipped.Files.nsh, one "ShippedFile" line each, so that the
# uninstaller removes exactly what the installer put there.

find_program(APPSERVER_MAKENSIS makensis)
if(NOT APPSERVER_MAKENSIS)
  message(FATAL_ERROR "makensis builds the Windows installer; scripts/setup.sh --windows installs it (Debian's nsis)")
endif()

set(shipped_targets appserver-host appserver-catalog AppServerFramework Echo Orders boost_json boost_url)
set(shipped_lines "")
foreach(target IN LISTS shipped_targets)
  string(APPEND shipped_lines "!insertmacro ShippedFile \"$<TARGET_FILE_NAME:${target}>\"\n")
endforeach()
foreach(runtime IN LISTS APPSERVER_WIN32_RUNTIME_DLLS)
  get_filename_component(runtime_name ${runtime} NAME)
  string(APPEND shipped_lines "!insertmacro ShippedFile \"${runtime_name}\"\n")
endforeach()
set(shipped_files ${CMAKE_BINARY_DIR}/installer/Shipped.Files.nsh)
file(GENERATE OUTPUT ${shipped_files} CONTENT "${shipped_lines}")

set(setup_script ${PROJECT_SOURCE_DIR}/host/AppServer.Host.Setup.nsi)
set(APPSERVER_SETUP ${CMAKE_BINARY_DIR}/appserver-host-setup.exe)
add_custom_command(OUTPUT ${APPSERVER_SETUP}
  COMMAND ${APPSERVER_MAKENSIS} -V2 -DBIN_DIR=${CMAKE_RUNTIME_OUTPUT_DIRECTORY} -DFILES=${shipped_files}
          -DOUTFILE=${APPSERVER_SETUP} -DVERSION=${PROJECT_VERSION} ${setup_script}
  DEPENDS ${setup_script} ${shipped_files} ${shipped_targets} appserver-runtime-dlls
  COMMENT "Building the installer ${APPSERVER_SETUP}"
  VERBATIM)
add_custom_target(appserver-host-setup ALL DEPENDS ${APPSERVER_SETUP})
