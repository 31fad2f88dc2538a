# The desktop executable: the core plus the window, the web view, the bridge
# and the page files compiled in as Qt resources.
find_package(Qt6 6.4 REQUIRED COMPONENTS Widgets WebEngineWidgets WebChannel)

file(GLOB LUMIVEX_APP_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/app/main*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/app/window*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/app/bridge*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/app/scheme_handler*.cpp)
list(FILTER LUMIVEX_APP_SOURCES EXCLUDE REGEX "_test\\.cpp$")
file(GLOB LUMIVEX_APP_HEADERS CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/app/main*.h
  ${CMAKE_CURRENT_SOURCE_DIR}/app/window*.h
  ${CMAKE_CURRENT_SOURCE_DIR}/app/bridge*.h
  ${CMAKE_CURRENT_SOURCE_DIR}/app/scheme_handler*.h)

qt_add_executable(lumivex ${LUMIVEX_APP_SOURCES} ${LUMIVEX_APP_HEADERS})
set_target_properties(lumivex PROPERTIES AUTOMOC ON MACOSX_BUNDLE ON OUTPUT_NAME lumivex)
target_link_libraries(lumivex PRIVATE lumivex_core Qt6::Widgets Qt6::WebEngineWidgets Qt6::WebChannel)
target_compile_options(lumivex PRIVATE -Wall -Wextra)

qt_add_resources(lumivex "page"
  PREFIX "/ui"
  BASE ${CMAKE_CURRENT_SOURCE_DIR}/ui
  FILES
    ${CMAKE_CURRENT_SOURCE_DIR}/ui/index.html
    ${CMAKE_CURRENT_SOURCE_DIR}/ui/styles.css
    ${CMAKE_CURRENT_SOURCE_DIR}/ui/app.js
    ${CMAKE_CURRENT_SOURCE_DIR}/ui/icon.png)
qt_add_resources(lumivex "bridge"
  PREFIX "/bridge"
  BASE ${CMAKE_CURRENT_SOURCE_DIR}/app
  FILES ${CMAKE_CURRENT_SOURCE_DIR}/app/bridge.js)
