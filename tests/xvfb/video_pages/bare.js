// The bare page the program's picture is measured against, in the same WebKitGTK: it decodes
// the clip with VideoDecoder as each frame comes due at the clip's rate, and draws every decoded
// frame on a canvas whose capture stream feeds a video element, as the program's page does. It
// names the wall-clock instant of its first frame through "probe_report".
(async () => {
  const bridge = window.__ORBELUNE__;
  const report = (what) => bridge.invoke("probe_report", { stage: "bare", ...what });
  try {
    await bridge.invoke("close_splashscreen");
    const get = async (name) => new Uint8Array(await (await fetch(name, { cache: "no-store" })).arrayBuffer());
    const [avcc, packed, meta] = await Promise.all([
      get("clip.avcc"),
      get("clip.frames"),
      fetch("clip.json", { cache: "no-store" }).then((r) => r.json()),
    ]);
    const view = new DataView(packed.buffer, packed.byteOffset, packed.byteLength);
    const frames = [];
    for (let at = 0; at + 4 <= packed.length; ) {
      const length = view.getUint32(at, true);
      frames.push(packed.subarray(at + 4, at + 4 + length));
      at += 4 + length;
    }
    const lengthSize = (avcc[4] & 3) + 1;
    const isKey = (frame) => {
      for (let at = 0; at + lengthSize <= frame.length; ) {
        let length = 0;
        for (let i = 0; i < lengthSize; i++) length = length * 256 + frame[at + i];
        if ((frame[at + lengthSize] & 31) === 5) return true;
        at += lengthSize + length;
      }
      return false;
    };
    const canvas = document.createElement("canvas");
    canvas.width = meta.width;
    canvas.height = meta.height;
    const context = canvas.getContext("2d", { alpha: false });
    const stream = canvas.captureStream(0);
    const track = stream.getVideoTracks()[0];
    document.querySelector("video").srcObject = stream;
    let drawn = 0;
    const decoder = new VideoDecoder({
      output: (frame) => {
        context.drawImage(frame, 0, 0, canvas.width, canvas.height);
        track.requestFrame();
        frame.close();
        drawn += 1;
      },
      error: (e) => report({ error: String(e) }),
    });
    const hex = (b) => b.toString(16).padStart(2, "0");
    decoder.configure({ codec: `avc1.${hex(avcc[1])}${hex(avcc[2])}${hex(avcc[3])}`, description: avcc,
                        optimizeForLatency: true });
    const start = Math.ceil(Date.now() / 1000) * 1000 + 2000;
    await report({ start, frames: frames.length });
    let n = 0;
    const due = (i) => start + (i * 1000) / meta.fps;
    const tick = () => {
      while (n < frames.length && Date.now() >= due(n)) {
        decoder.decode(new EncodedVideoChunk({ type: isKey(frames[n]) ? "key" : "delta",
                                               timestamp: Math.round((n * 1e6) / meta.fps), data: frames[n] }));
        n += 1;
      }
      if (n < frames.length) setTimeout(tick, Math.max(0, due(n) - Date.now()));
      else setTimeout(() => report({ drawn }), 1000);
    };
    tick();
  } catch (e) {
    await report({ error: String(e) });
  }
})();
