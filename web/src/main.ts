import { browserSourceEnvironment } from './airplay/browser_environment';
import { closeSplashAfterCheck, markDesktopShell } from './boot';
import { mountAirPlayPanel } from './airplay_panel';
import { mountAnnotationHost } from './annotation/host_view';
import { mountNativeAnnotationOverlay } from './annotation/overlay_view';
import { LocalWhiteboard } from './annotation/whiteboard';
import { mountTitleBar } from './desktop/title_bar';
import { mountUpdateDialog } from './desktop/update_dialog';
import { browserPageSignals, VisibilityTracker } from './desktop/visibility';
import { nativeBridge, type NativeBridge } from './platform';
import { pageShellFlags } from './shell';

const flags = pageShellFlags();
const bridge = nativeBridge();

function titleBar(bridge: NativeBridge): void {
  const root = document.getElementById('titlebar-root');
  if (root) mountTitleBar(root, bridge);
}

// The overlay window loads this page too, with an owner in its query: nothing of the main view
// starts there.
const app = document.getElementById('app');
if (flags.overlayOwner !== null && bridge && app) {
  mountNativeAnnotationOverlay(app, bridge, flags.overlayOwner);
} else if (flags.desktopShell && bridge) {
  void markDesktopShell(bridge, flags, { root: document.documentElement, titleBar: () => titleBar(bridge) });
  // The page's notifications ask it whether the window has the focus.
  new VisibilityTracker(bridge, browserPageSignals()).start();
  mountUpdateDialog(document.body, bridge);
  if (app) {
    mountAirPlayPanel(app, browserSourceEnvironment(bridge, flags.desktopAirPlay));
    if (flags.desktopAirPlay) {
      const randomUUID = () => crypto.randomUUID();
      mountAnnotationHost(app, { bridge, whiteboard: new LocalWhiteboard(randomUUID(), randomUUID), randomUUID, console });
    }
    // This build has no chat service: the main view's check of the signed-in user has nothing to
    // ask and finishes at once.
    closeSplashAfterCheck(bridge);
  }
}
