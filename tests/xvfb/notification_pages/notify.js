// The desktop notification path as the web client takes it: register the action listener,
// send two notifications, and on an action route the page to the notification's address.
// Every step goes to the test through "probe_report".
(async () => {
  const bridge = window.__ORBELUNE__;
  const report = (o) => bridge.invoke("probe_report", o);
  let actions = 0;
  bridge.event.listen("window://focus", () => report({ stage: "focus", actions }));
  bridge.event.listen("notification://action", async (e) => {
    actions += 1;
    const url = e.payload.url;
    history.pushState(null, "", url);
    document.getElementById("state").textContent = "routed";
    await report({ stage: "action", actions, payload: e.payload, from: e.windowLabel,
                   path: location.pathname + location.search });
  });
  await bridge.invoke("close_splashscreen");
  const listener = await bridge.invoke("plugin:notification|register_listener", { event: "actionPerformed" })
    .catch((e) => "failed: " + e);
  const sent = [];
  for (const n of [1, 2]) {
    sent.push(await bridge.invoke("plugin:notification|notify", {
      title: `Message ${n}`, body: "from the test", group: `chat-${n}`, autoCancel: true, requireInteraction: n === 2,
      extra: { url: `/channels/${n}?focus=1`, type: "message", tag: `chat-${n}`, data: { n } },
    }).catch((e) => "failed: " + e));
  }
  await report({ stage: "sent", listener, sent });
})();
