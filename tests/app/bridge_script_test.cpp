/*
 * Runs the text made by bridge_script in Node, inside a hand-made page, and checks how it behaves
 * there. The harness stubs window, fetch, document and Response, evaluates the script, plays its
 * scenarios in a fixed order and prints a name and a JSON value per line. A test calls page(),
 * which writes the script next to the harness, runs node and returns its output; line_of() then
 * picks out one scenario. The whole series runs on each call, so tests differ in the key, flags
 * and origin they pass and in the lines they read. When the bridge is not installed, the harness
 * stops after its first line.
 */
#include "platform/bridge_script.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace orbelune::platform {
namespace {

// Node plays the page: a window with a scripted fetch, the bridge script run in it, then each
// scenario's outcome printed as one line.
constexpr const char* kHarness = R"JS(
const fs = require("fs");
const script = fs.readFileSync(process.argv[2], "utf8");
const calls = [];
let answers = [];
class Response {
  constructor(status, type, body) { this.status = status; this.ok = status >= 200 && status < 300; this.body = body;
    this.headers = { get: (n) => (n.toLowerCase() === "content-type" ? type : null) }; }
  async text() { return typeof this.body === "string" ? this.body : Buffer.from(this.body).toString(); }
  async arrayBuffer() { return new Uint8Array(this.body).buffer; }
}
const clickHandlers = [];
const pressHandlers = [];
const keyHandlers = [];
class Element {
  constructor(tag, attrs, parent) { this.tag = tag; this.attrs = attrs; this.parent = parent; }
  hasAttribute(n) { return n in this.attrs; }
  matches(sel) {
    return sel.split(",").map((s) => s.trim()).some((s) => s.startsWith("[") ? this.hasAttribute(s.slice(1, -1).split("=")[0]) : s === this.tag);
  }
  closest(sel) { for (let e = this; e; e = e.parent) if (e.matches(sel)) return e; return null; }
  contains(other) { for (let e = other; e; e = e.parent) if (e === this) return true; return false; }
}
globalThis.Element = Element;
class HTMLAnchorElement { constructor(href, target) { this.href = href; this.target = target; this.parentElement = null; } }
globalThis.HTMLAnchorElement = HTMLAnchorElement;
globalThis.window = globalThis;
window.top = window;
window.addEventListener = (type, fn, capture) => { if (type === "keydown" && capture === true) keyHandlers.push(fn); };
globalThis.location = { origin: process.argv[3] };
globalThis.document = { addEventListener: (type, fn) => {
  if (type === "click") clickHandlers.push(fn);
  if (type === "mousedown") pressHandlers.push(fn);
} };
window.fetch = async (url, init) => {
  calls.push({ url, init });
  const a = answers.shift();
  if (a instanceof Error) throw a;
  return a;
};
eval(script);
const out = (name, value) => console.log(name + " " + JSON.stringify(value));
(async () => {
  const b = window.__ORBELUNE__;
  out("installed", b !== undefined);
  if (!b) return;
  out("frozen", Object.isFrozen(b) && Object.isFrozen(b.event));
  const settle = async (p) => { try { return { ok: await p }; } catch (e) { return { err: e }; } };

  answers = [new Response(200, "application/json", '{"a":[1,"x"]}')];
  out("json", await settle(b.invoke("cmd name/é", { sessionId: "s" })));
  out("request", { url: calls[0].url, method: calls[0].init.method, body: calls[0].init.body,
                   key: calls[0].init.headers["X-Orbelune-Key"], type: calls[0].init.headers["Content-Type"] });

  answers = [new Response(200, "application/octet-stream", [0, 255, 7])];
  const bytes = await settle(b.invoke("read"));
  out("bytes", bytes.ok instanceof ArrayBuffer ? Array.from(new Uint8Array(bytes.ok)) : bytes);

  answers = [new Response(400, "application/json", '"airplay_busy"')];
  out("error", await settle(b.invoke("x")));
  answers = [new Response(403, "application/json", '{"not":"text"}')];
  out("error_object", await settle(b.invoke("x")));
  answers = [new Response(200, "application/json", "not json")];
  out("malformed", await settle(b.invoke("x")));
  answers = [new Error("network down")];
  out("network", await settle(b.invoke("x")));
  const cyclic = {}; cyclic.self = cyclic;
  const before = calls.length;
  out("unserialisable", { result: await settle(b.invoke("x", cyclic)), sent: calls.length - before });
  answers = [new Response(200, "application/json", "null")];
  await b.invoke("raw", new Uint8Array([1, 2]));
  out("raw_type", calls[calls.length - 1].init.headers["Content-Type"]);

  const got = [];
  const stopA = b.event.listen("e", (ev) => got.push(["a", ev.payload, ev.windowLabel]));
  b.event.listen("e", (ev) => got.push(["b", ev.payload]));
  window.__ORBELUNE_DISPATCH__("e", '{"n":1}', "main");
  stopA();
  window.__ORBELUNE_DISPATCH__("e", "[2]", "annotation");
  window.__ORBELUNE_DISPATCH__("e", "{bad json", "main");
  window.__ORBELUNE_DISPATCH__("other", "3", "main");
  out("events", got);

  answers = [new Response(200, "application/json", "null")];
  await b.event.emit("ev", { p: 1 }, "annotation");
  out("emit", { url: calls[calls.length - 1].url, body: JSON.parse(calls[calls.length - 1].init.body) });

  const clicks = [];
  for (const [href, target] of [["https://a.example/", "_blank"], ["mailto:x@y.z", "_blank"], ["https://a.example/", ""],
                                ["javascript:alert(1)", "_blank"], ["file:///etc/passwd", "_blank"]]) {
    let prevented = false;
    const before2 = calls.length;
    answers = [new Response(200, "application/json", "null")];
    for (const h of clickHandlers) h({ target: new HTMLAnchorElement(href, target), preventDefault: () => { prevented = true; } });
    await new Promise((r) => setTimeout(r, 0));
    clicks.push([href, target, prevented, calls.length - before2]);
    answers = [];
  }
  out("clicks", clicks);

  const bar = new Element("div", { "data-orbelune-drag-region": "" }, null);
  const title = new Element("span", {}, bar);
  const button = new Element("button", {}, bar);
  const markedButton = new Element("button", { "data-orbelune-drag-region": "" }, bar);
  const outside = new Element("div", {}, null);
  const presses = [];
  for (const [name, target, button_, detail] of [["bar", bar, 0, 1], ["title", title, 0, 2], ["button", button, 0, 1],
                                                  ["marked", markedButton, 0, 1], ["outside", outside, 0, 1],
                                                  ["secondary", bar, 2, 1]]) {
    let prevented = false;
    const before3 = calls.length;
    answers = [new Response(200, "application/json", "null")];
    for (const h of pressHandlers) h({ target, button: button_, detail, preventDefault: () => { prevented = true; } });
    await new Promise((r) => setTimeout(r, 0));
    presses.push([name, prevented, calls.length > before3 ? decodeURIComponent(calls[calls.length - 1].url.split("/").pop()) : null]);
    answers = [];
  }
  out("presses", presses);

  const keys = [];
  for (const [name, key, ctrlKey, shiftKey, altKey] of [["ctrl-shift-I", "I", true, true, false],
                                                        ["ctrl-shift-i", "i", true, true, false],
                                                        ["ctrl-I", "i", true, false, false],
                                                        ["shift-I", "I", false, true, false],
                                                        ["ctrl-alt-shift-I", "I", true, true, true],
                                                        ["ctrl-shift-J", "J", true, true, false]]) {
    let prevented = false;
    const before4 = calls.length;
    answers = [new Response(200, "application/json", "null")];
    for (const h of keyHandlers)
      h({ key, ctrlKey, shiftKey, altKey, metaKey: false, preventDefault: () => { prevented = true; }, stopPropagation: () => {} });
    await new Promise((r) => setTimeout(r, 0));
    keys.push([name, prevented, calls.length > before4 ? decodeURIComponent(calls[calls.length - 1].url.split("/").pop()) : null]);
    answers = [];
  }
  out("keys", keys);
})();
)JS";

// Collects the command's standard output until end of file; standard error is not captured. An
// empty string comes back if the pipe can't be opened, and the exit status is dropped, so a script
// that dies halfway shows up as "<missing>" lines in the tests.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  // fread gives no terminator, so the append uses the count it returned; a count of zero ends the
  // loop.
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

// Returns the JSON part of the line that starts with the name. The space after the name is part of
// the search, so "error" does not match "error_object". With "installed true\nfrozen true\n" and
// "frozen", the newline is found at 14, pos becomes 15, start is 22, and the four characters up to
// the newline at 26 are returned.
std::string line_of(const std::string& out, const std::string& name) {
  auto pos = out.find("\n" + name + " ");
  // The first line of output has no newline before it, so the search above can't find it;
  // "installed" is read this way.
  if (out.starts_with(name + " "))
    pos = 0;
  else if (pos == std::string::npos)
    return "<missing>";
  else
    ++pos;
  auto start = pos + name.size() + 1;
  // If the last line lacks its newline, find gives npos and the length stays huge, which substr
  // cuts to the rest of the text.
  return out.substr(start, out.find('\n', start) - start);
}

// Gives each test a temporary directory of its own holding the harness and the script under test,
// removed again afterwards.
class BridgeScript : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here keeps the test body from running and leaves dir_ empty.
    if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
    // mkdtemp writes the final name over the six X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/bridge-script-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // node opens the file. page() relies on the same thing for bridge.js.
    std::ofstream(dir_ / "harness.js") << kHarness;
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp skipped or failed, and then there is no directory
    // to remove.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // The key travels inside bridge.js and may hold quotes or newlines, while the origin goes on the
  // command line in single quotes and so must not contain one. A second call in the same test
  // overwrites bridge.js and starts a new node process, so no page state carries over.
  std::string page(std::string_view key, bool shell_links, const std::string& origin, bool devtools = false) {
    std::ofstream(dir_ / "bridge.js") << bridge_script(key, shell_links, devtools);
    return run("node " + (dir_ / "harness.js").string() + " " + (dir_ / "bridge.js").string() + " '" + origin + "'");
  }
  std::filesystem::path dir_;
};

TEST_F(BridgeScript, InvokeSettlesOnceWithTheAnswerOrTheErrorText) {
  // The key holds both kinds of quote, a closing script tag and a newline, so it survives only if
  // the script embeds it properly escaped.
  auto out = page("k\"'</script>\n", true, "orbelune://localhost");
  EXPECT_EQ(line_of(out, "installed"), "true");
  EXPECT_EQ(line_of(out, "frozen"), "true");
  EXPECT_EQ(line_of(out, "json"), R"({"ok":{"a":[1,"x"]}})");
  // The command name is percent-encoded as a single path segment: the space, the slash and the two
  // UTF-8 bytes of é. The key is shown as JSON, hence the escaped quote and newline; decoded, it
  // equals the key passed in.
  EXPECT_EQ(line_of(out, "request"),
            R"({"url":"ipc://localhost/cmd%20name%2F%C3%A9","method":"POST","body":"{\"sessionId\":\"s\"}",)"
            R"("key":"k\"'</script>\n","type":"application/json"})");
  // The answer must arrive as an ArrayBuffer, otherwise the harness would print the settled object
  // instead of a list. Byte 255 is never valid UTF-8, so decoding the body as text would lose it.
  EXPECT_EQ(line_of(out, "bytes"), "[0,255,7]");
  // A failed status rejects with plain text: a JSON string is unwrapped, while any other JSON, as
  // in the next check, is passed on as the raw body.
  EXPECT_EQ(line_of(out, "error"), R"({"err":"airplay_busy"})");
  EXPECT_EQ(line_of(out, "error_object"), R"({"err":"{\"not\":\"text\"}"})");
  EXPECT_EQ(line_of(out, "malformed"), R"({"err":"malformed answer"})");
  // The rejection is the message and not the Error object, which JSON would show as an empty
  // object.
  EXPECT_EQ(line_of(out, "network"), R"({"err":"network down"})");
  // Arguments that can't be serialised must reject before any request is made. The wording of that
  // error belongs to the JavaScript engine, so only the presence of "err" is checked.
  EXPECT_NE(line_of(out, "unserialisable").find(R"("sent":0)"), std::string::npos) << out;
  EXPECT_NE(line_of(out, "unserialisable").find(R"("err")"), std::string::npos) << out;
  EXPECT_EQ(line_of(out, "raw_type"), R"("application/octet-stream")");
}

TEST_F(BridgeScript, EventsReachTheirListenersUntilUnlistened) {
  auto out = page("key", false, "orbelune://localhost");
  // The first dispatch reaches both listeners in the order they registered; after stopA() only b
  // gets the second. Malformed JSON and an event without listeners deliver nothing, and must not
  // throw either, since that would end the harness before it prints this line.
  EXPECT_EQ(line_of(out, "events"), R"([["a",{"n":1},"main"],["b",{"n":1}],["b",[2]]])");
  // Emitting is an ordinary invoke of "plugin:event|emit", with the colon and the bar encoded in
  // the URL.
  EXPECT_EQ(
      line_of(out, "emit"),
      R"({"url":"ipc://localhost/plugin%3Aevent%7Cemit","body":{"event":"ev","payload":{"p":1},"target":"annotation"}})");
}

TEST_F(BridgeScript, BlankTargetWebLinksOpenOutsideOnlyWithTheShellPlugin) {
  auto with = page("key", true, "orbelune://localhost");
  // An entry holds the address, the target, whether the default action was prevented and how many
  // requests were sent. The x in the second literal's delimiter is needed because alert(1)"
  // contains the sequence that would end a plain raw string.
  EXPECT_EQ(
      line_of(with, "clicks"),
      R"([["https://a.example/","_blank",true,1],["mailto:x@y.z","_blank",true,1],["https://a.example/","",false,0],)"
      R"x(["javascript:alert(1)","_blank",false,0],["file:///etc/passwd","_blank",false,0]])x");
  auto without = page("key", false, "orbelune://localhost");
  EXPECT_EQ(
      line_of(without, "clicks"),
      R"([["https://a.example/","_blank",false,0],["mailto:x@y.z","_blank",false,0],["https://a.example/","",false,0],)"
      R"x(["javascript:alert(1)","_blank",false,0],["file:///etc/passwd","_blank",false,0]])x");
}

TEST_F(BridgeScript, DragRegionsMoveAndMaximizeTheWindow) {
  auto out = page("key", false, "orbelune://localhost");
  // The title has no mark but its parent has, and its click count of 2 turns the drag into a
  // maximize toggle. A button inside a region keeps its own press unless it is marked itself, and
  // a press of mouse button 2 is ignored.
  EXPECT_EQ(line_of(out, "presses"),
            R"([["bar",true,"plugin:window|start_dragging"],["title",true,"plugin:window|internal_toggle_maximize"],)"
            R"(["button",false,null],["marked",true,"plugin:window|start_dragging"],["outside",false,null],)"
            R"(["secondary",false,null]])");
}

// The framework's hotkey: Ctrl+Shift+I toggles the developer tools in development builds; in
// others the key is the page's own.
TEST_F(BridgeScript, CtrlShiftIAsksForTheDeveloperToolsOnlyInDevelopmentBuilds) {
  // Both cases of the letter count, but an added Alt does not. The harness keeps only keydown
  // handlers registered for the capture phase, so a listener added without it would report null
  // here.
  EXPECT_EQ(line_of(page("key", false, "orbelune://localhost", true), "keys"),
            R"([["ctrl-shift-I",true,"plugin:webview|internal_toggle_devtools"],)"
            R"(["ctrl-shift-i",true,"plugin:webview|internal_toggle_devtools"],["ctrl-I",false,null],)"
            R"(["shift-I",false,null],["ctrl-alt-shift-I",false,null],["ctrl-shift-J",false,null]])");
  EXPECT_EQ(line_of(page("key", false, "orbelune://localhost", false), "keys"),
            R"([["ctrl-shift-I",false,null],["ctrl-shift-i",false,null],["ctrl-I",false,null],)"
            R"(["shift-I",false,null],["ctrl-alt-shift-I",false,null],["ctrl-shift-J",false,null]])");
}

TEST_F(BridgeScript, OtherOriginsGetNothing) {
  // The second origin begins with the real one, so a prefix comparison would let it in; "null" is
  // how browsers write an opaque origin.
  for (const char* origin : {"https://evil.example", "orbelune://localhost.evil", "null"}) {
    auto out = page("key", true, origin);
    EXPECT_EQ(line_of(out, "installed"), "false") << origin;
  }
}

}  // namespace
}  // namespace orbelune::platform
