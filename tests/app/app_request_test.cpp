/*
 * Tests how a request from a page turns into a response. The request text is reduced to a path and
 * looked up in an asset table, with index.html as the fallback; the entry found gets a content
 * type, and an HTML page also gets a policy carrying its own hashes and nonces. Where exact text
 * matters, a counting nonce source replaces the default one, and page_policy is also called
 * directly. The closing tests use the program's embedded pages and the handler that turns a
 * response into status, headers and body.
 */
#include "config/app_request.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "config/app_context.hpp"
#include "config/asset_handler.hpp"

namespace orbelune::config {
// Declared outside the unnamed namespace so that it keeps external linkage. Inside it, the same
// declaration would name a different function, local to this file.
AssetTable fixture_assets();

namespace {

const std::string kPolicy = content_security_policy();

// The fixture page's inline scripts, digested with `openssl dgst -sha256 -binary | base64`.
const std::string kLdJsonHash = "'sha256-AR8Asp1vSWaS+Ca3ukE/GeJv3sYidngYvXsi46LRoSE='";
const std::string kInlineHash = "'sha256-xm3DpN2HX2Hjxjxoqvur3JDWFbQZdfzGpHBiiXc/JNQ='";

// Copies the body bytes into a string so that the tests can search it as text.
std::string text_of(const AppResponse& response) { return {response.body.begin(), response.body.end()}; }

// The counter lives in the closure, which is why the lambda is mutable. The first call gives the
// start value itself, so 42 yields 42, 43, 44, and a test can write the expected nonce literally.
NonceSource counting_nonces(std::uint64_t first) {
  return [next = first]() mutable -> std::optional<std::uint64_t> { return next++; };
}

TEST(ServeAppRequest, RequestsFindTheirEntries) {
  struct Case {
    const char* request;
    const char* served;
  };
  // Scheme, host, query and fragment play no part in the lookup. A path without a file of its own
  // can match the index.html of a directory, as "/privacy" does, or its name plus ".html", as
  // "/splashscreen" does. "%69" decodes to "i" and finds "/assets/main.js", while "%zz" is no
  // valid escape and ends at the fallback page.
  const Case cases[] = {
      {"index.html?annotation=main", "/index.html"},
      {"/index.html#top", "/index.html"},
      {"orbelune://localhost/index.html?annotation=main#x", "/index.html"},
      {"orbelune://localhost", "/index.html"},
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/privacy", "/privacy/index.html"},
      {"/privacy/", "/privacy/index.html"},
      {"privacy", "/privacy/index.html"},
      {"/app", "/app/index.html"},
      {"/splashscreen", "/splashscreen.html"},
      {"splashscreen.html", "/splashscreen.html"},
      {"/servers/123/channels", "/index.html"},
      {"/assets/main.js?v=2", "/assets/main.js"},
      {"/assets/ma%69n.js", "/assets/main.js"},
      {"/assets/%zz.js", "/index.html"},
      {"/assets/../index.html", "/index.html"},
  };
  const AssetTable table = fixture_assets();
  for (const auto& c : cases) {
    auto response = serve_app_request(table, kPolicy, c.request);
    ASSERT_TRUE(response.has_value()) << c.request;
    EXPECT_EQ(response->path, c.served) << c.request;
    // The served path decides this, not the requested one: "/servers/123/channels" ends at
    // index.html and so carries a policy.
    EXPECT_EQ(response->content_security_policy.has_value(), response->path.ends_with(".html")) << c.request;
  }
}

TEST(ServeAppRequest, ContentTypes) {
  struct Case {
    const char* path;
    const char* type;
  };
  // The extension decides, whatever its case. It follows the last dot of the file name, so a name
  // with ".worklet-" in the middle is still JavaScript, and the dot in "/dir.d/file" does not
  // count. A missing or unknown extension gives application/octet-stream.
  const Case cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-Ds0Ztyn5.js", "text/javascript; charset=utf-8"},
      {"/assets/airPlayPcm.worklet-Do4yZ2j7.js", "text/javascript; charset=utf-8"},
      {"/assets/chunk.mjs", "text/javascript; charset=utf-8"},
      {"/assets/index.CSS", "text/css; charset=utf-8"},
      {"/icon-192.png", "image/png"},
      {"/icons.svg", "image/svg+xml"},
      {"/assets/inter-latin.woff2", "font/woff2"},
      {"/site.webmanifest", "application/manifest+json"},
      {"/robots.txt", "text/plain; charset=utf-8"},
      {"/sitemap.xml", "application/xml"},
      {"/data.json", "application/json"},
      {"/favicon.ico", "image/x-icon"},
      {"/LICENSE", "application/octet-stream"},
      {"/archive.unknown", "application/octet-stream"},
      {"/dir.d/file", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_of(c.path), c.type) << c.path;

  auto worklet = serve_app_request(fixture_assets(), kPolicy, "/assets/pcm.worklet.js");
  ASSERT_TRUE(worklet.has_value());
  EXPECT_EQ(worklet->content_type, "text/javascript; charset=utf-8");
  EXPECT_FALSE(worklet->content_security_policy.has_value());
}

// The route has no entry, so index.html answers. Its two hashes go at the end of the existing
// script-src. The base policy has no style-src, so one is appended last, with 'self' and the first
// nonce, 42.
TEST(ServeAppRequest, PagePolicyCarriesItsHashesAndStyleNonce) {
  auto response = serve_app_request(fixture_assets(), kPolicy, "/some/route", counting_nonces(42));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->path, "/index.html");
  const std::string expected =
      "default-src 'self' orbelune: ipc: https: data: blob: 'unsafe-inline'; "
      "connect-src 'self' ipc: ipc://localhost http: https: ws: wss:; "
      "media-src 'self' data: blob: mediastream: http: https:; "
      "img-src 'self' data: blob: http: https:; "
      "worker-src blob:; "
      "script-src 'self' 'unsafe-inline' 'unsafe-eval' " +
      kLdJsonHash + " " + kInlineHash +
      "; "
      "style-src 'self' 'nonce-42';";
  EXPECT_EQ(response->content_security_policy, expected);
  const std::string body = text_of(*response);
  // The nonce in the markup must equal the one in the policy, since a browser matches the two
  // before it applies the style element.
  EXPECT_NE(body.find("<style nonce=\"42\">"), std::string::npos);
  EXPECT_EQ(body.find(kStyleNoncePlaceholder), std::string::npos);
}

// No nonce source is passed, so the default one runs and its values cannot be written down
// beforehand. The test captures them from policy and body by pattern and compares the two.
TEST(ServeAppRequest, SplashHasOnlyTheCommonHashesAndAMatchingNonce) {
  const AssetTable table = fixture_assets();
  auto first = serve_app_request(table, kPolicy, "splashscreen.html");
  auto second = serve_app_request(table, kPolicy, "splashscreen.html");
  ASSERT_TRUE(first.has_value() && second.has_value());
  ASSERT_TRUE(first->content_security_policy.has_value());
  EXPECT_NE(first->content_security_policy->find("script-src 'self' 'unsafe-inline' 'unsafe-eval';"), std::string::npos)
      << "no page hashes and no common ones in this build";
  const std::regex source("style-src 'self' 'nonce-([0-9]+)';");
  // The tag is matched in upper case and with its media attribute, so filling in the nonce must
  // leave the rest of the tag as written.
  const std::regex attribute("<STYLE nonce=\"([0-9]+)\" media=\"screen\">");
  std::smatch policy_nonce;
  std::smatch body_nonce;
  const std::string policy = *first->content_security_policy;
  const std::string body = text_of(*first);
  ASSERT_TRUE(std::regex_search(policy, policy_nonce, source)) << policy;
  ASSERT_TRUE(std::regex_search(body, body_nonce, attribute)) << body;
  EXPECT_EQ(policy_nonce[1].str(), body_nonce[1].str());
  EXPECT_NE(*first->content_security_policy, *second->content_security_policy) << "each serving has fresh nonces";
}

TEST(ServeAppRequest, EveryPlaceholderGetsItsOwnNonce) {
  auto page = serve_app_request(fixture_assets(), kPolicy, "/app/", counting_nonces(7));
  ASSERT_TRUE(page.has_value());
  EXPECT_NE(text_of(*page).find("<style nonce=\"7\">"), std::string::npos) << "a stale nonce is replaced";

  // The lists are script nonces, style nonces, page hashes and common hashes. The existing
  // script-src keeps its place, gains the 'self' it lacked and then nonces 5 and 6. The img-src
  // directive is untouched, and the missing style-src is appended with nonce 9.
  EXPECT_EQ(page_policy("script-src 'unsafe-eval'; img-src data:;", {5, 6}, {9}, {}, {}),
            "script-src 'self' 'unsafe-eval' 'nonce-5' 'nonce-6'; img-src data:; style-src 'self' 'nonce-9';");
  const HashSource style_hash{HashKind::Style, "'sha256-s'"};
  const HashSource script_hash{HashKind::Script, "'sha256-c'"};
  const HashSource common[] = {script_hash};
  // The kind of a hash picks its directive, not the list it came in: the script hash from the
  // common list goes to script-src, the style hash from the page's list to style-src. Both
  // directives are new here and start with 'self'.
  EXPECT_EQ(page_policy("default-src 'self';", {}, {}, std::span(&style_hash, 1), common),
            "default-src 'self'; script-src 'self' 'sha256-c'; style-src 'self' 'sha256-s';");
  // With nothing to add, neither directive is created and the policy stays as it was.
  EXPECT_EQ(page_policy("default-src 'self';", {}, {}, {}, {}), "default-src 'self';");
}

TEST(ServeAppRequest, FailuresAndFallbacks) {
  // The page's style element needs a nonce, so a source that yields nothing fails the whole
  // request instead of leaving a placeholder in the markup.
  auto no_random = serve_app_request(fixture_assets(), kPolicy, "/index.html",
                                     []() -> std::optional<std::uint64_t> { return std::nullopt; });
  EXPECT_FALSE(no_random.has_value()) << "a page is not served without its nonces";

  auto without_policy = serve_app_request(fixture_assets(), "", "/index.html");
  ASSERT_TRUE(without_policy.has_value());
  EXPECT_FALSE(without_policy->content_security_policy.has_value());

  // The fallback itself needs index.html, so an empty table leaves nothing to answer with.
  EXPECT_FALSE(serve_app_request(AssetTable{}, kPolicy, "/index.html").has_value()) << "no index.html at all";

  // A stream that does not decompress counts as missing and falls through to the page.
  const AssetTable fixture = fixture_assets();
  const AssetEntry* index = fixture.find("/index.html");
  ASSERT_NE(index, nullptr);
  // A working index entry is copied in beside the broken one, because the fallback needs a page it
  // can serve.
  const AssetEntry entries[] = {{"/broken.js", "not a brotli stream", 40}, *index};
  const AssetTable broken{entries, {}, {}};
  auto response = serve_app_request(broken, kPolicy, "/broken.js");
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->path, "/index.html");
}

TEST(ServeAppRequest, ServesTheProgramsOwnPages) {
  auto context = app_context(embedded_assets());
  ASSERT_TRUE(context.has_value());
  for (const auto& window : context->windows) {
    auto response = serve_app_request(*context, window.page);
    ASSERT_TRUE(response.has_value()) << window.page;
    // The configured page has no leading slash and the served path has one. This check matters
    // because a page absent from the assets would still get a response, namely the fallback
    // index.html.
    EXPECT_EQ(response->path, "/" + window.page);
    EXPECT_TRUE(response->content_security_policy.has_value());
  }
  auto overlay = serve_app_request(*context, "index.html?annotation=main");
  ASSERT_TRUE(overlay.has_value());
  EXPECT_EQ(overlay->path, "/index.html");
}

}  // namespace
}  // namespace orbelune::config

namespace orbelune::config {
namespace {

TEST(AssetHandler, AnswersWithTheServedHeaders) {
  auto handler = make_asset_handler(fixture_assets(), content_security_policy());
  auto page = handler("/index.html?annotation=main");
  EXPECT_EQ(page.status, 200);
  // A page has two headers, type and then policy. The script below has only the type, since a
  // policy goes with HTML alone.
  ASSERT_EQ(page.headers.size(), 2u);
  EXPECT_EQ(page.headers[0], (std::pair<std::string, std::string>{"Content-Type", "text/html; charset=utf-8"}));
  EXPECT_EQ(page.headers[1].first, "Content-Security-Policy");
  EXPECT_FALSE(page.body.empty());

  auto script = handler("/assets/main.js");
  EXPECT_EQ(script.status, 200);
  ASSERT_EQ(script.headers.size(), 1u);
  EXPECT_EQ(script.headers[0].second, "text/javascript; charset=utf-8");

  // With no entry there is no fallback either, and the handler turns the empty result into a 404
  // status.
  auto missing = make_asset_handler(AssetTable{}, content_security_policy())("/index.html");
  EXPECT_EQ(missing.status, 404);
}

}  // namespace
}  // namespace orbelune::config
