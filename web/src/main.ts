import { mountAirPlayTry } from './airplay_try';
import { invoke, isDesktopShell } from './platform';

// Lets the splash window go once the page has settled; the native side also does it on
// its own after a fixed delay, so a failure here is not worth reporting.
const SPLASH_CLOSE_DELAY_MS = 450;

function closeSplashscreen(): void {
  window.setTimeout(() => {
    invoke('close_splashscreen').catch(() => undefined);
  }, SPLASH_CLOSE_DELAY_MS);
}

if (isDesktopShell()) {
  closeSplashscreen();
  // The overlay window loads this page too, with an owner in its query; it gets no panel.
  const overlay = new URLSearchParams(window.location.search).has('annotation');
  const root = document.getElementById('app');
  if (root && !overlay) mountAirPlayTry(root);
}
