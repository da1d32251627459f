import type { NativeBridge } from '../platform';
import { annotationErrorNotice, DesktopAnnotationHost } from './host';
import type { Whiteboard } from './whiteboard';
import { element } from '../dom';

export interface HostPanelEnvironment {
  bridge: Pick<NativeBridge, 'invoke' | 'event'>;
  whiteboard: Whiteboard;
  randomUUID(): string;
  console: Pick<Console, 'warn'>;
}

// The main page's desktop annotation: a button that offers the monitors, the choice, and while
// an overlay is up a way to take it down. Each session of drawing is one host view with its own
// owner; the whiteboard is the page's and keeps its strokes across sessions.
export function mountAnnotationHost(root: HTMLElement, env: HostPanelEnvironment): void {
  const panel = element('section', 'annotation');
  const start = element('button', 'annotation-start', 'Draw on a monitor');
  const choices = element('div', 'annotation-choices');
  const status = element('p', 'annotation-state');
  const stop = element('button', 'annotation-stop', 'Stop drawing');
  const error = element('p', 'annotation-error');
  panel.append(start, choices, status, stop, error);
  root.append(panel);

  let host: DesktopAnnotationHost | null = null;
  let wasOpen = false;

  const render = () => {
    const view = host?.view();
    const open = (view?.overlayOpen ?? false) && !view?.busy;
    start.disabled = (view?.busy ?? false) || view?.monitors != null;
    stop.hidden = !open;
    // The overlay may cover this window's monitor: back in this window, the keyboard finds the
    // way to take it down at once.
    if (open && !wasOpen) stop.focus();
    wasOpen = open;
    status.textContent = view?.busy ? 'Opening the overlay…' : open ? 'Drawing over the monitor. Esc on it ends the drawing.' : '';
    error.textContent = view?.error ? annotationErrorNotice(view.error) : '';
    const buttons: HTMLButtonElement[] = [];
    for (const m of view?.monitors ?? []) {
      const b = element('button', 'annotation-monitor', `Monitor ${m.index + 1}: ${m.width} × ${m.height}`);
      b.disabled = view?.busy ?? false;
      b.addEventListener('click', () => void host?.chooseMonitor(m.index));
      buttons.push(b);
    }
    if (view?.monitors) {
      const leave = element('button', 'annotation-leave', 'Cancel');
      leave.addEventListener('click', () => host?.dismissMonitors());
      buttons.push(leave);
    }
    choices.replaceChildren(...buttons);
  };

  start.addEventListener('click', () => {
    host ??= new DesktopAnnotationHost({ ...env, onChange: render });
    void host.offerMonitors();
  });
  stop.addEventListener('click', () => {
    host?.dispose();
    host = null;
    render();
  });
  window.addEventListener('pagehide', () => host?.dispose());
  render();
}
