# The desktop executable: the core plus the window, the web view, the bridge
# and the page files compiled in as Qt resources.
find_package(Qt6 6.4 REQUIRED COMPONENTS Widgets WebEngineWidgets WebChannel Network Quick OpenGL)

set(LUMIVEX_APP_SOURCES
  app/main.cpp app/main_quit_signals.cpp app/main_quit_signals.h
  app/window.cpp app/window.h app/window_request_guard.cpp app/window_request_guard.h
  app/bridge.cpp app/bridge.h app/scheme_handler.cpp app/scheme_handler.h
  app/single_instance.cpp app/single_instance.h app/render_backend.cpp app/render_backend.h)
list(TRANSFORM LUMIVEX_APP_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)

# The page: every file is listed, and the scheme handler serves only these.
set(LUMIVEX_PAGE_FILES
  index.html icon.png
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
  css/playground.css
  js/main.js js/startup.js js/bridge.js js/gpu_format.js js/ansi.js js/state.js js/util.js js/dom.js js/dialogs.js js/render.js js/actions.js
  js/form_checks.js js/addresses.js js/keylist.js js/views/servers.js js/views/notifications.js js/launch.js js/fit.js
  js/views/shared.js js/views/checks.js js/views/dashboard.js js/views/gpu.js js/views/models.js js/views/containers.js
  js/views/logs.js js/access.js js/views/access_card.js js/views/gpu_chart.js js/views/model_status.js js/views/model_watch.js js/watch.js js/serving_format.js js/views/settings.js js/views/vllm_form.js js/views/hub_form.js js/views/server_form.js js/views/notice.js
  js/views/downloads.js js/download_format.js js/views/launch_card.js js/views/playground.js)
list(TRANSFORM LUMIVEX_PAGE_FILES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ui/)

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
    Qt6::Quick Qt6::OpenGL)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  qt_add_resources(${target} "page"
    PREFIX "/ui"
    BASE ${CMAKE_CURRENT_SOURCE_DIR}/ui
    FILES ${LUMIVEX_PAGE_FILES})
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
