import { browserSourceEnvironment } from './airplay/browser_environment';
import { closeSplashAfterCheck, markDesktopShell } from './boot';
import { mountAirPlayPanel } from './airplay_panel';
import { nativeBridge } from './platform';
import { pageShellFlags } from './shell';

const flags = pageShellFlags();
const bridge = nativeBridge();

function mountTitleBar(): void {
  const root = document.getElementById('titlebar-root');
  if (!root) return;
  const bar = document.createElement('div');
  bar.className = 'titlebar';
  bar.setAttribute('data-orbelune-drag-region', '');
  bar.textContent = 'Orbelune';
  root.replaceChildren(bar);
}

// The overlay window loads this page too, with an owner in its query; it is not the main view.
if (flags.overlayOwner === null && flags.desktopShell && bridge) {
  void markDesktopShell(bridge, flags, { root: document.documentElement, titleBar: mountTitleBar });
  const app = document.getElementById('app');
  if (app) {
    mountAirPlayPanel(app, browserSourceEnvironment(bridge, flags.desktopAirPlay));
    // This build has no chat service: the main view's check of the signed-in user has nothing to
    // ask and finishes at once.
    closeSplashAfterCheck(bridge);
  }
}
