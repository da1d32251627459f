/*
 * Builds the JavaScript that joins a page to native code: a fixed body preceded by a CONFIG object
 * filled in per call. In the page, invoke() POSTs a command to CONFIG.endpoint with the key in a
 * header and settles its promise from the response, and emit(), the drag handler and the optional
 * shortcut and link handlers all go through it. Events travel the other way: native code calls the
 * dispatcher function with JSON text, which is parsed and handed to the callbacks that listen()
 * registered under that event name. The body takes its own reference to fetch at the start, so a
 * page that later replaces window.fetch does not affect these calls.
 */
#include "platform/bridge_script.hpp"

#include <nlohmann/json.hpp>

#include "platform/platform.hpp"

namespace orbelune::platform {

namespace {

// Every constant reaches the script through the JSON serialiser, so no value can change the
// script's own text.
constexpr std::string_view kBody = R"JS(
  if (window.top !== window || location.origin !== CONFIG.origin) return;
  const realFetch = window.fetch.bind(window);
  const listeners = new Map();
  let nextListener = 1;

  function errorText(e) {
    if (typeof e === "string") return e;
    if (e && typeof e.message === "string") return e.message;
    return String(e);
  }

  function invoke(command, args) {
    return new Promise((resolve, reject) => {
      let body;
      let type = "application/json";
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        body = args;
        type = "application/octet-stream";
      } else {
        try {
          body = JSON.stringify(args === undefined ? {} : args);
        } catch (e) {
          reject(errorText(e));
          return;
        }
      }
      const headers = { "Content-Type": type };
      headers[CONFIG.keyHeader] = CONFIG.key;
      realFetch(CONFIG.endpoint + encodeURIComponent(String(command)), { method: "POST", body, headers })
        .then(async (response) => {
          const contentType = response.headers.get("Content-Type") || "";
          if (response.ok && contentType.startsWith("application/octet-stream")) {
            resolve(await response.arrayBuffer());
            return;
          }
          const text = await response.text();
          let value;
          try {
            value = JSON.parse(text);
          } catch (e) {
            reject(response.ok ? "malformed answer" : text);
            return;
          }
          if (response.ok) resolve(value);
          else reject(typeof value === "string" ? value : text);
        })
        .catch((e) => reject(errorText(e)));
    });
  }

  function dispatch(event, payloadText, source) {
    const entry = listeners.get(event);
    if (!entry) return;
    let payload;
    try {
      payload = JSON.parse(payloadText);
    } catch (e) {
      return;
    }
    for (const callback of Array.from(entry.values())) {
      try {
        callback({ event, payload, windowLabel: source });
      } catch (e) {
        console.error(e);
      }
    }
  }

  function listen(event, callback) {
    if (typeof callback !== "function") throw new TypeError("listener must be a function");
    const name = String(event);
    const id = nextListener++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, callback);
    return () => {
      const entry = listeners.get(name);
      if (entry) {
        entry.delete(id);
        if (entry.size === 0) listeners.delete(name);
      }
    };
  }

  function emit(event, payload, target) {
    const args = { event: String(event), payload: payload === undefined ? null : payload };
    if (target !== undefined && target !== null) args.target = String(target);
    return invoke("plugin:event|emit", args);
  }

  Object.defineProperty(window, CONFIG.dispatcher, { value: dispatch });
  Object.defineProperty(window, "__ORBELUNE__", {
    value: Object.freeze({ invoke, event: Object.freeze({ emit, listen }) }),
  });

  // A primary press on an element marked as a drag region moves the window, a double press
  // toggles its maximized state; clickable elements inside a region keep their clicks unless
  // they carry the mark themselves.
  document.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    const region = e.target.closest("[" + CONFIG.dragRegion + "]");
    if (!region) return;
    const clickable = e.target.closest("a, button, input, select, textarea, label, [role=button], [contenteditable]");
    if (clickable && region.contains(clickable) && clickable !== region && !clickable.hasAttribute(CONFIG.dragRegion))
      return;
    e.preventDefault();
    const operation = e.detail === 2 ? "plugin:window|internal_toggle_maximize" : "plugin:window|start_dragging";
    invoke(operation).catch(() => {});
  });

  // Taken before the page's own handlers see it, so no page can keep the developer tools away
  // in a development build; without them the key is left to the page.
  if (CONFIG.devtools) {
    window.addEventListener(
      "keydown",
      (e) => {
        if (!e.ctrlKey || !e.shiftKey || e.altKey || e.metaKey || (e.key !== "I" && e.key !== "i")) return;
        e.preventDefault();
        e.stopPropagation();
        invoke("plugin:webview|internal_toggle_devtools").catch(() => {});
      },
      true,
    );
  }

  if (CONFIG.shellLinks) {
    document.addEventListener("click", (e) => {
      let node = e.target;
      while (node && !(node instanceof HTMLAnchorElement)) node = node.parentElement;
      if (!node || node.target !== "_blank") return;
      const href = node.href;
      if (!href || !/^(https?:\/\/|mailto:|tel:)/.test(href)) return;
      e.preventDefault();
      invoke("plugin:shell|open", { path: href }).catch(() => {});
    });
  }
)JS";

}  // namespace

// The key has to be valid UTF-8, because dump() throws on other bytes and the exception leaves
// this function. The two flags do not change the body's text; they become CONFIG values that the
// script tests when it runs, deciding whether the link and shortcut listeners are installed.
std::string bridge_script(std::string_view key, bool shell_links, bool devtools) {
  // The property names must match what kBody reads from CONFIG: a misspelt "shellLinks" would read
  // as undefined and quietly leave the link handler out. The endpoint gets its slash here because
  // the script appends the encoded command directly, so "plugin:event|emit" is requested as
  // endpoint plus "plugin%3Aevent%7Cemit", a single path segment.
  nlohmann::json config = {
      {"origin", std::string(kAssetOrigin)},
      {"endpoint", std::string(kCommandOrigin) + "/"},
      {"key", std::string(key)},
      {"keyHeader", std::string(kKeyHeader)},
      {"dispatcher", std::string(kEventDispatcher)},
      {"shellLinks", shell_links},
      {"devtools", devtools},
      {"dragRegion", std::string(kDragRegionAttribute)},
  };
  // The function wrapper is required, since kBody opens with a bare return that is a syntax error
  // at top level. It also keeps CONFIG, and with it the key, out of the page's global names. "use
  // strict" has to stay the first statement to count as a directive.
  std::string script = "(function () {\n  \"use strict\";\n  const CONFIG = ";
  // JSON text is also a valid JavaScript expression, so the dumped object can stand directly as
  // the initialiser of CONFIG.
  script += config.dump();
  script += ";";
  script += kBody;
  script += "})();\n";
  return script;
}

}  // namespace orbelune::platform
