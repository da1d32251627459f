/*
 * Drives the annotation overlay's commands against a fake platform. The fixture builds the program
 * with two windows and two monitors and sends each command under a window label, as a page would.
 * The tests then compare the answer's text, the platform requests in their order and the state of
 * the window. Clearing the request log just before a step makes the expected list exact for that
 * step. The last test calls the URL helpers directly, without the fixture.
 */
#include "annotation/annotation_window.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "lib/app_context.hpp"
#include "platform/fake/fake_platform.hpp"

namespace orbelune::annotation {
namespace {

using platform::CommandAnswer;
using platform::CommandArgs;
using Requests = std::vector<std::string>;

// The program's own dispatcher and bodies on the fake platform, called as pages call them.
class Overlay : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::AppDefinition definition;
    definition.invoke_handler = lib::app_invoke_handler();
    definition.access_gate = config::framework_operation_allowed;
    definition.windows.push_back({.label = "splashscreen", .url = "splashscreen.html"});
    definition.windows.push_back({.label = "main", .url = "index.html"});
    // A fatal failure here keeps the test body from running, which would otherwise use a platform
    // that was not built.
    ASSERT_TRUE(backend.build(std::move(definition)));
    // A second monitor left of the first, at twice the pixel density.
    platform().set_monitors(std::vector<platform::Monitor>{
        {"DP-1", {0, 0}, {2560, 1440}, {0, 0}, {2560, 1400}, 1.0},
        {"eDP-1", {-3840, 0}, {3840, 2160}, {-3840, 32}, {3840, 2128}, 2.0},
    });
    // Drops whatever the setup recorded, so a test's first expected list starts with its own
    // calls.
    platform().clear_requests();
  }

  platform::fake::FakePlatform& platform() { return *backend.platform(); }

  // Asynchronous commands answer from the runtime's threads: wait for it, bounded.
  CommandAnswer call(std::string label, std::string command, std::string json = "{}") {
    auto pending = backend.invoke(std::move(label), std::move(command), CommandArgs{false, std::move(json), {}});
    // At most 20000 sleeps of 1 ms: a command that never answers fails the test after some 20
    // seconds instead of hanging it.
    for (int i = 0; i < 20000 && !pending.get(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto answer = pending.get();
    EXPECT_TRUE(answer.has_value());
    // Without an answer the test is already marked as failed; the substitute lets it go on without
    // reading an empty optional.
    return answer.value_or(CommandAnswer::error("no answer"));
  }

  // The JSON is joined as plain text, so an owner with a quote or a backslash would break it.
  // Monitor 1 and owner ab give {"monitorIndex":1,"owner":"ab"}.
  CommandAnswer open(std::uint64_t monitor, const std::string& owner) {
    return call("main", "open_annotation",
                R"({"monitorIndex":)" + std::to_string(monitor) + R"(,"owner":")" + owner + R"("})");
  }

  // Empty when there is no overlay, so it can be compared before and after a call in either case.
  std::string overlay_url() {
    auto w = platform().window("annotation");
    return w ? w->url : "";
  }

  platform::fake::FakeBackend backend;
};

// The second monitor has scale 2.0 and is still listed as 3840 by 2160, not 1920 by 1080: the
// sizes are physical pixels.
TEST_F(Overlay, MonitorsAreListedForMainOnly) {
  EXPECT_EQ(call("main", "annotation_monitors").text,
            R"([{"index":0,"width":2560,"height":1440},{"index":1,"width":3840,"height":2160}])");
  EXPECT_EQ(platform().requests(), Requests{"available_monitors main"});
  // No window called "annotation" or "other" is open here, and they get the same refusal as the
  // existing splashscreen.
  for (const char* caller : {"annotation", "splashscreen", "other"})
    EXPECT_EQ(call(caller, "annotation_monitors").text, "Invalid window") << caller;
  // Having no monitors is a valid, empty answer, while a failed query passes its own text on.
  platform().set_monitors(std::vector<platform::Monitor>{});
  EXPECT_EQ(call("main", "annotation_monitors").text, "[]");
  platform().set_monitors(std::unexpected("no display"));
  EXPECT_EQ(call("main", "annotation_monitors").text, "no display");
}

// The list fixes the order: monitors and compositing are asked about before a window is replaced,
// and position, size and full screen follow. The geometry is the monitor's first pair, -3840,0 and
// 3840x2160, not the second, -3840,32 and 3840x2128.
TEST_F(Overlay, OpenBuildsTheOverlayHiddenOverTheWholeMonitorInPhysicalPixels) {
  EXPECT_EQ(open(1, "0f8e2c1a-7b3d").text, "null");
  EXPECT_EQ(platform().requests(),
            (Requests{"available_monitors main", "compositing_desktop",
                      "replace_window annotation index.html?annotation=0f8e2c1a-7b3d",
                      "set_position annotation -3840,0", "set_size annotation 3840x2160",
                      "fullscreen_on_monitor annotation 1", "set_content_protected annotation true"}));
  auto w = platform().window("annotation");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->url, "orbelune://localhost/index.html?annotation=0f8e2c1a-7b3d");
  EXPECT_FALSE(w->visible);
  EXPECT_EQ(w->physical_position, (platform::Position{-3840, 0}));
  EXPECT_EQ(w->physical_size, (platform::Size{3840, 2160}));
  EXPECT_EQ(w->fullscreen_monitor, std::optional<std::size_t>(1)) << "full screen on the chosen monitor";
  const auto& a = w->attributes;
  EXPECT_EQ(a.title, "Orbelune");
  EXPECT_FALSE(a.decorations);
  EXPECT_TRUE(a.transparent);
  EXPECT_TRUE(a.always_on_top);
  EXPECT_FALSE(a.always_on_bottom);
  EXPECT_TRUE(a.skip_taskbar);
  EXPECT_FALSE(a.visible);
  EXPECT_FALSE(a.resizable);
  EXPECT_FALSE(a.shadow);
  EXPECT_TRUE(a.content_protected);
  EXPECT_TRUE(a.focus && a.focusable && a.minimizable && a.maximizable && a.closable);

  // Its page shows it when ready.
  EXPECT_EQ(call("main", "show_annotation").text, "Invalid window");
  // Cleared after main's refused attempt, so the list below holds only what the overlay's own call
  // asked for: show, then focus.
  platform().clear_requests();
  EXPECT_EQ(call("annotation", "show_annotation").text, "null");
  EXPECT_EQ(platform().requests(), (Requests{"show_window annotation", "focus_window annotation"}));
  EXPECT_TRUE(platform().window("annotation")->visible);
}

TEST_F(Overlay, OwnersAndCallers) {
  struct Case {
    std::string caller;
    std::string owner;
    bool opened;
  };
  // Accepted owners have up to 80 ASCII letters, digits and hyphens, or none at all; 80 and 81
  // letters probe the limit from both sides. The two escaped bytes are one non-ASCII letter in
  // UTF-8. The last three rows have a valid owner and fail for their caller alone.
  const Case cases[] = {
      {"main", std::string(80, 'a'), true},
      {"main", "", true},
      {"main", "AZaz09-", true},
      {"main", std::string(81, 'a'), false},
      {"main", "_", false},
      {"main", " ", false},
      {"main", ".", false},
      {"main", "\xc3\xa9", false},
      {"annotation", "ab", false},
      {"splashscreen", "ab", false},
      {"other", "ab", false},
  };
  for (const auto& c : cases) {
    if (c.caller == "annotation") {
      // Reopened with an owner of its own, so that a call wrongly accepted would show as a change
      // from seed to ab.
      ASSERT_EQ(open(0, "seed").text, "null");
    }
    // The cases share one fixture: the overlay of the last accepted owner stays open through the
    // refused ones and must keep its URL.
    const std::string before = overlay_url();
    CommandAnswer a = call(c.caller, "open_annotation", R"({"monitorIndex":0,"owner":")" + c.owner + R"("})");
    if (c.opened) {
      EXPECT_EQ(a.text, "null") << c.owner;
      EXPECT_EQ(overlay_url(), "orbelune://localhost/index.html?annotation=" + c.owner);
    } else {
      EXPECT_EQ(a.text, "Invalid annotation owner") << c.caller << " " << c.owner;
      EXPECT_EQ(overlay_url(), before) << "nothing changed";
    }
  }
  // Closing words its refusal differently from opening, where a wrong caller hears "Invalid
  // annotation owner".
  for (const char* caller : {"splashscreen", "other"})
    EXPECT_EQ(call(caller, "close_annotation", R"({"owner":"ab"})").text, "Invalid window") << caller;
}

// With two monitors the valid indexes are 0 and 1, so 2 is the first one outside. The other value
// is the largest 64-bit number, which would become -1 if it were narrowed to a signed type and 0
// if one were added. Each call reads the monitors and asks for nothing more, which is why the
// first overlay survives.
TEST_F(Overlay, MonitorUnavailableLeavesTheOverlayAsItWas) {
  ASSERT_EQ(open(0, "first").text, "null");
  platform().clear_requests();
  EXPECT_EQ(open(2, "second").text, "Monitor unavailable");
  EXPECT_EQ(open(18446744073709551615u, "second").text, "Monitor unavailable");
  EXPECT_EQ(platform().requests(), (Requests{"available_monitors main", "available_monitors main"}));
  EXPECT_EQ(overlay_url(), "orbelune://localhost/index.html?annotation=first");
}

// The refusal comes after the monitor lookup and before the window would be replaced, so the
// earlier overlay keeps its owner.
TEST_F(Overlay, WithoutCompositingTheOverlayIsRefused) {
  ASSERT_EQ(open(0, "first").text, "null");
  platform().set_compositing(false);
  platform().clear_requests();
  EXPECT_EQ(open(0, "second").text, kNoCompositing);
  EXPECT_EQ(platform().requests(), (Requests{"available_monitors main", "compositing_desktop"}));
  EXPECT_EQ(overlay_url(), "orbelune://localhost/index.html?annotation=first");
}

// Opening again replaces the overlay, moving it to the other monitor. A late close from the first
// owner is answered with null but must not take the second owner's window away.
TEST_F(Overlay, TwoOpensLeaveOneOverlayWithTheSecondOwner) {
  ASSERT_EQ(open(0, "first").text, "null");
  ASSERT_EQ(open(1, "second").text, "null");
  auto labels = platform().window_labels();
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "annotation"), 1);
  EXPECT_EQ(overlay_url(), "orbelune://localhost/index.html?annotation=second");
  EXPECT_EQ(platform().window("annotation")->physical_position, (platform::Position{-3840, 0}));
  EXPECT_EQ(call("main", "close_annotation", R"({"owner":"first"})").text, "null");
  EXPECT_TRUE(platform().has_window("annotation")) << "the first owner closes nothing";
}

TEST_F(Overlay, CloseByOwnerOnly) {
  EXPECT_EQ(call("main", "close_annotation", R"({"owner":"x"})").text, "null") << "no overlay";
  ASSERT_EQ(open(0, "Ab-1").text, "null");
  // Near misses of "Ab-1": other case, one character short, one too many, and empty. They are
  // answered with null just like a real close, so only the window's presence shows the difference.
  for (const char* owner : {"ab-1", "Ab-", "Ab-12", ""})
    EXPECT_EQ(call("annotation", "close_annotation", std::string(R"({"owner":")") + owner + R"("})").text, "null");
  EXPECT_TRUE(platform().has_window("annotation"));
  platform().clear_requests();
  EXPECT_EQ(call("annotation", "close_annotation", R"({"owner":"Ab-1"})").text, "null");
  // The URL carries the owner, so it is asked for before the window is destroyed.
  EXPECT_EQ(platform().requests(), (Requests{"page_url annotation", "destroy_window annotation"}));
  EXPECT_FALSE(platform().has_window("annotation"));

  // The first close came from the overlay itself; main may close it too when it names the right
  // owner.
  ASSERT_EQ(open(0, "Ab-1").text, "null");
  EXPECT_EQ(call("main", "close_annotation", R"({"owner":"Ab-1"})").text, "null");
  EXPECT_FALSE(platform().has_window("annotation"));
}

// Makes one platform request fail at a time while an overlay is open. The answer must be that
// failure's text, and an overlay must still be there afterwards; has_window does not tell whose it
// is.
TEST_F(Overlay, WindowRequestFailuresArePassedOnWithoutRollingBack) {
  struct Case {
    const char* operation;
    bool overlay_after;
  };
  const Case cases[] = {{"available_monitors", true},
                        {"replace_window", true},
                        {"set_position", true},
                        {"set_size", true},
                        {"fullscreen_on_monitor", true}};
  for (const auto& c : cases) {
    // Lifts the previous round's failure, without which the open on the next line would fail and
    // end the test.
    platform().clear_failures();
    ASSERT_EQ(open(0, "first").text, "null");
    platform().fail(c.operation, std::string("refused: ") + c.operation);
    EXPECT_EQ(open(0, "second").text, std::string("refused: ") + c.operation);
    EXPECT_EQ(platform().has_window("annotation"), c.overlay_after) << c.operation;
  }
  platform().clear_failures();
  // Capture exclusion the desktop cannot give is reported, not a failure of the overlay.
  platform().fail("set_content_protected", "not supported");
  EXPECT_EQ(open(0, "third").text, "null");
  platform().fail("page_url", "gone");
  // The URL cannot be read here, and closing reports that failure where a mere mismatch of owners
  // would give null.
  EXPECT_EQ(call("main", "close_annotation", R"({"owner":"third"})").text, "gone");
  platform().clear_failures();
  platform().fail("show_window", "cannot show");
  EXPECT_EQ(call("annotation", "show_annotation").text, "cannot show");
}

// Covers building the URL and reading one back. An empty owner still yields the parameter, and a
// URL without a question mark has no pairs.
TEST(AnnotationUrl, QueryPairsAreFormDecoded) {
  EXPECT_EQ(annotation_url(""), "index.html?annotation=");
  EXPECT_EQ(annotation_url("ab-1"), "index.html?annotation=ab-1");
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(query_pairs("orbelune://localhost/index.html"), Pairs{});
  // %2D decodes to a hyphen and + to a space. Repeated names are kept in order, a name without =
  // gets an empty value, an empty name is kept, and the fragment after # is dropped.
  EXPECT_EQ(query_pairs("x?annotation=a%2Db+c&annotation=z&flag&=v#frag"),
            (Pairs{{"annotation", "a-b c"}, {"annotation", "z"}, {"flag", ""}, {"", "v"}}));
  // Broken escapes stay as written: zz is not hexadecimal, and %4 ends one digit short.
  EXPECT_EQ(query_pairs("x?a=%zz%4"), (Pairs{{"a", "%zz%4"}}));
}

}  // namespace
}  // namespace orbelune::annotation
