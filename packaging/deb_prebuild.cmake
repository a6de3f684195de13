# Run by CPack after it installed the project into its staging tree and before
# it builds the Debian package: turns the plain installation into what Debian
# Policy asks of a package.

set(usr "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr")
if(NOT EXISTS "${usr}/bin/quorl_agent")
  message(FATAL_ERROR "deb_prebuild: no ${usr}/bin/quorl_agent in the staging tree")
endif()

# Debug symbols and the compilers' identification notes are left out, as
# dh_strip leaves them out.
execute_process(
  COMMAND "${CPACK_QUORL_STRIP}" --remove-section=.comment --remove-section=.note "${usr}/bin/quorl_agent"
  COMMAND_ERROR_IS_FATAL ANY)

# Manual pages and the changelog are compressed; -n keeps the name and time out
# of the gzip header, so that the package is reproducible.
function(_quorl_gzip from to)
  get_filename_component(dir "${to}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  execute_process(COMMAND gzip -9nc "${from}" OUTPUT_FILE "${to}" COMMAND_ERROR_IS_FATAL ANY)
endfunction()
_quorl_gzip("${usr}/${CPACK_QUORL_MANDIR}/man8/quorl_agent.8" "${usr}/${CPACK_QUORL_MANDIR}/man8/quorl_agent.8.gz")
file(REMOVE "${usr}/${CPACK_QUORL_MANDIR}/man8/quorl_agent.8")
# The changelog's entry carries the package's own version, which comes from the
# same build inputs as the agent's -v, so that no hand-written number can fall
# behind them.
file(READ "${CPACK_QUORL_PACKAGING_DIR}/debian/changelog.in" changelog)
string(FIND "${changelog}" "@QUORL_PACKAGE_VERSION@" at)
if(at EQUAL -1 OR CPACK_PACKAGE_VERSION STREQUAL "")
  message(FATAL_ERROR "deb_prebuild: no version for the changelog entry")
endif()
string(REPLACE "@QUORL_PACKAGE_VERSION@" "${CPACK_PACKAGE_VERSION}" changelog "${changelog}")
# Written beside the staging tree, not in it, so that it cannot end up in the package.
set(changelog_file "${CPACK_TEMPORARY_INSTALL_DIRECTORY}.changelog")
file(WRITE "${changelog_file}" "${changelog}")
_quorl_gzip("${changelog_file}" "${usr}/${CPACK_QUORL_DOCDIR}/changelog.gz")
file(REMOVE "${changelog_file}")

# The settings file is the package's conffile, where the service reads it; a
# copy stays among the examples, as shipped, to compare an edited one with.
file(MAKE_DIRECTORY "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/etc/default")
file(COPY_FILE "${usr}/${CPACK_QUORL_DOCDIR}/examples/quorl-agent.default"
     "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/etc/default/quorl-agent")
