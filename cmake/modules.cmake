# Every folder under src/ is one static library named vh_<folder>; its sources are the
# .cc files in it (sub-folders included), so adding a file needs no edit here.
function(vornhold_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER sources EXCLUDE REGEX ".*/main\\.cc$")
  if(sources)
    add_library(vh_${name} STATIC ${sources})
    target_include_directories(vh_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(vh_${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(vh_${name} INTERFACE)
    target_include_directories(vh_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(vh_${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# One gtest executable per test folder: tests/<name>/**/*_test.cc (sub-folders included, so a
# folder may be split by topic with no edit here), linked to DEPS. A folder marked DATABASE reaches
# the private MariaDB, which is started once per ctest run before its first such test; its tests
# share test_db.pictures, so they never run at the same time as each other. The other folders'
# tests run without the database. LABELS are given to each of the folder's tests.
function(vornhold_tests name)
  cmake_parse_arguments(ARG "DATABASE" "" "DEPS;LABELS" ${ARGN})
  set(properties "")
  if(ARG_LABELS)
    set(properties LABELS "${ARG_LABELS}")
  endif()
  if(ARG_DATABASE)
    list(APPEND properties FIXTURES_REQUIRED mariadb RESOURCE_LOCK test_db_pictures)
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*_test.cc)
  if(NOT sources)
    return()
  endif()
  add_executable(${name}_tests ${sources})
  # The headers at the top of the folder (fixtures, fakes) are found by their bare name from
  # every sub-folder too.
  target_include_directories(${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/${name})
  target_link_libraries(${name}_tests PRIVATE vh_test_support ${ARG_DEPS} GTest::gtest_main
                        GTest::gmock)
  gtest_discover_tests(${name}_tests
    DISCOVERY_TIMEOUT 60
    PROPERTIES
      ENVIRONMENT "VORNHOLD_TEST_SANDBOX=${VORNHOLD_SANDBOX_DIR}"
      TIMEOUT 300
      # A test that cannot run here (GTEST_SKIP) shows as skipped, not passed.
      SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]"
      ${properties})
endfunction()
