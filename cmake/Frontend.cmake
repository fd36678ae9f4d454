# The pages: frontend/dist is built by npm (Vite) whenever a source of it or the lock file
# changes. The desktop program embeds frontend/dist and depends on velquon_frontend.
option(VELQUON_BUILD_FRONTEND "Build the pages (frontend/dist)" ON)

set(VELQUON_FRONTEND_DIR ${PROJECT_SOURCE_DIR}/frontend)
set(VELQUON_FRONTEND_DIST ${VELQUON_FRONTEND_DIR}/dist)

if(VELQUON_BUILD_FRONTEND)
  find_program(VELQUON_NPM npm REQUIRED)
  file(GLOB_RECURSE VELQUON_FRONTEND_SOURCES CONFIGURE_DEPENDS
    ${VELQUON_FRONTEND_DIR}/src/*
    ${VELQUON_FRONTEND_DIR}/public/*)
  list(APPEND VELQUON_FRONTEND_SOURCES
    ${VELQUON_FRONTEND_DIR}/index.html
    ${VELQUON_FRONTEND_DIR}/package.json
    ${VELQUON_FRONTEND_DIR}/package-lock.json
    ${VELQUON_FRONTEND_DIR}/vite.config.ts
    ${VELQUON_FRONTEND_DIR}/tsconfig.json
    ${VELQUON_FRONTEND_DIR}/tsconfig.app.json
    ${VELQUON_FRONTEND_DIR}/env.d.ts)
  add_custom_command(
    OUTPUT ${VELQUON_FRONTEND_DIST}/index.html
    COMMAND ${VELQUON_NPM} run build
    WORKING_DIRECTORY ${VELQUON_FRONTEND_DIR}
    DEPENDS ${VELQUON_FRONTEND_SOURCES}
    COMMENT "Building the pages"
    USES_TERMINAL
    VERBATIM)
  add_custom_target(velquon_frontend ALL DEPENDS ${VELQUON_FRONTEND_DIST}/index.html)
endif()
