// The update dialog's path through the updater operations: check, download and install with a
// progress channel, then the restart. Every step goes to the test through "probe_report".
(async () => {
  const bridge = window.__ORBELUNE__;
  const report = (o) => bridge.invoke("probe_report", o);
  await bridge.invoke("close_splashscreen");
  const update = await bridge.invoke("plugin:updater|check", {}).catch((e) => "failed: " + e);
  await report({ stage: "checked", update });
  if (!update || typeof update !== "object") return;
  const channel = "updater://download/1";
  const events = [];
  const stop = bridge.event.listen(channel, (e) => events.push(e.payload));
  const installed = await bridge.invoke("plugin:updater|download_and_install", { rid: update.rid, onEvent: channel })
    .then(() => "ok", (e) => "failed: " + e);
  // The events and the call's answer travel apart: the last events may come just after it.
  for (let i = 0; i < 100 && installed === "ok" && !events.some((e) => e.event === "Finished"); i++)
    await new Promise((r) => setTimeout(r, 50));
  stop();
  await report({ stage: "installed", installed, events });
  if (installed === "ok") await bridge.invoke("plugin:process|restart");
})();
