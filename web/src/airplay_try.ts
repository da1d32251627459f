import { invoke } from './platform';

// A first page for trying a native AirPlay session by hand: start it, pull its media batches
// in a loop and show what they carry, stop it.

const KIND_NAMES: Record<number, string> = {
  1: 'video config',
  2: 'video frame',
  3: 'audio params',
  4: 'pcm',
  5: 'video ended',
  6: 'receiver error',
  7: 'hevc unsupported',
  8: 'resync',
};

interface BatchSummary {
  packets: number;
  bytes: number;
  kinds: Map<number, number>;
  malformed: boolean;
}

// Each entry: a 32-bit little-endian length, then the packet (kind byte, 64-bit value, payload).
export function summarizeBatch(buffer: ArrayBuffer): BatchSummary {
  const view = new DataView(buffer);
  const summary: BatchSummary = { packets: 0, bytes: buffer.byteLength, kinds: new Map(), malformed: false };
  let offset = 0;
  while (offset < buffer.byteLength) {
    if (offset + 4 > buffer.byteLength) {
      summary.malformed = true;
      break;
    }
    const length = view.getUint32(offset, true);
    offset += 4;
    if (length < 9 || offset + length > buffer.byteLength) {
      summary.malformed = true;
      break;
    }
    const kind = view.getUint8(offset);
    summary.kinds.set(kind, (summary.kinds.get(kind) ?? 0) + 1);
    summary.packets += 1;
    offset += length;
  }
  return summary;
}

function describe(summary: BatchSummary): string {
  const kinds = [...summary.kinds.entries()]
    .map(([kind, count]) => `${KIND_NAMES[kind] ?? `kind ${kind}`} ×${count}`)
    .join(', ');
  const flag = summary.malformed ? ' (malformed)' : '';
  return `${summary.packets} packets, ${summary.bytes} bytes${kinds ? `: ${kinds}` : ''}${flag}`;
}

function element<K extends keyof HTMLElementTagNameMap>(tag: K, text?: string): HTMLElementTagNameMap[K] {
  const e = document.createElement(tag);
  if (text !== undefined) e.textContent = text;
  return e;
}

const MAX_LOG_LINES = 40;
const UNKNOWN_RETRIES = 10;
const UNKNOWN_RETRY_MS = 200;

export function mountAirPlayTry(root: HTMLElement): void {
  const section = element('section');
  section.className = 'airplay-try';
  const title = element('h2', 'Native AirPlay');
  const status = element('p', 'Stopped');
  const start = element('button', 'Start');
  const stop = element('button', 'Stop');
  stop.disabled = true;
  const log = element('ol');
  section.append(title, status, start, stop, log);
  root.replaceChildren(section);

  let sessionId: string | null = null;

  const note = (line: string): void => {
    const item = element('li', line);
    log.prepend(item);
    while (log.children.length > MAX_LOG_LINES) log.lastElementChild?.remove();
  };

  const ended = (text: string): void => {
    sessionId = null;
    start.disabled = false;
    stop.disabled = true;
    status.textContent = text;
  };

  const readLoop = async (id: string): Promise<void> => {
    // Right after the end the receiver may still be finishing; its reason follows shortly.
    let unknownTries = 0;
    while (sessionId === id) {
      try {
        const answer = await invoke('read_native_airplay', { sessionId: id });
        if (answer instanceof ArrayBuffer && answer.byteLength > 0) note(describe(summarizeBatch(answer)));
      } catch (error) {
        const text = String(error);
        if (text === 'airplay_busy') continue;
        if (text === 'airplay_ended:unknown' && unknownTries < UNKNOWN_RETRIES) {
          unknownTries += 1;
          await new Promise((resolve) => window.setTimeout(resolve, UNKNOWN_RETRY_MS));
          continue;
        }
        if (sessionId === id) ended(text.startsWith('airplay_ended:') ? `Ended: ${text.slice(14)}` : `Error: ${text}`);
        return;
      }
    }
  };

  start.addEventListener('click', async () => {
    start.disabled = true;
    const id = crypto.randomUUID();
    status.textContent = 'Starting…';
    try {
      const answer = (await invoke('start_native_airplay', { sessionId: id })) as { name?: string };
      sessionId = id;
      stop.disabled = false;
      status.textContent = `Receiving as ${answer.name ?? '?'}`;
      void readLoop(id);
    } catch (error) {
      ended(`Could not start: ${String(error)}`);
    }
  });

  stop.addEventListener('click', async () => {
    const id = sessionId;
    if (!id) return;
    stop.disabled = true;
    try {
      await invoke('stop_native_airplay', { sessionId: id });
    } catch (error) {
      note(`Stop failed: ${String(error)}`);
    }
  });
}
