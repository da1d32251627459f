# The GTK/WebKitGTK platform and the desktop program.
pkg_check_modules(ORBELUNE_GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(ORBELUNE_WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(ORBELUNE_FMT REQUIRED IMPORTED_TARGET fmt)
target_link_libraries(orbelune_core PUBLIC PkgConfig::ORBELUNE_FMT)

file(GLOB ORBELUNE_GTK_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/platform/gtk/*.cpp)
add_library(orbelune_gtk STATIC ${ORBELUNE_GTK_SOURCES})
target_link_libraries(orbelune_gtk
  PUBLIC orbelune_core
  PRIVATE project_options PkgConfig::ORBELUNE_GTK3 PkgConfig::ORBELUNE_WEBKIT PkgConfig::ORBELUNE_FMT)

add_executable(orbelune ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
target_link_libraries(orbelune PRIVATE orbelune_gtk project_options)
