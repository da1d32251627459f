import { startNativeAirPlay, type NativeAirPlaySource, type SourceEnvironment } from './airplay/native_source';
import { Cause, type EndKind } from './airplay/protocol';
import { endCause, type AirPlayStats } from './airplay/stats';
import { element } from './dom';

const STATS_REFRESH_MS = 1000;
export const WAITING_TEXT = 'Waiting for the sender…';
export const RECEIVING_AUDIO_TEXT = 'Receiving audio.';

// The status at a stats refresh. A sender that only plays audio draws no frame, so audio
// packets that arrived since the last refresh are what tell the user it is connected, and
// their stop that it went away.
export function refreshedStatus(current: string, stats: Readonly<AirPlayStats>, audioPacketsBefore: number): string {
  if (stats.framesDrawn > 0 || (current !== WAITING_TEXT && current !== RECEIVING_AUDIO_TEXT)) return current;
  return stats.audioPackets > audioPacketsBefore ? RECEIVING_AUDIO_TEXT : WAITING_TEXT;
}

// What the panel says when a session is over; a plain notice is a status, not an error.
export interface Notice {
  text: string;
  plain?: boolean;
}

export const STOPPED: Notice = { text: 'Stopped.', plain: true };

export function endNotice(kind: EndKind, report: string): Notice {
  const cause = report.split(' ')[0];
  if (kind === 'codec') return { text: `The sender's video format cannot be decoded here (${cause}).` };
  if (kind === 'ended') return { text: 'The sender disconnected.' };
  return { text: `The connection failed (${cause}).` };
}

export function startFailureNotice(failure: unknown): Notice {
  const cause = endCause(failure);
  if (cause === Cause.UnsupportedCodec) return { text: 'This system cannot decode AirPlay video.' };
  if (cause === Cause.Cancelled) return STOPPED;
  return { text: `AirPlay could not start (${cause}).` };
}

// The main page's AirPlay source: start it, pick the shown receiver on the sender, watch the
// preview with its sound, read the stats line, stop it, see why it ended.
export function mountAirPlayPanel(root: HTMLElement, env: SourceEnvironment): void {
  const panel = element('section', 'airplay');
  const title = element('h1', undefined, 'AirPlay');
  const status = element('p', 'airplay-status', 'Mirror an iPhone, iPad or Mac to this window.');
  const receiver = element('p', 'airplay-receiver');
  const controls = element('div', 'airplay-controls');
  const start = element('button', 'airplay-start', 'Start AirPlay');
  start.autofocus = true;
  const stop = element('button', 'airplay-stop', 'Stop');
  stop.disabled = true;
  const soundLabel = element('label');
  const sound = element('input');
  sound.type = 'checkbox';
  sound.checked = true;
  soundLabel.append(sound, ' Play sound');
  controls.append(start, stop, soundLabel);
  const preview = element('video', 'airplay-preview');
  preview.muted = true;
  preview.autoplay = true;
  preview.playsInline = true;
  preview.hidden = true;
  const stats = element('code', 'airplay-stats');
  const ended = element('p', 'airplay-ended');
  panel.append(title, status, receiver, controls, preview, stats, ended);
  root.replaceChildren(panel);

  let source: NativeAirPlaySource | null = null;
  let abort: AbortController | null = null;
  let refresh: ReturnType<typeof setInterval> | null = null;

  const idle = (notice: Notice, report?: string) => {
    if (refresh !== null) clearInterval(refresh);
    refresh = null;
    source = null;
    abort = null;
    start.disabled = false;
    stop.disabled = true;
    sound.disabled = false;
    receiver.textContent = '';
    preview.srcObject = null;
    preview.hidden = true;
    status.textContent = 'Mirror an iPhone, iPad or Mac to this window.';
    ended.textContent = notice.text;
    ended.classList.toggle('plain', notice.plain === true);
    if (report !== undefined) stats.textContent = report;
  };

  // Every failure of a start ends in its own notice, so nothing waits for the promise.
  const begin = async (): Promise<void> => {
    start.disabled = true;
    sound.disabled = true;
    stop.disabled = false;
    ended.textContent = '';
    ended.classList.remove('plain');
    stats.textContent = '';
    status.textContent = 'Starting…';
    const controller = new AbortController();
    abort = controller;
    try {
      const started = await startNativeAirPlay(
        {
          withAudio: sound.checked,
          monitorAudio: sound.checked,
          signal: controller.signal,
          onFrame: () => {
            status.textContent = 'Receiving.';
            preview.hidden = false;
          },
          onSource: (state) => {
            status.textContent = state === 'lost' ? 'The sender stopped mirroring; waiting for it to come back…' : 'Receiving.';
          },
          onEnded: (kind, report) => idle(endNotice(kind, report), report),
        },
        env,
      );
      if (controller.signal.aborted) return;
      source = started;
      receiver.textContent = `On the sender, pick “${started.info.name}” under Screen Mirroring or AirPlay.`;
      status.textContent = WAITING_TEXT;
      preview.srcObject = started.stream;
      let audioPackets = 0;
      refresh = setInterval(() => {
        if (!source) return;
        stats.textContent = source.report();
        const now = source.readStats();
        status.textContent = refreshedStatus(status.textContent ?? '', now, audioPackets);
        audioPackets = now.audioPackets;
      }, STATS_REFRESH_MS);
    } catch (failure) {
      if (abort === controller) idle(startFailureNotice(failure));
    }
  };
  start.addEventListener('click', () => void begin());

  stop.addEventListener('click', () => {
    const report = source?.report();
    abort?.abort();
    source?.stop();
    idle(STOPPED, report);
  });
}
