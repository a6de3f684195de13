# Read by cpack before it builds a package: the package's version is the one
# that the build compiled into the agent, written by BuildInputsGenerate.cmake.
if(NOT EXISTS "${CPACK_QUORL_PACKAGE_VERSION_FILE}")
  message(FATAL_ERROR "Build the agent before packaging it: ${CPACK_QUORL_PACKAGE_VERSION_FILE} is missing")
endif()
include("${CPACK_QUORL_PACKAGE_VERSION_FILE}")
if(NOT CPACK_QUORL_DEBIAN_RELEASE STREQUAL "")
  string(APPEND CPACK_PACKAGE_VERSION "~deb${CPACK_QUORL_DEBIAN_RELEASE}u1")
endif()
# CPack named its staging directory after the version it knew at configure
# time; named after the real one, no other version shows up in a build.
set(CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_NAME}-${CPACK_PACKAGE_VERSION}-${CPACK_SYSTEM_NAME}")
