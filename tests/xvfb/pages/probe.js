// The probe page's checks of the bridge, as the main window and as the overlay. Each result goes
// to the probe through "probe_report"; the hand-over waits until the test has created the file
// "go" next to the pages.
(async () => {
  const bridge = window.__ORBELUNE__;
  const rejection = async (p) => { try { await p; return null; } catch (e) { return e; } };
  const mediaChecks = async () => {
    let track = false;
    try {
      const stream = await navigator.mediaDevices.getUserMedia({ audio: true, video: true });
      track = stream.getAudioTracks().length === 1 && stream.getVideoTracks().length === 1;
      stream.getTracks().forEach((t) => t.stop());
    } catch (e) {
      track = String(e && e.name);
    }
    const states = [];
    for (const name of ["microphone", "camera"]) {
      states.push(await navigator.permissions.query({ name }).then((s) => s.state, (e) => String(e)));
    }
    return { track, states };
  };
  const overlayMode = await fetch("overlay-mode", { cache: "no-store" }).then((r) => r.ok, () => false);
  const owner = new URLSearchParams(location.search).get("annotation");
  if (overlayMode && owner !== null) {
    // The overlay as the client uses it: a clear page, shown once it is ready.
    document.documentElement.style.background = "transparent";
    document.body.style.background = "transparent";
    // Its top-left and bottom-right corners marked: a picture shows where it lies and how large it is.
    document.body.innerHTML = '<div style="position:fixed;left:0;top:0;width:100px;height:100px;background:#0000ff"></div>' +
      '<div style="position:fixed;right:0;bottom:0;width:100px;height:100px;background:#ff00ff"></div>';
    // A hidden page gets no animation frames: it shows itself first.
    const shown = await bridge.invoke("show_annotation").catch((e) => String(e));
    await bridge.invoke("probe_report", { stage: "overlay-shown", owner, shown });
    return;
  }
  if (owner !== null) {
    const stop = bridge.event.listen("probe-ping", async (e) => {
      stop();
      await bridge.invoke("probe_report", { stage: "overlay-ping", payload: e.payload, from: e.windowLabel });
      // The same window granted the program's origin: its own page gets the devices, and a page
      // of another origin (served by the test) then does not.
      await bridge.invoke("probe_report", { stage: "overlay-media", media: await mediaChecks() });
      const foreign = await fetch("foreign", { cache: "no-store" }).catch(() => null);
      if (foreign && foreign.ok) location.href = (await foreign.text()).trim();
    });
    const refused = {
      minimize: (await rejection(bridge.invoke("plugin:window|minimize"))) === "window|minimize not allowed on window annotation",
      notify: (await rejection(bridge.invoke("plugin:notification|notify", { title: "x" }))) !== null,
    };
    await bridge.invoke("probe_report", { stage: "overlay", search: location.search, refused });
    await bridge.event.emit("probe-overlay-ready", { search: location.search }, "main");
    return;
  }
  const results = {};
  const record = (name, ok) => { results[name] = ok; };
  try {
    record("bridge", typeof bridge === "object" && typeof bridge.invoke === "function");
    record("secure", window.isSecureContext === true && typeof crypto.randomUUID === "function");
    record("frozen", Object.isFrozen(bridge));
    // What the client's AirPlay playback and overlay need of the web platform.
    record("media", typeof VideoDecoder === "function" && typeof AudioWorkletNode === "function" &&
      typeof MediaStreamAudioDestinationNode === "function" &&
      typeof HTMLCanvasElement.prototype.captureStream === "function" &&
      typeof (navigator.mediaDevices && navigator.mediaDevices.getUserMedia) === "function");
    record("unknown", (await rejection(bridge.invoke("no_such_command", {}))) === "command no_such_command not found");
    record("case", (await rejection(bridge.invoke("Close_splashscreen"))) === "command Close_splashscreen not found");
    record("text", (await bridge.invoke("desktop_platform")) === "linux");
    let deep = 0;
    for (let i = 0; i < 1000; i++) deep = [deep];
    record("deep", (await rejection(bridge.invoke("plugin:event|emit", { event: "probe-deep", payload: deep }))) === "call refused");
    const bytes = await bridge.invoke("probe_bytes");
    record("bytes", bytes instanceof ArrayBuffer && Array.from(new Uint8Array(bytes)).join() === "0,1,2,253,254,255");
    let status = 0;
    try {
      status = (await fetch("ipc://localhost/close_splashscreen", { method: "POST", body: "{}" })).status;
    } catch (e) {
      status = -1;
    }
    record("keyless", status === 403 || status === -1);
    const got = new Promise((resolve) => {
      const stop = bridge.event.listen("probe-event", (e) => { stop(); resolve(e); });
    });
    await bridge.event.emit("probe-event", { n: 1, text: "</script>\"'" }, "main");
    const e = await got;
    record("event", e.payload.n === 1 && e.payload.text === "</script>\"'" && e.windowLabel === "main");
    record("badevent", (await rejection(bridge.event.emit("bad event", 1))) !== null);
  } catch (e) {
    record("exception " + String(e), false);
  }
  await bridge.invoke("probe_report", { stage: "checks", results });
  const resized = new Promise((resolve) => {
    const stop = bridge.event.listen("window://resize", (e) => { stop(); resolve(e.payload); });
  });
  for (let i = 0; i < 1200; i++) {
    const r = await fetch("go", { cache: "no-store" }).catch(() => null);
    if (r && r.ok) break;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  const answer = await bridge.invoke("close_splashscreen");
  document.getElementById("state").textContent = "handed over";
  await bridge.invoke("probe_report", { stage: "handover", answer });
  // The overlay commands as the client calls them; with a compositing manager the overlay opens,
  // without one it is refused. It opens on the first monitor, or on the one the test names.
  const monitors = await bridge.invoke("annotation_monitors").catch((e) => String(e));
  const monitorIndex = await fetch("overlay-monitor", { cache: "no-store" })
    .then((r) => (r.ok ? r.text() : "0"), () => "0").then(Number);
  const annotation = {
    monitors,
    unavailable: await rejection(bridge.invoke("open_annotation",
      { monitorIndex: Array.isArray(monitors) ? monitors.length : 1, owner: "probe" })),
    opened: await bridge.invoke("open_annotation", { monitorIndex, owner: "probe-owner" }).catch((e) => String(e)),
  };
  await bridge.invoke("probe_report", { stage: "annotation", annotation });
  if (overlayMode) return;
  const size = await resized;
  const windowState = {
    resized: size.width === 1280 && size.height === 800,
    visible: (await bridge.invoke("plugin:window|is_visible")) === true,
    maximized: (await bridge.invoke("plugin:window|is_maximized")) === false,
    broughtForward: (await bridge.invoke("plugin:window|unminimize")) === null &&
      (await bridge.invoke("plugin:window|show")) === null && (await bridge.invoke("plugin:window|set_focus")) === null,
    unknownRefused: (await rejection(bridge.invoke("plugin:window|set_title", { title: "x" }))) !== null,
    notificationGranted: (await bridge.invoke("plugin:notification|is_permission_granted")) === true,
  };
  await bridge.invoke("probe_report", { stage: "window", windowState });
  // The client's operations that leave the window as it is: each must be served, not only let
  // through the gate ("not found" is an operation nobody serves).
  const clientOperations = [
    ["window|is_minimized"], ["window|is_focused"], ["window|start_dragging"],
    ["window|start_resize_dragging", { value: "SouthEast" }], ["notification|request_permission"],
    ["notification|register_listener", { event: "actionPerformed" }],
    ["resources|close", { rid: 4000000 }],
  ];
  const unserved = [];
  for (const [operation, args] of clientOperations) {
    const refusal = await rejection(bridge.invoke("plugin:" + operation, args));
    if (refusal === `${operation} not allowed on window main` || refusal === `command ${operation} not found`)
      unserved.push([operation, refusal]);
  }
  // The developer tools, served through the hotkey as a page sees it, judged by the inspector's
  // state as the webview has it.
  const inspector = async (open) => {
    for (let i = 0; i < 100; i++) {
      if ((await bridge.invoke("probe_devtools")) === open) return true;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    return false;
  };
  const press = () => window.dispatchEvent(new KeyboardEvent("keydown", { key: "I", ctrlKey: true, shiftKey: true, bubbles: true }));
  const devtools = { closedAtFirst: await inspector(false) };
  press();
  devtools.shownByTheHotkey = await inspector(true);
  press();
  devtools.closedByTheHotkey = await inspector(false);
  await bridge.invoke("probe_report", { stage: "operations", unserved, devtools });
  // A button's tooltip, as the client's title bar has them: the test points at it, then the
  // page minimises its window as the minimise button does, and restores it.
  const tip = document.createElement("button");
  tip.textContent = "Minimise";
  tip.title = "Minimise";
  tip.style.cssText = "position:fixed;left:40px;top:40px;width:160px;height:40px";
  document.body.appendChild(tip);
  await bridge.invoke("probe_report", { stage: "tooltip-ready", x: 120, y: 60 });
  for (let i = 0; i < 1200; i++) {
    const r = await fetch("minimise", { cache: "no-store" }).catch(() => null);
    if (r && r.ok) break;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  const minimised = await bridge.invoke("plugin:window|minimize").catch((e) => String(e));
  await bridge.invoke("plugin:window|unminimize").catch(() => {});
  tip.remove();
  await bridge.invoke("probe_report", { stage: "tooltip-minimised", minimised });
  // What the AirPlay source needs of the webview's media stack, checked once the window is shown:
  // the first use of GStreamer scans its plugins, which must not hold up the hand-over.
  const playback = {};
  // Without GStreamer's H.264 decoders the webview has VideoDecoder but supports no avc1.
  for (const codec of ["avc1.42E01E", "avc1.640028"]) {
    try {
      playback[codec] = (await VideoDecoder.isConfigSupported({ codec, optimizeForLatency: true })).supported === true;
    } catch (e) {
      playback[codec] = false;
    }
  }
  // The program's own pages start audio without a gesture.
  const audio = new AudioContext();
  const state = await Promise.race([audio.resume().then(() => audio.state),
    new Promise((resolve) => setTimeout(() => resolve(audio.state), 5000))]);
  playback.autoplay = state === "running";
  audio.close();
  await bridge.invoke("probe_report", { stage: "playback", playback });
  await bridge.invoke("probe_report", { stage: "media", media: await mediaChecks() });
  const ready = new Promise((resolve) => {
    const stop = bridge.event.listen("probe-overlay-ready", (e) => {
      if (e.payload.search !== "?annotation=second") return;
      stop();
      resolve(e);
    });
  });
  const platform = await bridge.invoke("probe_platform").catch((e) => ({ error: String(e) }));
  await bridge.invoke("probe_report", { stage: "platform", platform });
  const overlay = await ready;
  await bridge.event.emit("probe-ping", { from: "main page" }, "annotation");
  await bridge.invoke("probe_report", { stage: "overlay-ready", from: overlay.windowLabel });
  // The test names the process to restart, so the restarted one does not restart again.
  const pid = String(await bridge.invoke("probe_pid"));
  for (let i = 0; i < 1200; i++) {
    const r = await fetch("restart", { cache: "no-store" }).catch(() => null);
    if (r && r.ok && (await r.text()) === pid) {
      // The restart's exit path then has a running receiver to stop.
      const session = await bridge.invoke("start_native_airplay", { sessionId: crypto.randomUUID() })
        .catch((e) => ({ error: String(e) }));
      await bridge.invoke("probe_report", { stage: "session", session });
      await bridge.invoke("plugin:process|restart");
      return;
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
})();
