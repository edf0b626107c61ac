# Copies files into a directory that only its owner may write, as the host
# demands of a package directory, whatever the umask.
#   cmake -D DESTINATION=<dir> -D FILES=<file;file...> -D STAMP=<file> -P Copy.Into.Directory.cmake
set(readable_by_all OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(MAKE_DIRECTORY "${DESTINATION}")
file(CHMOD "${DESTINATION}" PERMISSIONS ${readable_by_all})
file(COPY ${FILES} DESTINATION "${DESTINATION}" FILE_PERMISSIONS ${readable_by_all})
file(TOUCH "${STAMP}")
