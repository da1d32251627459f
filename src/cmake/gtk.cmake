# The GTK/WebKitGTK platform's libraries and the desktop program: the application on the GTK
# platform, never on the in-memory one.
target_link_libraries(orbelune_platform_gtk PRIVATE PkgConfig::GTK3 PkgConfig::WEBKIT)

add_executable(orbelune ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
target_link_libraries(orbelune PRIVATE orbelune_lib orbelune_platform_gtk project_options)
add_dependencies(orbelune orbelune_layers)
