# The compiled-in configuration and the embedded web client: build settings, the web build,
# the embed tool and the generated asset table (the orbelune_assets library).

set(ORBELUNE_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)

# Updater settings are build settings: a release build passes its own endpoints and the
# Base64 of its minisign public-key file. The default key's secret half was never kept.
set(ORBELUNE_UPDATE_ENDPOINT_CDN "https://cdn.orbelune.app/downloads/latest.json" CACHE STRING
    "First update endpoint (content-delivery host)")
set(ORBELUNE_UPDATE_ENDPOINT_WEB "https://orbelune.app/downloads/latest.json" CACHE STRING
    "Second update endpoint (main web host)")
set(ORBELUNE_UPDATE_PUBKEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMjU5QjY5MTAzREU1QkExOApSV1FZdXVVOUVHbWJKZmc2VFpOd1oveUZVRDErRi9BdTFxdjBoS29wU2daVE1RM1NrcnJVYks3awo="
    CACHE STRING "Base64 of the minisign public-key file that update packages must verify with")
option(ORBELUNE_DEV_SERVER "Development build: pages may come from the web client's development server" OFF)

foreach(endpoint ORBELUNE_UPDATE_ENDPOINT_CDN ORBELUNE_UPDATE_ENDPOINT_WEB)
  if(NOT ${endpoint} MATCHES "^https://[A-Za-z0-9.-]+(:[0-9]+)?/[A-Za-z0-9._~/-]*$")
    message(FATAL_ERROR "${endpoint} must be an https address: ${${endpoint}}")
  endif()
endforeach()
# 152 characters for most keys; fewer when the key id begins with a zero digit, which
# minisign leaves out of the file's comment.
string(LENGTH "${ORBELUNE_UPDATE_PUBKEY}" pubkey_length)
math(EXPR pubkey_remainder "${pubkey_length} % 4")
if(pubkey_length LESS 132 OR pubkey_length GREATER 152 OR NOT pubkey_remainder EQUAL 0
   OR NOT ORBELUNE_UPDATE_PUBKEY MATCHES "^[A-Za-z0-9+/]+=*$")
  message(FATAL_ERROR "ORBELUNE_UPDATE_PUBKEY must be the Base64 of a minisign public-key file (base64 -w0 of the .pub file)")
endif()
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/config/build_settings.hpp.in ${ORBELUNE_GENERATED_DIR}/config/build_settings.hpp)

# The default window icon: the 32 x 32 RGBA pixels of the icon set, as a byte array.
set(icon_file ${CMAKE_CURRENT_SOURCE_DIR}/config/icons/32x32.rgba)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${icon_file})
file(READ ${icon_file} icon_hex HEX)
string(LENGTH "${icon_hex}" icon_hex_length)
if(NOT icon_hex_length EQUAL 8192)
  message(FATAL_ERROR "${icon_file} must hold 32 x 32 RGBA pixels (4096 bytes)")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," icon_bytes "${icon_hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n    " icon_bytes "${icon_bytes}")
file(CONFIGURE OUTPUT ${ORBELUNE_GENERATED_DIR}/config/window_icon.cpp CONTENT
"// Generated from src/config/icons/32x32.rgba; do not edit.
#include \"config/window_icon.hpp\"

namespace orbelune::config {
namespace {
constexpr std::uint8_t kPixels[] = {
    ${icon_bytes}
};
}  // namespace

std::span<const std::uint8_t> window_icon_rgba() { return kPixels; }

}  // namespace orbelune::config
" @ONLY)

# The embed tool, with the program's own decoder so the table is checked as it will be read.
add_library(orbelune_asset_build STATIC
  ${CMAKE_SOURCE_DIR}/tools/asset_build.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/config/asset_table.cpp)
target_include_directories(orbelune_asset_build PUBLIC ${CMAKE_SOURCE_DIR}/tools ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(orbelune_asset_build PUBLIC project_options PkgConfig::BROTLIENC PkgConfig::BROTLIDEC
                      PkgConfig::OPENSSL)
add_executable(embed_assets ${CMAKE_SOURCE_DIR}/tools/embed_assets.cpp)
target_link_libraries(embed_assets PRIVATE orbelune_asset_build)

# The web client: npm ci when its packages are missing or the lock file changed, then its
# build; the stamp keeps it from running again while none of its inputs changed.
find_program(ORBELUNE_NPM npm REQUIRED)
set(ORBELUNE_WEB_DIR ${CMAKE_SOURCE_DIR}/web)
set(ORBELUNE_WEB_DIST ${ORBELUNE_WEB_DIR}/dist)
file(GLOB_RECURSE web_inputs CONFIGURE_DEPENDS ${ORBELUNE_WEB_DIR}/src/* ${ORBELUNE_WEB_DIR}/public/*)
list(APPEND web_inputs
  ${ORBELUNE_WEB_DIR}/index.html ${ORBELUNE_WEB_DIR}/splashscreen.html ${ORBELUNE_WEB_DIR}/package.json
  ${ORBELUNE_WEB_DIR}/package-lock.json ${ORBELUNE_WEB_DIR}/tsconfig.json ${ORBELUNE_WEB_DIR}/vite.config.ts
  ${CMAKE_SOURCE_DIR}/tools/npm_project.cmake)
set(web_stamp ${CMAKE_CURRENT_BINARY_DIR}/web-build.stamp)
# The pages are outputs too, so a removed dist/ is built again.
add_custom_command(OUTPUT ${web_stamp} ${ORBELUNE_WEB_DIST}/index.html ${ORBELUNE_WEB_DIST}/splashscreen.html
  COMMAND ${CMAKE_COMMAND} -DNPM=${ORBELUNE_NPM} -DPROJECT_DIR=${ORBELUNE_WEB_DIR} -DRUN_SCRIPT=build
          -P ${CMAKE_SOURCE_DIR}/tools/npm_project.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${web_stamp}
  DEPENDS ${web_inputs}
  COMMENT "Building the web client"
  VERBATIM)

set(assets_source ${ORBELUNE_GENERATED_DIR}/config/embedded_assets.cpp)
add_custom_command(OUTPUT ${assets_source}
  COMMAND embed_assets --input ${ORBELUNE_WEB_DIST} --output ${assets_source} --function embedded_assets
          --require /index.html --require /splashscreen.html
  DEPENDS embed_assets ${web_stamp}
  COMMENT "Embedding the web client"
  VERBATIM)

add_library(orbelune_assets STATIC ${assets_source} ${ORBELUNE_GENERATED_DIR}/config/window_icon.cpp)
target_include_directories(orbelune_assets PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(orbelune_assets PRIVATE project_options)

# The configuration reads the build settings and the icon, and answers the embedded table.
target_include_directories(orbelune_config PRIVATE ${ORBELUNE_GENERATED_DIR})
target_link_libraries(orbelune_config PUBLIC orbelune_assets)
