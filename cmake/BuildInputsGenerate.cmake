# Writes the source file that defines quorl::version::CompiledBuildInputs().
#
# Run by the build (cmake -P) with
#   QUORL_BUILD_INPUTS_CONFIG  the configure-time settings: source directory, git
#                              executable and the inputs the packager fixed
#   QUORL_BUILD_INPUTS_OUTPUT  the .cpp file to write
# The file is rewritten only when an input changed. Unless the time is fixed
# (QUORL_BUILD_TIME or SOURCE_DATE_EPOCH), it is the time at which the build
# first saw the current inputs: refreshing it on every build would recompile and
# relink on every build, even when nothing else changed.

cmake_minimum_required(VERSION 3.25)

if(NOT QUORL_BUILD_INPUTS_CONFIG OR NOT QUORL_BUILD_INPUTS_OUTPUT)
  message(FATAL_ERROR "BuildInputsGenerate.cmake needs QUORL_BUILD_INPUTS_CONFIG and QUORL_BUILD_INPUTS_OUTPUT")
endif()
include("${QUORL_BUILD_INPUTS_CONFIG}")
include("${CMAKE_CURRENT_LIST_DIR}/WriteIfChanged.cmake")

# Runs git in the source directory; OUT_VAR gets its trimmed output, or is left
# unset when git fails.
function(_quorl_git out_var)
  unset(${out_var} PARENT_SCOPE)
  execute_process(
    COMMAND "${QUORL_GIT_EXECUTABLE}" --no-optional-locks -C "${QUORL_GIT_SOURCE_DIR}" ${ARGN}
    RESULT_VARIABLE rc
    OUTPUT_VARIABLE out
    ERROR_QUIET
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0)
    set(${out_var} "${out}" PARENT_SCOPE)
  endif()
endfunction()

# What git says about the checkout. A source tree that is not the top of a git
# checkout (an unpacked release, or a tree inside some unrelated repository)
# reports no source control, so it never borrows another repository's commit.
set(git_scm "")
set(git_tag "")
set(git_hash "")
set(git_short "")
set(git_count "0")
set(git_dirty "0")
if(QUORL_GIT_EXECUTABLE)
  _quorl_git(top rev-parse --show-toplevel)
  if(DEFINED top)
    file(REAL_PATH "${top}" top_real)
    file(REAL_PATH "${QUORL_GIT_SOURCE_DIR}" source_real)
    if(top_real STREQUAL source_real)
      set(git_scm "git")
      _quorl_git(hash rev-parse --verify HEAD)
      if(DEFINED hash)
        set(git_hash "${hash}")
        _quorl_git(short rev-parse --short HEAD)
        set(git_short "${short}")
        _quorl_git(tag describe --tags --abbrev=0 HEAD)
        if(DEFINED tag)
          set(git_tag "${tag}")
          _quorl_git(count rev-list --count "refs/tags/${tag}..HEAD")
          if(DEFINED count)
            set(git_count "${count}")
          endif()
        endif()
      endif()
      # Untracked files, such as a build directory inside the tree, do not make
      # the build dirty; changes to tracked files do.
      _quorl_git(status status --porcelain --untracked-files=no)
      if(NOT DEFINED status OR NOT status STREQUAL "")
        set(git_dirty "1")
      endif()
    endif()
  endif()
endif()

# Who built it and where.
set(env_user "$ENV{USER}")
if(env_user STREQUAL "")
  set(env_user "$ENV{LOGNAME}")
endif()
if(env_user STREQUAL "")
  execute_process(COMMAND id -un OUTPUT_VARIABLE env_user ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
cmake_host_system_information(RESULT env_host QUERY HOSTNAME)

# The value of each input: the packager's when defined, otherwise the detected one.
macro(_quorl_input name var default)
  if(DEFINED ${var})
    set(${name} "${${var}}")
  else()
    set(${name} "${default}")
  endif()
endmacro()
_quorl_input(repoUri QUORL_REPO_URI "(unknown)")
_quorl_input(sourceControl QUORL_SOURCE_CONTROL "${git_scm}")
_quorl_input(version QUORL_BUILD_TAG "${git_tag}")
_quorl_input(commitHash QUORL_BUILD_HASH "${git_hash}")
_quorl_input(commitShort QUORL_BUILD_SHORT_HASH "${git_short}")
_quorl_input(numCommitsAfterTag QUORL_BUILD_POST_TAG_COMMITS "${git_count}")
_quorl_input(isDirty QUORL_BUILD_DIRTY "${git_dirty}")
_quorl_input(buildUser QUORL_BUILD_USER "${env_user}")
_quorl_input(buildSudoUser QUORL_BUILD_SUDO_USER "$ENV{SUDO_USER}")
_quorl_input(buildHost QUORL_BUILD_HOST "${env_host}")

set(time_mode "now")
if(DEFINED QUORL_BUILD_TIME)
  set(time_mode "fixed")
  set(buildTime "${QUORL_BUILD_TIME}")
elseif(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(time_mode "fixed")
  set(buildTime "$ENV{SOURCE_DATE_EPOCH}")
  if(NOT buildTime MATCHES "^[0-9]+$")
    message(FATAL_ERROR "SOURCE_DATE_EPOCH is not a count of seconds: \"${buildTime}\"")
  endif()
endif()

# A C++ string literal holding VALUE exactly. Every "?" is escaped, so that no
# "??x" in VALUE can read as a trigraph in a compiler that still honours them.
function(_quorl_literal out_var value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  string(REPLACE "?" "\\?" value "${value}")
  string(REPLACE "\n" "\\n" value "${value}")
  string(REPLACE "\r" "\\r" value "${value}")
  string(REPLACE "\t" "\\t" value "${value}")
  set(${out_var} "\"${value}\"" PARENT_SCOPE)
endfunction()

set(fields repoUri sourceControl version commitHash commitShort numCommitsAfterTag isDirty buildTime buildUser
    buildSudoUser buildHost)

# The state that decides whether the file must change: every input, with the
# time only when it is fixed.
set(state "mode ${time_mode}\n")
foreach(f IN LISTS fields)
  if(NOT f STREQUAL "buildTime" OR time_mode STREQUAL "fixed")
    _quorl_literal(lit "${${f}}")
    string(APPEND state "${f} ${lit}\n")
  endif()
endforeach()

# The Debian package's version, from the same inputs as the agent's own: the
# tag without its "v" when the commit is tagged, "+gitN.HASH" after N commits
# past the tag, "0~HASH" without a tag (older than any release), and "+dirty"
# for uncommitted changes. Characters that a Debian version cannot hold become
# dots.
string(REGEX REPLACE "^[vV]" "" package_version "${version}")
if(package_version STREQUAL "")
  set(package_version "0~${commitShort}")
  if(commitShort STREQUAL "")
    set(package_version "0~unknown")
  endif()
elseif(NOT package_version MATCHES "^[0-9]")
  set(package_version "0~${package_version}")
elseif(numCommitsAfterTag MATCHES "^[0-9]+$" AND NOT numCommitsAfterTag EQUAL 0)
  string(APPEND package_version "+git${numCommitsAfterTag}.${commitShort}")
endif()
if(isDirty STREQUAL "1")
  if(package_version MATCHES "\\+")
    string(APPEND package_version ".dirty")
  else()
    string(APPEND package_version "+dirty")
  endif()
endif()
string(REGEX REPLACE "[^A-Za-z0-9.+~]" "." package_version "${package_version}")
# Read by CPack (packaging/cpack_project_config.cmake); rewritten only on change.
quorl_write_if_changed("${QUORL_BUILD_INPUTS_OUTPUT}.package-version.cmake"
                       "set(CPACK_PACKAGE_VERSION [[${package_version}]])\n")

set(state_file "${QUORL_BUILD_INPUTS_OUTPUT}.state")
if(EXISTS "${QUORL_BUILD_INPUTS_OUTPUT}" AND EXISTS "${state_file}")
  file(READ "${state_file}" old_state)
  if(old_state STREQUAL state)
    return()
  endif()
endif()

if(time_mode STREQUAL "now")
  string(TIMESTAMP buildTime "%s" UTC)
endif()

set(body "")
foreach(f IN LISTS fields)
  _quorl_literal(lit "${${f}}")
  string(APPEND body "      /* ${f} */ ${lit},\n")
endforeach()

file(WRITE "${QUORL_BUILD_INPUTS_OUTPUT}.tmp"
"// Generated by the build from the checkout and the build environment; do not edit.

#include \"version/build_inputs.hpp\"

namespace quorl::version {

BuildInputs CompiledBuildInputs() {
  return BuildInputs{
${body}  };
}

}  // namespace quorl::version
")
file(RENAME "${QUORL_BUILD_INPUTS_OUTPUT}.tmp" "${QUORL_BUILD_INPUTS_OUTPUT}")
file(WRITE "${state_file}" "${state}")
