import { processOps, type Invoker } from './framework';

// The client's reload action: in the desktop shell the program starts anew, so a new version
// or a changed setting takes effect; where that fails, and in a browser, the page reloads.
export async function reloadClient(bridge: Invoker | undefined, desktopShell: boolean, reload: () => void): Promise<void> {
  if (desktopShell && bridge) {
    try {
      await processOps.restart(bridge);
      return;
    } catch {
      // The page reload below is the fallback.
    }
  }
  reload();
}
