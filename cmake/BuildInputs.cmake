# The eleven build-time inputs that the agent reports about itself.
#
# quorl_build_inputs(TARGET) adds to TARGET a source file, generated in the build
# directory, that defines quorl::version::CompiledBuildInputs(). A custom target
# runs BuildInputsGenerate.cmake on every build; the script asks git about the
# checkout and rewrites the file only when an input changed, so a new commit shows
# without reconfiguring and an unchanged tree recompiles nothing.
#
# Packagers may fix any input with a cache variable. A variable that is defined
# wins even when empty (-DQUORL_BUILD_SUDO_USER= drops the sudo user):
#   QUORL_REPO_URI                 repository URI ("(unknown)" when not given)
#   QUORL_SOURCE_CONTROL           source-control name ("git" for a checkout)
#   QUORL_BUILD_TAG                tag, normally vMAJOR.MINOR.PATCH
#   QUORL_BUILD_HASH               full commit hash
#   QUORL_BUILD_SHORT_HASH         abbreviated commit hash
#   QUORL_BUILD_POST_TAG_COMMITS   commits after the tag, in decimal
#   QUORL_BUILD_DIRTY              "1" for uncommitted changes, "0" otherwise
#   QUORL_BUILD_TIME               seconds since the Unix epoch
#   QUORL_BUILD_USER               user that ran the build
#   QUORL_BUILD_SUDO_USER          real user behind the build user under sudo
#   QUORL_BUILD_HOST               host that ran the build
# Without QUORL_BUILD_TIME, the environment's SOURCE_DATE_EPOCH at build time
# gives the time; without either, the current time does.

set(QUORL_BUILD_INPUT_VARS
    QUORL_REPO_URI QUORL_SOURCE_CONTROL QUORL_BUILD_TAG QUORL_BUILD_HASH QUORL_BUILD_SHORT_HASH
    QUORL_BUILD_POST_TAG_COMMITS QUORL_BUILD_DIRTY QUORL_BUILD_TIME QUORL_BUILD_USER
    QUORL_BUILD_SUDO_USER QUORL_BUILD_HOST)

# The inputs that would otherwise come from git; tests that compare the compiled
# inputs with the checkout read this list from the global property of that name.
set(QUORL_BUILD_GIT_INPUT_VARS
    QUORL_SOURCE_CONTROL QUORL_BUILD_TAG QUORL_BUILD_HASH QUORL_BUILD_SHORT_HASH
    QUORL_BUILD_POST_TAG_COMMITS QUORL_BUILD_DIRTY)

set(QUORL_BUILD_INPUTS_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/BuildInputsGenerate.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/WriteIfChanged.cmake")

# Appends to OUT_VAR a set() line that reproduces VALUE exactly, whatever
# characters it holds, by choosing a bracket length that VALUE does not close.
function(_quorl_bracket_set out_var name value)
  set(eq "")
  # The closing bracket follows VALUE directly, so a trailing "]" counts too.
  while("${value}]" MATCHES "]${eq}]")
    string(APPEND eq "=")
  endwhile()
  set(${out_var} "${${out_var}}set(${name} [${eq}[${value}]${eq}])\n" PARENT_SCOPE)
endfunction()

function(quorl_build_inputs target)
  find_package(Git QUIET)
  set(dir "${CMAKE_CURRENT_BINARY_DIR}")
  set(config "${dir}/build_inputs_config.cmake")
  set(output "${dir}/build_inputs_generated.cpp")

  set(text "# Written by CMake at configure time; read by BuildInputsGenerate.cmake.\n")
  _quorl_bracket_set(text QUORL_GIT_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
  _quorl_bracket_set(text QUORL_GIT_EXECUTABLE "${GIT_EXECUTABLE}")
  set(overridden "")
  foreach(var IN LISTS QUORL_BUILD_INPUT_VARS)
    if(DEFINED ${var})
      _quorl_bracket_set(text ${var} "${${var}}")
      if(var IN_LIST QUORL_BUILD_GIT_INPUT_VARS)
        list(APPEND overridden ${var})
      endif()
    endif()
  endforeach()
  # Written only on change, so reconfiguring alone does not touch the build.
  quorl_write_if_changed("${config}" "${text}")
  set_property(GLOBAL PROPERTY QUORL_BUILD_GIT_OVERRIDES "${overridden}")
  # The Debian package takes its version from the file the script writes here.
  set_property(GLOBAL PROPERTY QUORL_PACKAGE_VERSION_FILE "${output}.package-version.cmake")

  add_custom_target(quorl_build_inputs
    COMMAND "${CMAKE_COMMAND}" "-DQUORL_BUILD_INPUTS_CONFIG=${config}" "-DQUORL_BUILD_INPUTS_OUTPUT=${output}"
            -P "${QUORL_BUILD_INPUTS_SCRIPT}"
    BYPRODUCTS "${output}"
    COMMENT "Checking the build-time inputs"
    VERBATIM)
  target_sources(${target} PRIVATE "${output}")
  add_dependencies(${target} quorl_build_inputs)
endfunction()
