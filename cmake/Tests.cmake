find_package(GTest REQUIRED)
include(GoogleTest)

# Test peers (fake backend, client and terminal simulators) and shared test helpers.
file(GLOB_RECURSE VELQUON_PEER_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/peers/*.cpp)
list(FILTER VELQUON_PEER_SOURCES EXCLUDE REGEX "_main\\.cpp$")
file(GLOB_RECURSE VELQUON_TEST_SUPPORT CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/*.cpp)
add_library(velquon_test_peers STATIC ${VELQUON_PEER_SOURCES} ${VELQUON_TEST_SUPPORT}
            ${PROJECT_SOURCE_DIR}/tests/support/empty.cpp)
target_include_directories(velquon_test_peers PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_compile_options(velquon_test_peers PRIVATE ${VELQUON_WARNINGS})
target_link_libraries(velquon_test_peers PUBLIC velquon_core GTest::gmock)

# Standalone peer programs: tests/peers/<name>_main.cpp -> bin/<name>
file(GLOB VELQUON_PEER_MAINS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/peers/*_main.cpp)
foreach(src ${VELQUON_PEER_MAINS})
  get_filename_component(name ${src} NAME_WE)
  string(REGEX REPLACE "_main$" "" name ${name})
  string(REPLACE "_" "-" name ${name})
  add_executable(${name} ${src})
  target_compile_options(${name} PRIVATE ${VELQUON_WARNINGS})
  target_link_libraries(${name} PRIVATE velquon_test_peers)
endforeach()

# Areas whose cases start whole programs with a web view and an X server of their own: each case
# keeps more than one core busy, and on a loaded machine takes minutes where the others take seconds.
# CTest counts them as two jobs. Their bounds, and those of the `.whole` entries (every case of a
# binary, twice), stand over ctest's --timeout, which is meant for one case: they are only there to
# end a run that hangs.
set(VELQUON_HEAVY_TEST_AREAS desktop)

# The cases' own code is compiled at -O1, where -O2 costs a third more processor time in these
# template-heavy files; the code they test keeps the build's optimisation.
set(VELQUON_CASE_OPTIMISATION $<$<CONFIG:RelWithDebInfo,Release>:-O1>)

# One gtest binary per area: tests/<area>/*.cpp -> bin/test_<area>
file(GLOB VELQUON_TEST_AREAS LIST_DIRECTORIES true CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/*)
foreach(dir ${VELQUON_TEST_AREAS})
  if(NOT IS_DIRECTORY ${dir})
    continue()
  endif()
  get_filename_component(area ${dir} NAME)
  if(area STREQUAL "peers" OR area STREQUAL "support" OR area STREQUAL "e2e" OR area STREQUAL "fuzz")
    continue()
  endif()
  # The desktop tests start the desktop program (see cmake/areas/desktop.cmake).
  if(area STREQUAL "desktop" AND NOT VELQUON_BUILD_GUI)
    continue()
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT srcs)
    continue()
  endif()
  add_executable(test_${area} ${srcs})
  target_compile_options(test_${area} PRIVATE ${VELQUON_WARNINGS} ${VELQUON_CASE_OPTIMISATION})
  target_link_libraries(test_${area} PRIVATE velquon_test_peers GTest::gmock GTest::gtest_main)
  set(case_properties "")
  # A `.whole` entry takes as long as all the binary's cases twice: CTest starts the costliest
  # first, so that none of them is left running alone at the end of a run.
  set(whole_properties TIMEOUT 1800 COST 1000)
  if(area IN_LIST VELQUON_HEAVY_TEST_AREAS)
    set(case_properties PROCESSORS 2 TIMEOUT 900)
    set(whole_properties PROCESSORS 2 TIMEOUT 3600 COST 2000)
  endif()
  # Listing the cases of a sanitized binary on a busy machine can take longer than the default 5 s,
  # and a listing that times out stops the whole CTest run.
  gtest_discover_tests(test_${area} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES ENVIRONMENT "VELQUON_BIN_DIR=${CMAKE_BINARY_DIR}/bin" ${case_properties})
  # The whole binary in one process, twice and shuffled: no case may depend on another's leftovers.
  add_test(NAME test_${area}.whole COMMAND test_${area} --gtest_repeat=2 --gtest_shuffle)
  set_tests_properties(test_${area}.whole PROPERTIES ENVIRONMENT "VELQUON_BIN_DIR=${CMAKE_BINARY_DIR}/bin"
                                                     ${whole_properties})
endforeach()
