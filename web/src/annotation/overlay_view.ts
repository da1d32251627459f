import type { NativeBridge } from '../platform';
import { COLOURS, SIZES, drawStrokes, type Tool } from './drawing';
import { NativeAnnotationOverlay } from './overlay';
import type { AnnotationState } from './protocol';

export const OVERLAY_ROOT_CLASS = 'native-annotation';

const TOOLS: { tool: Tool; label: string }[] = [
  { tool: 'pen', label: 'Pen' },
  { tool: 'marker', label: 'Marker' },
  { tool: 'eraser', label: 'Eraser' },
];

function button(className: string, label: string, onClick: () => void): HTMLButtonElement {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = className;
  b.textContent = label;
  b.addEventListener('click', onClick);
  return b;
}

// The overlay page: the whole window is the drawing area, with a small toolbar over it. The
// picture is drawn only from the states the main window sends, in the page's next frame.
export function mountNativeAnnotationOverlay(
  root: HTMLElement,
  bridge: Pick<NativeBridge, 'invoke' | 'event'>,
  owner: string,
): NativeAnnotationOverlay {
  document.documentElement.classList.add(OVERLAY_ROOT_CLASS);
  const canvas = document.createElement('canvas');
  canvas.className = 'annotation-canvas';
  const toolbar = document.createElement('div');
  toolbar.className = 'annotation-toolbar';
  toolbar.setAttribute('role', 'toolbar');
  const status = document.createElement('span');
  status.className = 'annotation-status';
  root.replaceChildren(canvas, toolbar);

  const ctx = canvas.getContext('2d');
  let pending: AnnotationState | null = null;
  let frame = 0;
  let size = { width: 0, height: 0 };

  const paint = () => {
    frame = 0;
    if (!ctx || !pending) return;
    drawStrokes(ctx, pending.strokes, size.width, size.height);
  };
  const schedule = (state: AnnotationState) => {
    pending = state;
    if (frame === 0) frame = requestAnimationFrame(paint);
  };
  const fit = () => {
    const ratio = window.devicePixelRatio || 1;
    size = { width: canvas.clientWidth, height: canvas.clientHeight };
    canvas.width = Math.round(size.width * ratio);
    canvas.height = Math.round(size.height * ratio);
    ctx?.setTransform(ratio, 0, 0, ratio, 0, 0);
    if (pending) schedule(pending);
  };

  const toolButtons = new Map<Tool, HTMLButtonElement>();
  const colourButtons = new Map<string, HTMLButtonElement>();
  const sizeButtons = new Map<number, HTMLButtonElement>();
  const refresh = () => {
    const choice = overlay.choice;
    for (const [tool, b] of toolButtons) b.setAttribute('aria-pressed', String(tool === choice.tool));
    for (const [colour, b] of colourButtons) b.setAttribute('aria-pressed', String(colour === choice.colour));
    for (const [s, b] of sizeButtons) b.setAttribute('aria-pressed', String(s === choice.size));
    const st = overlay.state.status;
    status.textContent = st === 'connecting' ? 'Connecting…' : st === 'reconnecting' ? 'Reconnecting…' : '';
    status.hidden = status.textContent === '';
    toolbar.classList.toggle('disabled', !overlay.enabled);
  };

  const overlay = new NativeAnnotationOverlay(
    {
      bridge,
      now: () => performance.now(),
      randomUUID: () => crypto.randomUUID(),
      console,
      onState: schedule,
      onChange: () => refresh(),
    },
    owner,
  );

  for (const { tool, label } of TOOLS) {
    const b = button('annotation-tool', label, () => overlay.setTool(tool));
    toolButtons.set(tool, b);
    toolbar.append(b);
  }
  for (const colour of COLOURS) {
    const b = button('annotation-colour', '', () => overlay.setColour(colour));
    b.style.background = colour;
    b.setAttribute('aria-label', colour);
    colourButtons.set(colour, b);
    toolbar.append(b);
  }
  for (const s of SIZES) {
    const b = button('annotation-size', String(s), () => overlay.setSize(s));
    sizeButtons.set(s, b);
    toolbar.append(b);
  }
  toolbar.append(
    button('annotation-undo', 'Undo', () => overlay.undo()),
    button('annotation-clear', 'Clear', () => overlay.clear()),
    button('annotation-exit', 'Exit (Esc)', () => void overlay.exit()),
    status,
  );

  const input = (e: PointerEvent) => ({
    offsetX: e.clientX - canvas.getBoundingClientRect().left,
    offsetY: e.clientY - canvas.getBoundingClientRect().top,
    width: canvas.clientWidth,
    height: canvas.clientHeight,
    button: e.button,
    mouse: e.pointerType === 'mouse',
  });
  canvas.addEventListener('pointerdown', (e) => {
    if (!overlay.press(input(e))) return;
    e.preventDefault();
    try {
      canvas.setPointerCapture(e.pointerId);
    } catch {
      // A pointer that is already gone ends the stroke through its own events.
    }
  });
  canvas.addEventListener('pointermove', (e) => overlay.move(input(e)));
  for (const name of ['pointerup', 'pointercancel', 'lostpointercapture'] as const)
    canvas.addEventListener(name, () => overlay.release());
  window.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape') return;
    e.preventDefault();
    void overlay.exit();
  });
  window.addEventListener('resize', fit);

  fit();
  overlay.start();
  refresh();
  return overlay;
}
