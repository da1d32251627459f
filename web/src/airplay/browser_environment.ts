import type { NativeBridge } from '../platform';
import workletAsset from './airPlayPcm.worklet.ts?worker&url';
import { AUDIO_CONTEXT_RATE } from './audio_output';
import type { SourceEnvironment } from './native_source';
import { browserVideoPlatform } from './video_decoder';

// The built worklet module: its own asset, loaded from the program's origin.
export const workletUrl: string = workletAsset;

// The page's own platform for an AirPlay source.
export function browserSourceEnvironment(bridge: Pick<NativeBridge, 'invoke'>, enabled: boolean): SourceEnvironment {
  return {
    bridge,
    enabled,
    video: browserVideoPlatform(),
    createCanvas: () => {
      const canvas = document.createElement('canvas');
      return typeof canvas.captureStream === 'function' ? canvas : null;
    },
    // A stream that plays rather than answers: the output may keep the buffer that rides out a late render.
    createAudioContext: () => new AudioContext({ sampleRate: AUDIO_CONTEXT_RATE, latencyHint: 'playback' }),
    createWorkletNode: (context, name, options) => new AudioWorkletNode(context, name, options),
    workletUrl,
    randomUUID: () => crypto.randomUUID(),
    now: () => performance.now(),
    onPageActive: (callback) => {
      const visible = () => {
        if (document.visibilityState === 'visible') callback();
      };
      document.addEventListener('visibilitychange', visible);
      window.addEventListener('focus', callback);
      return () => {
        document.removeEventListener('visibilitychange', visible);
        window.removeEventListener('focus', callback);
      };
    },
    console,
  };
}
