# The updater program: plain C++ and libc, linked with nothing of velquon.
file(GLOB VELQUON_UPDATER_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/cmd/updater/*.cpp)
add_executable(updater ${VELQUON_UPDATER_SOURCES})
target_compile_options(updater PRIVATE ${VELQUON_WARNINGS})
# velquon carries these bytes; debug information would only make it larger.
target_link_options(updater PRIVATE -s)

# The carried updater: a generated source holding the built program as a byte array.
set(VELQUON_UPDATER_BLOB ${PROJECT_BINARY_DIR}/generated/updater/updater_blob.cpp)
add_custom_command(
  OUTPUT ${VELQUON_UPDATER_BLOB}
  COMMAND ${CMAKE_COMMAND} -DINPUT=$<TARGET_FILE:updater> -DOUTPUT=${VELQUON_UPDATER_BLOB}
          -P ${PROJECT_SOURCE_DIR}/cmake/scripts/embed_updater.cmake
  DEPENDS updater ${PROJECT_SOURCE_DIR}/cmake/scripts/embed_updater.cmake
  COMMENT "Embedding the updater program"
  VERBATIM)
add_custom_target(updater_blob DEPENDS ${VELQUON_UPDATER_BLOB})
target_sources(velquon_core PRIVATE ${VELQUON_UPDATER_BLOB})
add_dependencies(velquon_core updater_blob)

if(VELQUON_BUILD_TESTS)
  # The same program with a short wait, so tests can watch it end a process that never exits.
  add_executable(updater-short-wait ${VELQUON_UPDATER_SOURCES})
  target_compile_options(updater-short-wait PRIVATE ${VELQUON_WARNINGS})
  target_compile_definitions(updater-short-wait PRIVATE VELQUON_UPDATER_WAIT_MS=500)
endif()
