# Drops the empty entries of an ELF file's run path, which the loader would
# read as the working directory:
#   cmake -DFILE=<file> -DREADELF=<readelf> -P Set.Runpath.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND "${READELF}" -d "${FILE}" OUTPUT_VARIABLE dynamic COMMAND_ERROR_IS_FATAL ANY)
if(NOT dynamic MATCHES "Library (runpath|rpath): \\[([^]]*)\\]")
  return()
endif()
set(run_path "${CMAKE_MATCH_2}")
string(REPLACE ":" ";" entries "${run_path}")
list(REMOVE_ITEM entries "")
list(JOIN entries ":" kept)
if(NOT kept STREQUAL run_path)
  file(RPATH_SET FILE "${FILE}" NEW_RPATH "${kept}")
endif()
