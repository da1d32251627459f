import { nativeBridge } from './platform';

export type OperatingSystem = 'windows' | 'macos' | 'linux' | 'unknown';

export interface ShellFlags {
  desktopShell: boolean;
  os: OperatingSystem;
  // The desktop shell on an operating system whose shell offers the AirPlay client and the
  // desktop annotation: Windows and macOS, and this build's Linux.
  desktopAirPlay: boolean;
  overlayOwner: string | null;
  android: boolean;
}

export interface ShellInputs {
  bridgePresent: boolean;
  protocol: string;
  hostname: string;
  search: string;
  userAgent: string;
  platform: string;
}

const ASSET_PROTOCOL = 'orbelune:';
const ASSET_HOSTS = ['orbelune.localhost'];

export function operatingSystem(userAgent: string, platform: string): OperatingSystem {
  const text = `${userAgent} ${platform}`.toLowerCase();
  if (['windows', 'win32', 'win64'].some((w) => text.includes(w))) return 'windows';
  if (['macintosh', 'mac os x', 'macintel'].some((w) => text.includes(w))) return 'macos';
  if (text.includes('linux')) return 'linux';
  return 'unknown';
}

export function shellFlags(inputs: ShellInputs): ShellFlags {
  const desktopShell =
    inputs.bridgePresent || inputs.protocol === ASSET_PROTOCOL || ASSET_HOSTS.includes(inputs.hostname);
  const os = operatingSystem(inputs.userAgent, inputs.platform);
  const owner = desktopShell ? new URLSearchParams(inputs.search).get('annotation') : null;
  return {
    desktopShell,
    os,
    desktopAirPlay: desktopShell && (os === 'windows' || os === 'macos' || os === 'linux'),
    overlayOwner: owner ? owner : null,
    android: /android/i.test(inputs.userAgent),
  };
}

export function pageShellFlags(): ShellFlags {
  return shellFlags({
    bridgePresent: nativeBridge() !== undefined,
    protocol: location.protocol,
    hostname: location.hostname,
    search: location.search,
    userAgent: navigator.userAgent,
    platform: navigator.platform ?? '',
  });
}
