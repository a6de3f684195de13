# quorl_module(NAME DEPS ...): one static library per subsystem folder, built from
# every .cpp in the calling folder. Linking only the listed DEPS keeps the layering
# of ARCHITECTURE.md honest: a forbidden include fails to link.
function(quorl_module name)
  cmake_parse_arguments(M "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${M_DEPS} quorl_sanitizers PRIVATE ${M_PRIVATE_DEPS} quorl_warnings)
endfunction()

# quorl_test(NAME SOURCES ... DEPS ... [LABELS ...] [TIMEOUT SECONDS]): a GoogleTest
# executable whose tests CTest finds when it runs (not at build time). TIMEOUT
# ends each test that runs longer, as a backstop for tests of code that must not
# block.
function(quorl_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} quorl_test_support GTest::gtest GTest::gmock GTest::gtest_main quorl_warnings quorl_sanitizers)
  target_compile_definitions(${name} PRIVATE
    QUORL_TEST_DATA="${PROJECT_SOURCE_DIR}/tests/data"
    QUORL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QUORL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(T_TIMEOUT)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}"
                         DISCOVERY_TIMEOUT 30)
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS "${T_LABELS}" DISCOVERY_TIMEOUT 30)
  endif()
endfunction()

# quorl_test_dir(DEPS ... [LABELS ...] [TIMEOUT SECONDS]): one test executable per
# *_test.cpp in the calling folder, named after the file.
function(quorl_test_dir)
  cmake_parse_arguments(D "" "TIMEOUT" "DEPS;LABELS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  foreach(t ${tests})
    get_filename_component(stem "${t}" NAME_WE)
    quorl_test(${stem} SOURCES ${t} DEPS ${D_DEPS} LABELS ${D_LABELS} TIMEOUT ${D_TIMEOUT})
  endforeach()
endfunction()
