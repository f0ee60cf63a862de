# Read by cpack before it makes a package (CPACK_PROJECT_CONFIG_FILE).  For
# the Debian package it fills Depends: the shared libraries the built tool
# links, each with the least version whose symbols the tool uses, as
# dpkg-shlibdeps (from dpkg-dev) reads them off the binary.  CPack's own use
# of dpkg-shlibdeps would need the file command besides; asked directly, it
# needs nothing more.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
if(NOT EXISTS "${CPACK_LUFRAC_BINARY}")
  message(FATAL_ERROR "${CPACK_LUFRAC_BINARY} is not built yet: build it first (cmake --build), then run cpack again")
endif()
find_program(LUFRAC_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(LUFRAC_DPKG dpkg)
if(NOT LUFRAC_DPKG_SHLIBDEPS OR NOT LUFRAC_DPKG)
  message(FATAL_ERROR
    "making the Debian package needs dpkg and dpkg-shlibdeps, which finds the versions of the C "
    "and C++ libraries the tool needs: on Debian, install dpkg-dev (as root: apt-get install "
    "--no-install-recommends dpkg-dev), then run cpack again")
endif()
# dpkg-shlibdeps works in a source package's tree: an empty debian/control
# stands for one.
set(_work "${CPACK_LUFRAC_BINARY_DIR}/shlibdeps")
file(REMOVE_RECURSE "${_work}")
file(MAKE_DIRECTORY "${_work}/debian")
file(WRITE "${_work}/debian/control" "")
execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C ${LUFRAC_DPKG_SHLIBDEPS} -O "-e${CPACK_LUFRAC_BINARY}"
                WORKING_DIRECTORY "${_work}"
                RESULT_VARIABLE _status OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
file(REMOVE_RECURSE "${_work}")
if(NOT _status EQUAL 0 OR NOT _out MATCHES "shlibs:Depends=([^\n]+)")
  message(FATAL_ERROR "dpkg-shlibdeps could not list what ${CPACK_LUFRAC_BINARY} needs: ${_err}")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
