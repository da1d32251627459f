# The GTK/WebKitGTK platform and the desktop program.
target_link_libraries(orbelune_core PUBLIC PkgConfig::FMT)

file(GLOB ORBELUNE_GTK_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/platform/gtk/*.cpp)
add_library(orbelune_gtk STATIC ${ORBELUNE_GTK_SOURCES})
target_link_libraries(orbelune_gtk
  PUBLIC orbelune_core
  PRIVATE project_options PkgConfig::GTK3 PkgConfig::WEBKIT PkgConfig::FMT)

add_executable(orbelune ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
target_link_libraries(orbelune PRIVATE orbelune_gtk project_options)
