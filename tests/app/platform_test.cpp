/*
 * Exercises the platform layer against a fake backend: the depth limit on command JSON, the single
 * answer of a command, the filter for addresses to open, and windows, events and commands.
 * Building an AppDefinition creates its windows and installs its invoke handler, which answers a
 * call through that call's Responder. The fake keeps a text log of requests, so a test can compare
 * their whole order at once.
 */
#include "platform/platform.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "platform/fake/fake_platform.hpp"

namespace orbelune::platform {
namespace {

TEST(CommandArguments, NestingDepthIsBounded) {
  struct Case {
    std::string text;
    bool within;
  };
  // Both bracket kinds count towards one depth: "{", "[" and 63 more "{" make 65 and are refused,
  // though never closed. Surplus closing brackets pass, since this measures depth and not whether
  // the text is valid JSON.
  const Case cases[] = {
      {"{}", true},
      {"{\"a\":[1,[2,{\"b\":3}]]}", true},
      {std::string(64, '[') + std::string(64, ']'), true},
      {std::string(65, '[') + std::string(65, ']'), false},
      {"{\"a\":[" + std::string(63, '{'), false},
      // Brackets inside strings, escaped quotes included, are text.
      {"{\"s\":\"" + std::string(100, '[') + "\\\"" + std::string(100, '{') + "\"}", true},
      {std::string(200, ']') + "[]", true},
  };
  for (const auto& c : cases) EXPECT_EQ(json_nesting_within(c.text, kMaxCommandJsonDepth), c.within) << c.text;
}

TEST(Responder, FirstAnswerWinsAcrossCopies) {
  // Declared outside the block so that it outlives both responders, whose destruction may still
  // deliver an answer.
  std::vector<CommandAnswer> delivered;
  {
    Responder a([&](CommandAnswer x) { delivered.push_back(std::move(x)); });
    Responder b = a;
    EXPECT_TRUE(b.resolve_json("{\"ok\":1}"));
    EXPECT_FALSE(a.reject("late"));
    EXPECT_FALSE(a.resolve_bytes({1, 2}));
    EXPECT_TRUE(a.answered());
  }
  // Counted after both copies are gone, which also shows that an answered call gets no extra error
  // when it is dropped.
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].kind, CommandAnswer::Kind::Json);
  EXPECT_EQ(delivered[0].text, "{\"ok\":1}");
}

TEST(Responder, DroppedUnansweredCallFailsOnce) {
  std::vector<CommandAnswer> delivered;
  {
    Responder a([&](CommandAnswer x) { delivered.push_back(std::move(x)); });
    Responder b = a;
  }
  // Two copies died unanswered, but the caller hears of it once.
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].kind, CommandAnswer::Kind::Error);
  EXPECT_EQ(delivered[0].text, "command dropped without an answer");
}

TEST(Responder, RacingAnswersDeliverExactlyOne) {
  std::atomic<int> count{0};
  Responder r([&](CommandAnswer) { ++count; });
  std::vector<std::thread> threads;
  // Each thread holds its own copy while r lives on past the count, so the one delivery comes from
  // a reject and not from a dropped call.
  for (int i = 0; i < 8; ++i) threads.emplace_back([r] { r.reject("x"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(count.load(), 1);
}

TEST(OpenableUrl, OnlyWebMailAndPhoneAddresses) {
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {
      {"https://example.com/a", true},
      {"http://example.com", true},
      {"mailto:a@b.c", true},
      {"tel:+123", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"https://", false},
      {"HTTPS://example.com", false},
      {"https://a\nb", false},
      {"", false},
      {"orbelune://localhost/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(openable_url(c.url), c.ok) << c.url;
}

TEST(FakePlatform, RecordsRequestsAndInjectedFailures) {
  fake::FakeBackend backend;
  AppDefinition definition;
  definition.windows.push_back(WindowAttributes{.label = "main", .url = "index.html", .visible = false});
  auto app = backend.build(std::move(definition));
  ASSERT_TRUE(app);
  auto& p = *backend.platform();
  // The failure is tied to this request and this window, so show_window on "main" still succeeds.
  p.fail("focus_window", "no focus", "main");
  EXPECT_TRUE(p.show_window("main"));
  EXPECT_EQ(p.focus_window("main").error(), "no focus");
  EXPECT_EQ(p.show_window("nope").error(), window_not_found_text("nope"));
  EXPECT_EQ(p.page_url("main").value(), "orbelune://localhost/index.html");
  // Requests that failed are logged too, both the injected failure and the one for an unknown
  // window.
  EXPECT_EQ(p.requests(), (std::vector<std::string>{"build_window main index.html", "show_window main",
                                                    "focus_window main", "show_window nope", "page_url main"}));
  EXPECT_TRUE(p.window("main")->visible);
  // A request made to fail leaves the window's state as it was.
  EXPECT_FALSE(p.window("main")->focused);
}

TEST(FakePlatform, DestroyFreesTheLabelAtOnce) {
  fake::FakePlatform p;
  WindowAttributes a{.label = "annotation", .url = "index.html?annotation=one"};
  ASSERT_TRUE(p.build_window(a));
  EXPECT_FALSE(p.build_window(a));
  ASSERT_TRUE(p.destroy_window("annotation"));
  // The new query tells the second window's address from the first one's, so a leftover entry
  // would show up below.
  a.url = "index.html?annotation=two";
  ASSERT_TRUE(p.build_window(a));
  EXPECT_EQ(p.page_url("annotation").value(), "orbelune://localhost/index.html?annotation=two");
}

// The registry is the base's: a backend only delivers. A listener may unlisten itself and emit
// from inside its call; events for one window and malformed names never reach it.
TEST(FakePlatform, NativeListenersHearBroadcastsOnly) {
  fake::FakePlatform p;
  std::vector<std::string> heard;
  // Captured by reference because listen returns the id only after the listener has been made; the
  // listener reads it when it is called.
  ListenerId once = 0;
  once = p.listen("ping", [&](std::string_view source, std::string_view payload) {
    heard.push_back(fmt::format("once {} {}", source, payload));
    p.unlisten(once);
    EXPECT_TRUE(p.emit("pong", "2"));
  });
  p.listen("pong", [&](std::string_view source, std::string_view payload) {
    heard.push_back(fmt::format("pong [{}] {}", source, payload));
  });
  // This ping logs "once main 1", then the emit inside it logs "pong [] 2" with an empty source.
  // The second ping finds no listener left, and the last pong is addressed to "main" alone.
  EXPECT_TRUE(p.emit_from("main", "ping", "1", std::nullopt));
  EXPECT_TRUE(p.emit("ping", "3"));
  EXPECT_TRUE(p.emit("pong", "4", "main"));
  EXPECT_EQ(p.emit("bad event", "5").error(), "invalid event name: bad event");
  EXPECT_EQ(heard, (std::vector<std::string>{"once main 1", "pong [] 2"}));
  // The outer ping is logged before the pong emitted during its delivery, and the refused name
  // leaves no entry.
  EXPECT_EQ(p.requests(), (std::vector<std::string>{"emit ping", "emit pong", "emit ping", "emit main pong"}));
  EXPECT_EQ(p.emitted().size(), 4u);
}

TEST(FakeBackend, UnknownCommandFailsWithNotFound) {
  fake::FakeBackend backend;
  AppDefinition definition;
  // Returning false leaves the call unanswered and tells the backend that the command is unknown;
  // true means the handler has taken it over.
  definition.invoke_handler = [](CommandCall& call) {
    if (call.command != "known") return false;
    call.responder.resolve_json("null");
    return true;
  };
  ASSERT_TRUE(backend.build(std::move(definition)));
  EXPECT_EQ(backend.invoke("main", "known").get()->text, "null");
  // The handler compares names exactly, so the capital letter makes this one unknown. The caller
  // still gets an answer, of kind Error.
  auto missing = backend.invoke("main", "Known").get();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->kind, CommandAnswer::Kind::Error);
  EXPECT_EQ(missing->text, command_not_found_text("Known"));
}

}  // namespace
}  // namespace orbelune::platform
