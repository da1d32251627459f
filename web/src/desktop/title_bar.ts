import type { NativeEvent } from '../platform';
import { WINDOW_RESIZE_EVENT, windowOps, type EventBridge, type ResizeDirection } from './framework';

export const DRAG_REGION_ATTRIBUTE = 'data-orbelune-drag-region';
export const RESIZE_DIRECTIONS: readonly ResizeDirection[] = [
  'North',
  'South',
  'East',
  'West',
  'NorthWest',
  'NorthEast',
  'SouthWest',
  'SouthEast',
];

// The main window has no native frame: the title bar moves, resizes, minimises, maximises and
// closes it. A double press on the bar is the drag-region script's: it toggles maximise itself,
// so the bar has no double-click handler of its own and the window toggles once.
export class TitleBar {
  private isMaximized = false;
  private unlisten: (() => void) | null = null;
  private mounted = false;

  constructor(
    private readonly bridge: EventBridge,
    private readonly onState: (maximized: boolean) => void = () => undefined,
  ) {}

  get maximized(): boolean {
    return this.isMaximized;
  }

  mount(): void {
    this.mounted = true;
    try {
      this.unlisten = this.bridge.event.listen(WINDOW_RESIZE_EVENT, (_: NativeEvent) => this.refresh());
    } catch {
      // Without the resize events the icon follows only the bar's own buttons.
    }
    this.refresh();
  }

  unmount(): void {
    this.mounted = false;
    this.unlisten?.();
    this.unlisten = null;
  }

  minimize(): void {
    windowOps.minimize(this.bridge).catch(() => undefined);
  }

  toggleMaximize(): void {
    windowOps.toggleMaximize(this.bridge).catch(() => undefined);
  }

  close(): void {
    windowOps.close(this.bridge).catch(() => undefined);
  }

  // A press on a resize edge; answers whether it was taken (its default action is then prevented).
  pressEdge(direction: ResizeDirection, button: number): boolean {
    if (button !== 0 || this.isMaximized) return false;
    windowOps.startResizeDragging(this.bridge, direction).catch(() => undefined);
    return true;
  }

  private refresh(): void {
    windowOps.isMaximized(this.bridge).then(
      (maximized) => {
        if (!this.mounted) return;
        this.isMaximized = maximized;
        this.onState(maximized);
      },
      () => undefined,
    );
  }
}

function titleButton(className: string, label: string, text: string, onClick: () => void): HTMLButtonElement {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = `titlebar-button ${className}`;
  b.setAttribute('aria-label', label);
  b.title = label;
  b.textContent = text;
  b.addEventListener('click', onClick);
  return b;
}

const MAXIMIZE_ICON = '□';
const RESTORE_ICON = '❐';

export function mountTitleBar(root: HTMLElement, bridge: EventBridge, location = 'Orbelune'): TitleBar {
  const bar = document.createElement('div');
  bar.className = 'titlebar';
  bar.setAttribute(DRAG_REGION_ATTRIBUTE, '');
  const card = document.createElement('div');
  card.className = 'titlebar-card';
  card.setAttribute(DRAG_REGION_ATTRIBUTE, '');
  const label = document.createElement('span');
  label.className = 'titlebar-location';
  label.setAttribute(DRAG_REGION_ATTRIBUTE, '');
  label.textContent = location;
  card.append(label);
  const edges = document.createElement('div');
  edges.className = 'resize-edges';

  const maximize = titleButton('titlebar-maximize', 'Maximise', MAXIMIZE_ICON, () => titleBar.toggleMaximize());
  const titleBar = new TitleBar(bridge, (maximized) => {
    maximize.textContent = maximized ? RESTORE_ICON : MAXIMIZE_ICON;
    maximize.setAttribute('aria-label', maximized ? 'Restore' : 'Maximise');
    maximize.title = maximized ? 'Restore' : 'Maximise';
    edges.hidden = maximized;
  });
  const buttons = document.createElement('div');
  buttons.className = 'titlebar-buttons';
  buttons.append(
    titleButton('titlebar-minimize', 'Minimise', '–', () => titleBar.minimize()),
    maximize,
    titleButton('titlebar-close', 'Close', '✕', () => titleBar.close()),
  );
  bar.append(card, buttons);

  for (const direction of RESIZE_DIRECTIONS) {
    const edge = document.createElement('div');
    edge.className = `resize-edge resize-${direction.toLowerCase()}`;
    edge.addEventListener('mousedown', (e) => {
      if (titleBar.pressEdge(direction, e.button)) e.preventDefault();
    });
    edges.append(edge);
  }
  root.replaceChildren(bar, edges);
  titleBar.mount();
  return titleBar;
}
