# Core library: everything under src/ but the GTK shell, which only the desktop program links.
file(GLOB_RECURSE VELQUON_CORE_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*.cpp)
list(FILTER VELQUON_CORE_SOURCES EXCLUDE REGEX "/src/platform/gtk_[^/]*$")

add_library(velquon_core STATIC ${VELQUON_CORE_SOURCES})
target_include_directories(velquon_core PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
target_compile_options(velquon_core PRIVATE ${VELQUON_WARNINGS})
target_compile_definitions(velquon_core PUBLIC
  VELQUON_BACKEND_HOST="${VELQUON_BACKEND_HOST}"
  VELQUON_BACKEND_WS_PORT=${VELQUON_BACKEND_WS_PORT}
  VELQUON_BACKEND_HTTP_PORT=${VELQUON_BACKEND_HTTP_PORT}
  VELQUON_GEO_SERVICE_URL="${VELQUON_GEO_SERVICE_URL}"
  VELQUON_WEATHER_SERVICE_URL="${VELQUON_WEATHER_SERVICE_URL}"
  VELQUON_CITY_SEARCH_SERVICE_URL="${VELQUON_CITY_SEARCH_SERVICE_URL}")
target_link_libraries(velquon_core PUBLIC
  Threads::Threads Boost::headers nlohmann_json::nlohmann_json SQLite::SQLite3
  CURL::libcurl OpenSSL::SSL OpenSSL::Crypto)

# Extra build steps of individual areas (generated sources, programs) live beside them.
file(GLOB VELQUON_AREA_CMAKE CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/areas/*.cmake)
foreach(f ${VELQUON_AREA_CMAKE})
  include(${f})
endforeach()

if(VELQUON_BUILD_TESTS)
  enable_testing()
  include(cmake/Tests.cmake)
endif()

if(VELQUON_BUILD_FUZZ)
  include(cmake/Fuzz.cmake)
endif()

if(VELQUON_BUILD_BENCH)
  find_package(benchmark QUIET)
  if(benchmark_FOUND)
    file(GLOB VELQUON_BENCH_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/bench/*.cpp)
    foreach(src ${VELQUON_BENCH_SOURCES})
      get_filename_component(name ${src} NAME_WE)
      add_executable(bench_${name} ${src})
      target_compile_options(bench_${name} PRIVATE ${VELQUON_WARNINGS})
      target_link_libraries(bench_${name} PRIVATE velquon_core benchmark::benchmark_main)
    endforeach()
  endif()
  # The load program drives the test host with the test peers' fixture and bridge client.
  if(TARGET velquon_test_peers)
    file(GLOB VELQUON_LOAD_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/bench/load/*.cpp)
    add_executable(velquon-load ${VELQUON_LOAD_SOURCES})
    target_compile_options(velquon-load PRIVATE ${VELQUON_WARNINGS})
    target_link_libraries(velquon-load PRIVATE velquon_test_peers)
    # What the controller holds when peers that need no login push at its bounds.
    add_executable(velquon-bounds ${PROJECT_SOURCE_DIR}/bench/bounds/main.cpp)
    target_compile_options(velquon-bounds PRIVATE ${VELQUON_WARNINGS})
    target_link_libraries(velquon-bounds PRIVATE velquon_test_peers)
  endif()
endif()
