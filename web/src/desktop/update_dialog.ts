import { failureText } from '../platform';
import { WINDOW_FOCUS_EVENT, processOps, updaterOps, type DownloadEvent, type EventBridge, type UpdateHandle } from './framework';
import { element } from '../dom';

export const FIRST_CHECK_MS = 3500;
export const CHECK_INTERVAL_MS = 900000;
export const PRODUCT_NAME = 'Orbelune';
export const INSTALL_FAILED_TEXT = 'The update could not be installed.';
const MIB = 1048576;

export type UpdatePhase = 'hidden' | 'available' | 'downloading' | 'installing' | 'error';

export interface UpdateView {
  phase: UpdatePhase;
  version: string | null;
  date: string | null;
  notes: string | null;
  percent: number;
  // "3.2 MB of 10.0 MB" while downloading with a known total, else null.
  megabytes: string | null;
  error: string | null;
}

// The other moments that call for a check besides the timers: the browser coming online and the
// document becoming visible. Returns the remover.
export type CheckTriggers = (check: () => void) => () => void;

export function browserCheckTriggers(check: () => void): () => void {
  const visible = () => {
    if (document.visibilityState === 'visible') check();
  };
  window.addEventListener('online', check);
  document.addEventListener('visibilitychange', visible);
  return () => {
    window.removeEventListener('online', check);
    document.removeEventListener('visibilitychange', visible);
  };
}

export function percentText(received: number, total: number): number {
  return total !== 0 ? Math.min(100, Math.round((received / total) * 100)) : 0;
}

export function megabytesText(received: number, total: number): string {
  return `${(received / MIB).toFixed(1)} MB of ${(total / MIB).toFixed(1)} MB`;
}

// Looks for updates, offers one at a time, downloads and installs it on the user's word and then
// relaunches the program. A version the user put off is not offered again in this page's life.
export class UpdateDialog {
  private phase: UpdatePhase = 'hidden';
  private update: UpdateHandle | null = null;
  private putOff: string | null = null;
  private checking = false;
  private received = 0;
  private total = 0;
  private error: string | null = null;
  private readonly removers: (() => void)[] = [];
  private gone = false;

  constructor(
    private readonly bridge: EventBridge,
    private readonly onView: (view: UpdateView) => void = () => undefined,
    private readonly triggers: CheckTriggers = () => () => undefined,
  ) {}

  mount(): void {
    const first = setTimeout(() => void this.check(), FIRST_CHECK_MS);
    const every = setInterval(() => void this.check(), CHECK_INTERVAL_MS);
    this.removers.push(() => clearTimeout(first), () => clearInterval(every));
    try {
      this.removers.push(this.bridge.event.listen(WINDOW_FOCUS_EVENT, () => void this.check()));
    } catch {
      // The timers still check.
    }
    this.removers.push(this.triggers(() => void this.check()));
  }

  unmount(): void {
    this.gone = true;
    for (const remove of this.removers.splice(0)) remove();
  }

  view(): UpdateView {
    const u = this.update;
    return {
      phase: this.phase,
      version: u?.version ?? null,
      date: u?.date ?? null,
      notes: u?.body ?? null,
      percent: this.phase === 'installing' ? 100 : percentText(this.received, this.total),
      megabytes: this.phase === 'downloading' && this.total !== 0 ? megabytesText(this.received, this.total) : null,
      error: this.error,
    };
  }

  async check(): Promise<void> {
    // An update waiting or shown is decided first.
    if (this.gone || this.checking || this.update) return;
    this.checking = true;
    let found: UpdateHandle | null = null;
    try {
      found = await updaterOps.check(this.bridge);
    } catch {
      // A failed check is retried by the next trigger.
    } finally {
      this.checking = false;
    }
    if (!found) return;
    if (this.gone || found.version === this.putOff) {
      this.release(found);
      return;
    }
    this.update = found;
    this.show('available');
  }

  async install(): Promise<void> {
    const update = this.update;
    if (!update || (this.phase !== 'available' && this.phase !== 'error')) return;
    this.received = 0;
    this.total = 0;
    this.error = null;
    this.show('downloading');
    try {
      await updaterOps.downloadAndInstall(this.bridge, update.rid, (e) => this.progress(e));
      await processOps.restart(this.bridge);
    } catch (failure) {
      const text = failure === undefined || failure === null ? '' : failureText(failure);
      this.error = text !== '' ? text : INSTALL_FAILED_TEXT;
      this.show('error');
    }
  }

  // "Later", and "Close" in the error state.
  dismiss(): void {
    const update = this.update;
    if (!update || this.phase === 'downloading' || this.phase === 'installing') return;
    this.putOff = update.version;
    this.update = null;
    this.error = null;
    this.release(update);
    this.show('hidden');
  }

  private progress(e: DownloadEvent): void {
    if (this.phase !== 'downloading') return;
    if (e.event === 'Started') this.total = Number(e.data?.contentLength ?? 0) || 0;
    else if (e.event === 'Progress') this.received += Number(e.data?.chunkLength) || 0;
    else if (e.event === 'Finished') {
      this.show('installing');
      return;
    }
    this.show('downloading');
  }

  private release(update: UpdateHandle): void {
    updaterOps.close(this.bridge, update.rid).catch(() => undefined);
  }

  private show(phase: UpdatePhase): void {
    this.phase = phase;
    this.onView(this.view());
  }
}

export function mountUpdateDialog(root: HTMLElement, bridge: EventBridge): UpdateDialog {
  const dialog = element('div', 'update-dialog');
  dialog.setAttribute('role', 'dialog');
  dialog.hidden = true;
  const title = element('h2', 'update-title');
  const notes = element('p', 'update-notes');
  const progress = element('progress', 'update-progress');
  progress.max = 100;
  const detail = element('p', 'update-detail');
  const actions = element('div', 'update-actions');
  const primary = element('button', 'update-primary');
  const secondary = element('button', 'update-secondary');
  actions.append(secondary, primary);
  dialog.append(title, notes, progress, detail, actions);
  root.append(dialog);

  const render = (v: UpdateView) => {
    dialog.hidden = v.phase === 'hidden';
    title.textContent = `${PRODUCT_NAME} ${v.version ?? ''}`.trim();
    notes.textContent = v.phase === 'error' ? (v.error ?? '') : (v.notes ?? '');
    progress.hidden = v.phase !== 'downloading' && v.phase !== 'installing';
    progress.value = v.percent;
    detail.textContent =
      v.phase === 'downloading'
        ? `Downloading… ${v.percent} %${v.megabytes ? ` (${v.megabytes})` : ''}`
        : v.phase === 'installing'
          ? 'Installing…'
          : '';
    const deciding = v.phase === 'available' || v.phase === 'error';
    actions.hidden = !deciding;
    secondary.textContent = v.phase === 'error' ? 'Close' : 'Later';
    primary.textContent = v.phase === 'error' ? 'Retry' : 'Download and install';
  };
  const updates = new UpdateDialog(bridge, render, browserCheckTriggers);
  primary.addEventListener('click', () => void updates.install());
  secondary.addEventListener('click', () => updates.dismiss());
  updates.mount();
  return updates;
}
