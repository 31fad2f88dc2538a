# The desktop executable: the core plus the window, the web view, the bridge
# and the page files compiled in as Qt resources.
find_package(Qt6 6.4 REQUIRED COMPONENTS Widgets WebEngineWidgets WebChannel Network Quick OpenGL)

set(LUMIVEX_APP_SOURCES
  app/main.cpp app/main_quit_signals.cpp app/main_quit_signals.h
  app/window.cpp app/window.h app/window_request_guard.cpp app/window_request_guard.h
  app/bridge.cpp app/bridge.h app/scheme_handler.cpp app/scheme_handler.h
  app/single_instance.cpp app/single_instance.h app/render_backend.cpp app/render_backend.h)
list(TRANSFORM LUMIVEX_APP_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)

# The page's sources: every file is listed. The scheme handler serves only
# what the build compiles in: the icon and style sheets as they are, and the
# start document and modules as ui/build/build_page.mjs builds them (below).
set(LUMIVEX_PAGE_ASSETS
  icon.png
  css/theme.css
  css/layout.css
  css/components.css
  css/forms.css
  css/dialogs.css
  css/servers.css
  css/notifications.css
  css/gpu.css
  css/logs.css
  css/launch.css
  css/model_status.css
  css/downloads.css
  css/model_watch.css
  css/playground.css)
set(LUMIVEX_PAGE_MODULES
  js/main.js js/page_modules.js js/startup.js js/bridge.js js/gpu_format.js js/ansi.js js/state.js js/util.js js/dom.js js/dialogs.js js/render.js js/actions.js
  js/form_checks.js js/addresses.js js/keylist.js js/views/servers.js js/views/notifications.js js/launch.js js/fit.js
  js/views/shared.js js/views/checks.js js/views/dashboard.js js/views/gpu.js js/views/models.js js/views/containers.js
  js/views/logs.js js/access.js js/views/access_card.js js/views/gpu_chart.js js/views/model_status.js js/views/model_watch.js js/watch.js js/serving_format.js js/views/settings.js js/views/vllm_form.js js/views/hub_form.js js/views/server_form.js js/views/notice.js
  js/views/downloads.js js/download_format.js js/views/launch_card.js js/views/playground.js)
list(TRANSFORM LUMIVEX_PAGE_ASSETS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ui/)
list(TRANSFORM LUMIVEX_PAGE_MODULES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ui/)

# The built page: esbuild (pinned in ui/build, installed by
# scripts/install-deps.sh with `npm ci`) bundles the modules into a few files,
# so that the window asks the scheme handler, which answers on the GUI thread,
# for a few files instead of one per module; the start document gets its
# style sheets, image and module preload links. rcc compiles the files it
# made into one object library that both executables link.
find_program(LUMIVEX_NODE node)
set(LUMIVEX_PAGE_BUILDER ${CMAKE_CURRENT_SOURCE_DIR}/ui/build)
if(NOT LUMIVEX_NODE OR NOT EXISTS ${LUMIVEX_PAGE_BUILDER}/node_modules/esbuild/package.json)
  message(FATAL_ERROR "esbuild, which builds the page, is not installed in ui/build (or node is missing): "
    "run scripts/install-deps.sh")
endif()
set(LUMIVEX_PAGE_OUT ${CMAKE_CURRENT_BINARY_DIR}/page)
add_custom_command(
  OUTPUT ${LUMIVEX_PAGE_OUT}/qrc_page_bundle.cpp
  COMMAND ${LUMIVEX_NODE} ${LUMIVEX_PAGE_BUILDER}/build_page.mjs ${CMAKE_CURRENT_SOURCE_DIR}/ui ${LUMIVEX_PAGE_OUT}
  COMMAND Qt6::rcc --name page_bundle --no-compress --output ${LUMIVEX_PAGE_OUT}/qrc_page_bundle.cpp
    ${LUMIVEX_PAGE_OUT}/page.qrc
  DEPENDS ${LUMIVEX_PAGE_MODULES} ${LUMIVEX_PAGE_ASSETS} ${CMAKE_CURRENT_SOURCE_DIR}/ui/index.html
    ${LUMIVEX_PAGE_BUILDER}/build_page.mjs ${LUMIVEX_PAGE_BUILDER}/node_modules/esbuild/package.json
  COMMENT "Building the page with esbuild"
  VERBATIM)
add_library(lumivex_page OBJECT ${LUMIVEX_PAGE_OUT}/qrc_page_bundle.cpp)
target_link_libraries(lumivex_page PRIVATE Qt6::Core)

# Libraries of the page from pinned npm packages (ui/vendor, installed by
# scripts/install-deps.sh with `npm ci`), compiled in under /ui/vendor.
set(LUMIVEX_UPLOT_DIR ${CMAKE_CURRENT_SOURCE_DIR}/ui/vendor/node_modules/uplot)
if(NOT EXISTS ${LUMIVEX_UPLOT_DIR}/dist/uPlot.esm.js)
  message(FATAL_ERROR "uPlot is not installed in ui/vendor: run scripts/install-deps.sh")
endif()
set(LUMIVEX_VENDOR_FILES ${LUMIVEX_UPLOT_DIR}/dist/uPlot.esm.js ${LUMIVEX_UPLOT_DIR}/dist/uPlot.min.css)

function(lumivex_add_app target)
  qt_add_executable(${target} ${LUMIVEX_APP_SOURCES})
  set_target_properties(${target} PROPERTIES AUTOMOC ON)
  target_link_libraries(${target} PRIVATE lumivex_core Qt6::Widgets Qt6::WebEngineWidgets Qt6::WebChannel Qt6::Network
    Qt6::Quick Qt6::OpenGL lumivex_page)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  qt_add_resources(${target} "page"
    PREFIX "/ui"
    BASE ${CMAKE_CURRENT_SOURCE_DIR}/ui
    FILES ${LUMIVEX_PAGE_ASSETS})
  qt_add_resources(${target} "vendor"
    PREFIX "/ui/vendor/uplot"
    BASE ${LUMIVEX_UPLOT_DIR}/dist
    FILES ${LUMIVEX_VENDOR_FILES})
  qt_add_resources(${target} "bridge"
    PREFIX "/bridge"
    BASE ${CMAKE_CURRENT_SOURCE_DIR}/app
    FILES ${CMAKE_CURRENT_SOURCE_DIR}/app/bridge.js)
endfunction()

lumivex_add_app(lumivex)
set_target_properties(lumivex PROPERTIES MACOSX_BUNDLE ON)

# A test build that serves local models with MLX on any host, so that the page
# tests can run a stand-in MLX server from the real window.
if(LUMIVEX_BUILD_TESTS)
  lumivex_add_app(lumivex_local_mlx)
  target_compile_definitions(lumivex_local_mlx PRIVATE LUMIVEX_TEST_LOCAL_MLX=1)
endif()
