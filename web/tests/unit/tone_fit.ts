// Measures a recorded tone as a listener's analyser does: over a window, the least-squares fit
// of a sinusoid whose frequency is refined from the data (the playback rate is not nominal), and
// what is left once it is removed (THD+N).

export interface ToneFit {
  // Amplitude at the window's centre.
  amplitude: number;
  // Radians per frame.
  omega: number;
  // Residual power over the fundamental's power.
  thdn: number;
}

// One pass: fits cos, sin, their products with the centred time, and DC. The time terms take up
// a small frequency error (and say how large it is); curvature of the phase is left in the residual.
function fitOnce(y: Float32Array, start: number, n: number, omega: number) {
  const half = (n - 1) / 2;
  // The normal equations' sums, unrolled: basis c, s, u c, u s, 1 with u the centred time.
  let cc = 0, cs = 0, ss = 0, cuc = 0, cus = 0, suc = 0, sus = 0, ucuc = 0, ucus = 0, usus = 0;
  let c1 = 0, s1 = 0, uc1 = 0, us1 = 0;
  let cy = 0, sy = 0, ucy = 0, usy = 0, y1 = 0, yy = 0;
  const cw = Math.cos(omega);
  const sw = Math.sin(omega);
  let c = Math.cos(-omega * half);
  let s = Math.sin(-omega * half);
  for (let i = 0; i < n; i++) {
    const u = (i - half) / half;
    const uc = u * c;
    const us = u * s;
    const v = y[start + i];
    cc += c * c;
    cs += c * s;
    ss += s * s;
    cuc += c * uc;
    cus += c * us;
    suc += s * uc;
    sus += s * us;
    ucuc += uc * uc;
    ucus += uc * us;
    usus += us * us;
    c1 += c;
    s1 += s;
    uc1 += uc;
    us1 += us;
    cy += c * v;
    sy += s * v;
    ucy += uc * v;
    usy += us * v;
    y1 += v;
    yy += v * v;
    const next = c * cw - s * sw;
    s = s * cw + c * sw;
    c = next;
  }
  const g = [
    [cc, cs, cuc, cus, c1],
    [cs, ss, suc, sus, s1],
    [cuc, suc, ucuc, ucus, uc1],
    [cus, sus, ucus, usus, us1],
    [c1, s1, uc1, us1, n],
  ];
  const r = [cy, sy, ucy, usy, y1];
  // Cholesky solve of the normal equations.
  const l = g.map(() => [0, 0, 0, 0, 0]);
  for (let j = 0; j < 5; j++) {
    for (let k = 0; k <= j; k++) {
      let sum = g[j][k];
      for (let m = 0; m < k; m++) sum -= l[j][m] * l[k][m];
      l[j][k] = j === k ? Math.sqrt(sum) : sum / l[k][k];
    }
  }
  const z = [0, 0, 0, 0, 0];
  for (let j = 0; j < 5; j++) {
    let sum = r[j];
    for (let m = 0; m < j; m++) sum -= l[j][m] * z[m];
    z[j] = sum / l[j][j];
  }
  const x = [0, 0, 0, 0, 0];
  for (let j = 4; j >= 0; j--) {
    let sum = z[j];
    for (let m = j + 1; m < 5; m++) sum -= l[m][j] * x[m];
    x[j] = sum / l[j][j];
  }
  let explained = 0;
  for (let j = 0; j < 5; j++) explained += x[j] * r[j];
  const [a, b, ua, ub] = x;
  const power = a * a + b * b;
  return {
    amplitude: Math.sqrt(power),
    delta: (ua * b - ub * a) / (half * power),
    thdn: Math.max(0, yy - explained) / ((power / 2) * n),
    half,
  };
}

export function fitTone(y: Float32Array, start: number, n: number, omega: number): ToneFit {
  let w = omega;
  let fit = fitOnce(y, start, n, w);
  for (let i = 0; i < 6 && Math.abs(fit.delta) * fit.half > 1e-6; i++) {
    w += fit.delta;
    fit = fitOnce(y, start, n, w);
  }
  return { amplitude: fit.amplitude, omega: w + fit.delta, thdn: fit.thdn };
}

export function dB(ratio: number): number {
  return 20 * Math.log10(ratio);
}

// Deterministic uniform numbers in [0, 1).
export function seeded(seed: number): () => number {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
