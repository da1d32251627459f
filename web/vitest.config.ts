import { defineConfig } from 'vitest/config';

// Unit tests and benchmarks in Node; the browser tests live beside the other browser tests.
export default defineConfig({
  test: {
    include: ['tests/unit/**/*.test.ts'],
    benchmark: { include: ['tests/bench/**/*.bench.ts'] },
    environment: 'node',
  },
});
