# libFuzzer targets: tests/fuzz/<name>.cpp -> bin/fuzz_<name>, each with tests/fuzz/corpus/<name>/.
# In this build every object of the core carries the fuzzer's coverage and the sanitizers. A target
# links only the core's objects it reaches, so most take nothing of src/app; the test areas that CI
# runs under the sanitizers are built in the same folder, from the same objects.
add_custom_target(fuzz_targets)
file(GLOB VELQUON_FUZZ_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/fuzz/*.cpp)
foreach(src ${VELQUON_FUZZ_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  add_executable(fuzz_${name} ${src})
  target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR})
  target_compile_options(fuzz_${name} PRIVATE ${VELQUON_WARNINGS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(fuzz_${name} PRIVATE velquon_core)
  add_dependencies(fuzz_targets fuzz_${name})
endforeach()
