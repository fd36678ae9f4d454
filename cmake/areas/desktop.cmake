# The desktop program: the shell over GTK 3 and WebKit2GTK 4.1, the tray, and the built pages carried in
# the binary.
if(NOT VELQUON_BUILD_GUI)
  return()
endif()

find_package(PkgConfig REQUIRED)
pkg_check_modules(VELQUON_GTK REQUIRED IMPORTED_TARGET
                  gtk+-3.0 webkit2gtk-4.1 dbusmenu-glib-0.4)

set(VELQUON_PAGES_DIR "${PROJECT_SOURCE_DIR}/frontend/dist" CACHE PATH "Built pages carried by velquon")

file(GLOB VELQUON_GTK_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/platform/gtk_*.cpp)
add_library(velquon_gtk STATIC ${VELQUON_GTK_SOURCES})
target_compile_options(velquon_gtk PRIVATE ${VELQUON_WARNINGS})
target_link_libraries(velquon_gtk PUBLIC velquon_core PRIVATE PkgConfig::VELQUON_GTK)
# The tray keeps GTK's deprecated status icon, and says so before it includes GTK: one file at a time.
set_target_properties(velquon_gtk PROPERTIES UNITY_BUILD OFF)

set(VELQUON_EMBED ${PROJECT_SOURCE_DIR}/cmake/scripts/embed_files.cmake)
set(VELQUON_ICON_SOURCE ${PROJECT_BINARY_DIR}/generated/desktop/icon.cpp)
add_custom_command(
  OUTPUT ${VELQUON_ICON_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DFILE=${PROJECT_SOURCE_DIR}/cmd/velquon/icon.ico -DOUTPUT=${VELQUON_ICON_SOURCE}
          -DFUNCTION=EmbeddedIcon -DHEADER=embedded.h -DNAMESPACE=velquon::desktop -P ${VELQUON_EMBED}
  DEPENDS ${PROJECT_SOURCE_DIR}/cmd/velquon/icon.ico ${VELQUON_EMBED}
  COMMENT "Embedding the program icon"
  VERBATIM)

# velquon_desktop_program(<target> <pages folder> [<target that builds the folder>])
# The folder is read at build time (it may not exist when CMake runs), so its embedding runs on every
# build and rewrites its source only when a file changed.
function(velquon_desktop_program name pages)
  set(generated ${PROJECT_BINARY_DIR}/generated/desktop/${name}_pages.cpp)
  add_custom_target(${name}_pages
    COMMAND ${CMAKE_COMMAND} -DFOLDER=${pages} -DOUTPUT=${generated} -DFUNCTION=EmbeddedPages
            -DHEADER=embedded.h -DNAMESPACE=velquon::desktop -P ${VELQUON_EMBED}
    BYPRODUCTS ${generated}
    COMMENT "Embedding the pages of ${name}"
    VERBATIM)
  if(ARGC GREATER 2 AND TARGET ${ARGV2})
    add_dependencies(${name}_pages ${ARGV2})
  endif()
  add_executable(${name} ${PROJECT_SOURCE_DIR}/cmd/velquon/main.cpp ${generated} ${VELQUON_ICON_SOURCE})
  set_source_files_properties(${generated} ${VELQUON_ICON_SOURCE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  add_dependencies(${name} ${name}_pages)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/cmd/velquon)
  target_compile_options(${name} PRIVATE ${VELQUON_WARNINGS})
  target_link_libraries(${name} PRIVATE velquon_gtk PkgConfig::VELQUON_GTK)
endfunction()

# The pages target may be defined after this file; look for it once the whole project is read.
function(velquon_desktop_programs)
  velquon_desktop_program(velquon ${VELQUON_PAGES_DIR} velquon_frontend)
  if(VELQUON_BUILD_TESTS)
    # The same program carrying a small page of the tests' own that speaks the bridge, with the pages'
    # font stack beside it (copied on every build; the embedding rewrites only what changed).
    set(probe_pages ${PROJECT_BINARY_DIR}/generated/desktop/probe-page)
    add_custom_target(velquon-probe-page
      COMMAND ${CMAKE_COMMAND} -E copy_directory ${PROJECT_SOURCE_DIR}/tests/desktop/page ${probe_pages}
      COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/frontend/src/styles/fonts.css
              ${probe_pages}/assets/fonts.css
      COMMENT "Assembling the test page"
      VERBATIM)
    velquon_desktop_program(velquon-probe ${probe_pages} velquon-probe-page)
    if(TARGET test_desktop)
      # The tests look at the window through the X server, stand in for tray hosts (X and the session
      # bus) and start the programs they test.
      pkg_check_modules(VELQUON_X11 REQUIRED IMPORTED_TARGET x11 gio-2.0)
      target_link_libraries(test_desktop PRIVATE PkgConfig::VELQUON_X11)
      # Xlib's macros (Success, None, Bool) would reach every file after it in a batch.
      set_target_properties(test_desktop PROPERTIES UNITY_BUILD OFF)
      add_dependencies(test_desktop velquon velquon-probe)
      # The tests of the real pages need the pages built into velquon.
      if(TARGET velquon_frontend)
        target_compile_definitions(test_desktop PRIVATE VELQUON_DESKTOP_HAS_PAGES=1)
      endif()
      # Where the texts of the program and its pages are, for the test that every character draws.
      target_compile_definitions(test_desktop PRIVATE VELQUON_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    endif()
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL velquon_desktop_programs)
