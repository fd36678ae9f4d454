# The whole controller without a window, for black-box tests.
add_executable(velquon-testhost
  ${PROJECT_SOURCE_DIR}/cmd/testhost/main.cpp
  ${PROJECT_SOURCE_DIR}/cmd/testhost/bridge.cpp)
target_compile_options(velquon-testhost PRIVATE ${VELQUON_WARNINGS})
target_link_libraries(velquon-testhost PRIVATE velquon_core)
