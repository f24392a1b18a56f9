/// <reference types="vitest/config" />
import { defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";
import { META_CONTENT_SECURITY_POLICY } from "./csp.ts";

// The development server needs its own inline module for hot reloading, so
// only the built page carries the policy.
function contentSecurityPolicy(): Plugin {
  return {
    name: "bramblecot-csp",
    apply: "build",
    transformIndexHtml: () => [
      {
        tag: "meta",
        attrs: { "http-equiv": "Content-Security-Policy", content: META_CONTENT_SECURITY_POLICY },
        injectTo: "head-prepend",
      },
    ],
  };
}

export default defineConfig({
  plugins: [react(), contentSecurityPolicy()],
  // The desktop program serves dist/ from its own table under absolute paths.
  base: "/",
  server: { port: 1420, strictPort: true, host: "127.0.0.1" },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // Fonts and pictures stay separate files: a data: URI inside the style
    // sheet would need a looser policy and could not be cached by the page.
    assetsInlineLimit: 0,
    target: "es2022",
    sourcemap: false,
  },
  test: {
    include: ["src/**/*.test.{ts,tsx}"],
    environment: "node",
  },
});
