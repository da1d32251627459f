/*
 * Checks the settings the program is built with, and the version and address parsers that go with
 * them. The context tests build a fresh context from the embedded assets through one shared helper
 * and compare its policy, windows, package data and updater settings with literal values or build
 * settings. The parser tests need no context and run tables of accepted, refused and ordered
 * texts. No state passes from one test to another, so their order does not matter.
 */
#include "config/app_context.hpp"
#include "config/build_settings.hpp"

#include <gtest/gtest.h>

#include <compare>
#include <string>

namespace orbelune::config {
namespace {

// A failed build is recorded with EXPECT, which does not stop the test, so the helper must still
// return something. It then gives back a default context rather than dereferencing an empty
// result, and the caller's own checks go on from there.
AppContext built() {
  auto context = build_app_context(embedded_assets());
  EXPECT_TRUE(context.has_value());
  return context ? std::move(*context) : AppContext{};
}

// The comparison covers the whole string, so the order of directives, the spaces and the closing
// semicolon all count. The free function and the built context are both held to it, which shows
// that building leaves the text unaltered.
TEST(AppContext, PolicyIsTheExactTextWithThisBuildsSchemes) {
  const std::string expected =
      "default-src 'self' orbelune: ipc: https: data: blob: 'unsafe-inline'; "
      "connect-src 'self' ipc: ipc://localhost http: https: ws: wss:; "
      "media-src 'self' data: blob: mediastream: http: https:; "
      "img-src 'self' data: blob: http: https:; "
      "worker-src blob:; "
      "script-src 'self' 'unsafe-inline' 'unsafe-eval';";
  EXPECT_EQ(content_security_policy(), expected);
  EXPECT_EQ(built().content_security_policy, expected);
}

TEST(AppContext, SplashThenMainWithTheirAttributes) {
  AppContext context = built();
  // The references below index into the vector, so a wrong count has to stop the test here.
  ASSERT_EQ(context.windows.size(), 2u);
  const WindowConfig& splash = context.windows[0];
  const WindowConfig& main = context.windows[1];
  EXPECT_EQ(splash.label, "splashscreen");
  EXPECT_EQ(splash.page, "splashscreen.html");
  EXPECT_EQ(splash.inner_size, (LogicalSize{440, 300}));
  EXPECT_FALSE(splash.min_inner_size.has_value());
  EXPECT_FALSE(splash.resizable);
  EXPECT_FALSE(splash.decorations);
  EXPECT_TRUE(splash.visible);
  EXPECT_TRUE(splash.always_on_top);
  EXPECT_TRUE(splash.skip_taskbar);

  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.page, "index.html");
  EXPECT_EQ(main.inner_size, (LogicalSize{1280, 800}));
  // The minimum is an optional compared with a plain size, so an empty one fails here too.
  EXPECT_EQ(main.min_inner_size, (LogicalSize{800, 560}));
  EXPECT_FALSE(main.max_inner_size.has_value());
  EXPECT_TRUE(main.resizable);
  EXPECT_TRUE(main.decorations);
  // Main starts hidden while the splash starts visible, so only the splash is on screen until
  // something shows main.
  EXPECT_FALSE(main.visible);
  EXPECT_FALSE(main.always_on_top);
  EXPECT_FALSE(main.skip_taskbar);

  for (const WindowConfig* w : {&splash, &main}) {
    EXPECT_EQ(w->title, "Orbelune");
    EXPECT_TRUE(w->center);
    EXPECT_TRUE(w->create_at_start);
    EXPECT_TRUE(w->focus);
    EXPECT_FALSE(w->fullscreen);
    EXPECT_FALSE(w->transparent);
    EXPECT_FALSE(w->zoom_hotkeys);
    EXPECT_FALSE(w->https_scheme);
  }
  // Comparing addresses shows that the lookup hands out the element inside this context and not a
  // copy. Labels match by case, and an unknown one gives null.
  EXPECT_EQ(context.window("main"), &context.windows[1]);
  EXPECT_EQ(context.window("Main"), nullptr);
}

TEST(AppContext, IdentityPackageAndIcon) {
  AppContext context = built();
  EXPECT_EQ(context.product_name, "Orbelune");
  EXPECT_EQ(context.package.name, "Orbelune");
  EXPECT_EQ(context.package.version, (SemanticVersion{0, 1, 4, "", ""}));
  EXPECT_EQ(context.package.version.to_string(), "0.1.4");
  EXPECT_EQ(context.package.description, "Orbelune Desktop");
  EXPECT_EQ(context.package.build_unit_name, "orbelune");
  EXPECT_TRUE(context.package.authors.empty());
  // 4096 bytes is a 32 by 32 image at four bytes a pixel: 32 * 32 * 4.
  EXPECT_EQ(context.window_icon_rgba.size(), 4096u);
  EXPECT_EQ(context.installer_icons.size(), 5u);
  EXPECT_FALSE(context.dev_url.has_value());
}

TEST(AppContext, UpdaterUsesTwoHttpsEndpointsAndAMinisignKey) {
  AppContext context = built();
  // The endpoints are build settings (the test build points both at loopback), so the
  // context must carry this build's two, content-delivery host first.
  ASSERT_EQ(context.updater.endpoints.size(), 2u);
  EXPECT_EQ(context.updater.endpoints[0], ORBELUNE_UPDATE_ENDPOINT_CDN);
  EXPECT_EQ(context.updater.endpoints[1], ORBELUNE_UPDATE_ENDPOINT_WEB);
  for (const auto& endpoint : context.updater.endpoints) {
    EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
  }
  EXPECT_EQ(context.updater.public_key.size(), 152u);
  EXPECT_EQ(context.updater.windows_install_mode, "passive");
  // The expected text takes its values from the context, so this pins the key names, their order
  // and the lack of spaces. The values are pasted in unescaped, which matches only while they hold
  // no character that JSON escapes.
  EXPECT_EQ(updater_settings_json(context.updater),
            "{\"endpoints\":[\"" + context.updater.endpoints[0] + "\",\"" + context.updater.endpoints[1] +
                "\"],\"pubkey\":\"" + context.updater.public_key + "\",\"windows\":{\"installMode\":\"passive\"}}");
}

TEST(SemanticVersionParse, AcceptsAndRefuses) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"0.1.4", true},    {"1.2.3-beta.1+build.5", true},
      {"01.2.3", false},  {"1.2", false},
      {"1.2.3.4", false}, {"1.2.x", false},
      {"1.2.3-", false},  {"", false},
  };
  for (const auto& c : cases) {
    auto v = SemanticVersion::parse(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << c.text;
    if (v) {
      // Accepted texts must come back unchanged, so parsing "1.2.3-beta.1+build.5" may lose
      // neither the pre-release nor the build part.
      EXPECT_EQ(v->to_string(), c.text);
    }
  }
}

TEST(SemanticVersionPrecedence, OrdersReleasesAsSemanticVersioningDoes) {
  // Each row is later than the one before; semver.org's own chain of pre-releases among them.
  const char* ascending[] = {
      "0.1.4-beta",       "0.1.4",      "0.1.5",        "0.1.10",
      "0.9.99",           "0.10.0",     "1.0.0-alpha",  "1.0.0-alpha.1",
      "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
      "1.0.0-rc.1",       "1.0.0",      "1.0.1",        "2.0.0-0",
      "2.0.0-9",          "2.0.0-10",   "2.0.0-a",      "18446744073709551615.0.0",
  };
  // Each text is compared with all 20, 400 pairs in all, which covers both directions and equality
  // with itself. The index is the expected rank, so a new text must go in at its place in the
  // order. The last major number is 2^64 - 1, the largest that 64 unsigned bits hold.
  for (std::size_t i = 0; i < std::size(ascending); ++i) {
    auto a = SemanticVersion::parse(ascending[i]);
    ASSERT_TRUE(a.has_value()) << ascending[i];
    for (std::size_t j = 0; j < std::size(ascending); ++j) {
      auto b = SemanticVersion::parse(ascending[j]);
      ASSERT_TRUE(b.has_value()) << ascending[j];
      // "0.1.5" at index 2 against "0.1.10" at index 3 must give less, so 5 and 10 compare as
      // numbers; as text, "10" would come before "5".
      EXPECT_EQ(compare_precedence(*a, *b), std::weak_ordering(i <=> j)) << ascending[i] << " against " << ascending[j];
    }
  }
  struct Equivalent {
    const char* a;
    const char* b;
  };
  // Build metadata after the plus sign has no say in precedence, so these pairs are equivalent
  // though their texts differ.
  const Equivalent same[] = {{"1.0.0+build.1", "1.0.0+build.2"}, {"1.0.0-rc.1+x", "1.0.0-rc.1"}};
  for (const auto& c : same)
    EXPECT_EQ(compare_precedence(*SemanticVersion::parse(c.a), *SemanticVersion::parse(c.b)),
              std::weak_ordering::equivalent)
        << c.a << " against " << c.b;
}

TEST(UrlParse, DevelopmentAddressAndRefusals) {
  auto url = Url::parse("http://localhost:5173/");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->host, "localhost");
  EXPECT_EQ(url->port, 5173);
  EXPECT_EQ(url->path, "/");
  EXPECT_EQ(url->to_string(), "http://localhost:5173/");
  EXPECT_EQ(url->origin(), "http://localhost:5173");
  // The port is dropped because 443 is the default for https, while 5173 above is not the default
  // for http and stays. An origin has no path either, so "/x" goes.
  EXPECT_EQ(Url::parse("https://localhost:443/x")->origin(), "https://localhost");
  // In turn: no "://" after a scheme, a scheme that is neither http nor https, an empty host, port
  // 0, a port one above the 16-bit limit of 65535, and user information before the host.
  for (const char* bad :
       {"localhost:5173", "ftp://x/", "http://:80/", "http://a:0/", "http://a:65536/", "http://u@h/"}) {
    EXPECT_FALSE(Url::parse(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace orbelune::config
