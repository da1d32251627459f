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
}
