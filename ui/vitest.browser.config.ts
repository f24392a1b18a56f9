import { defineConfig } from "vitest/config";

// Browser tests drive the built page in Debian's Chromium; they run one file
// at a time so that the machine's other work keeps its CPUs.
export default defineConfig({
  test: {
    include: ["e2e/**/*.test.ts"],
    environment: "node",
    fileParallelism: false,
    testTimeout: 120000,
    hookTimeout: 60000,
    // A page under a busy machine takes its time; waits stay bounded.
    expect: { poll: { timeout: 15000, interval: 50 } },
  },
});
