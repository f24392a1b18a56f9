// Run from ui/ (where the test tools are installed) by ./run; plain data, so
// that nothing needs resolving from this folder.
export default {
  test: {
    root: new URL(".", import.meta.url).pathname,
    include: ["ui_bench.bench.ts"],
    globals: true,
    environment: "node",
    fileParallelism: false,
    testTimeout: 600000,
    hookTimeout: 180000,
  },
};
