/*
 * Checks how a page address is reduced to its origin and what then follows from it: which
 * addresses are the application's own pages or asset requests, and which may use media. It also
 * checks which permission and event names are accepted. The tests call functions on plain strings
 * and share no state, so their order does not matter.
 */
#include "platform/page_origin.hpp"

#include <gtest/gtest.h>

namespace orbelune::platform {
namespace {

TEST(PageOrigin, OriginOfAnAddress) {
  struct Case {
    const char* uri;
    const char* origin;
  };
  const Case cases[] = {
      {"orbelune://localhost/index.html?annotation=a", "orbelune://localhost"},
      {"HTTPS://Example.COM:8443/x#y", "https://example.com:8443"},
      {"http://localhost", "http://localhost"},
      {"https://localhost?x", "https://localhost"},
      {"file:///etc/passwd", "file://"},
      {"about:blank", ""},
      {"://nohost", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_of(c.uri), c.origin) << c.uri;
}

TEST(PageOrigin, OwnPagesAndAssetPaths) {
  struct Case {
    const char* uri;
    bool own_page;
    const char* path;  // null: not an asset request
  };
  const Case cases[] = {
      {"orbelune://localhost/index.html?annotation=a", true, "/index.html?annotation=a"},
      {"orbelune://localhost/", true, "/"},
      {"orbelune://localhost", false, "/"},
      {"orbelune://localhost?x=1", false, "/?x=1"},
      {"orbelune://localhost.evil/index.html", false, nullptr},
      {"orbelune://localhost:8080/index.html", false, nullptr},
      {"orbelune://other/index.html", false, nullptr},
      {"https://localhost/index.html", false, nullptr},
      {"ipc://localhost/close_splashscreen", false, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_own_page(c.uri), c.own_page) << c.uri;
    std::string path;
    EXPECT_EQ(asset_request_path(c.uri, path), c.path != nullptr) << c.uri;
    if (c.path) {
      EXPECT_EQ(path, c.path) << c.uri;
    }
  }
}

TEST(PageOrigin, MediaGrantsGoByOrigin) {
  // The port is part of the origin, so granting 5173 covers neither 5174 nor an address without a
  // port.
  const std::vector<std::string> granted{"orbelune://localhost", "http://localhost:5173"};
  struct Case {
    const char* uri;
    bool granted;
  };
  const Case cases[] = {
      {"orbelune://localhost/index.html?annotation=a", true},
      {"orbelune://localhost", true},
      {"ORBELUNE://LOCALHOST/", true},
      {"http://localhost:5173/src/main.ts", true},
      {"http://localhost/", false},
      {"https://localhost/", false},
      {"http://localhost:5174/", false},
      {"http://127.0.0.1:5173/", false},
      {"orbelune://localhost.evil/", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(media_origin_granted(granted, c.uri), c.granted) << c.uri;
  EXPECT_FALSE(media_origin_granted({}, "orbelune://localhost/"));
  for (const char* name : {"microphone", "camera"}) EXPECT_TRUE(media_permission_name(name));
  for (const char* name : {"geolocation", "notifications", "display-capture", "Microphone", ""})
    EXPECT_FALSE(media_permission_name(name)) << name;
}

TEST(PageOrigin, EventNames) {
  EXPECT_TRUE(valid_event_name("screen-annotation-action"));
  EXPECT_TRUE(valid_event_name("app:window/resize_1"));
  // 256 characters is the longest name accepted.
  EXPECT_TRUE(valid_event_name(std::string(256, 'a')));
  EXPECT_FALSE(valid_event_name(std::string(257, 'a')));
  for (const char* bad : {"", "with space", "quote\"", "new\nline", "é", "a.b"})
    EXPECT_FALSE(valid_event_name(bad)) << bad;
}

}  // namespace
}  // namespace orbelune::platform
