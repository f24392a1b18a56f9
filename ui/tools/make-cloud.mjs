// Paints the frame's background picture (public/cloud.webp, 4500 x 2854) in
// Chromium: a dusk sky with soft cloud banks, drawn from a fixed seed so the
// picture is the same at every run. Run: node tools/make-cloud.mjs
import { chromium } from "playwright-core";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const dir = mkdtempSync(join(tmpdir(), "bc-cloud-"));
const browser = await chromium.launchPersistentContext(dir, {
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
});
const page = await browser.newPage();
const dataUrl = await page.evaluate(() => {
  const W = 4500, H = 2854;
  const c = document.createElement("canvas");
  c.width = W;
  c.height = H;
  const g = c.getContext("2d");
  let seed = 20240611;
  const rnd = () => ((seed = (seed * 1664525 + 1013904223) >>> 0) / 4294967296);
  const sky = g.createLinearGradient(0, 0, 0, H);
  sky.addColorStop(0, "#1b2530");
  sky.addColorStop(0.45, "#3a4a55");
  sky.addColorStop(0.75, "#6d7573");
  sky.addColorStop(1, "#8d8a80");
  g.fillStyle = sky;
  g.fillRect(0, 0, W, H);
  g.filter = "blur(60px)";
  for (let band = 0; band < 7; band++) {
    const y0 = H * (0.15 + band * 0.12);
    for (let i = 0; i < 70; i++) {
      const x = rnd() * W * 1.2 - W * 0.1;
      const y = y0 + (rnd() - 0.5) * H * 0.12;
      const r = 120 + rnd() * 420;
      const a = 0.05 + rnd() * 0.12 * (0.5 + band / 7);
      const grd = g.createRadialGradient(x, y, 0, x, y, r);
      grd.addColorStop(0, `rgba(235,238,240,${a})`);
      grd.addColorStop(1, "rgba(235,238,240,0)");
      g.fillStyle = grd;
      g.beginPath();
      g.ellipse(x, y, r * 1.8, r, 0, 0, Math.PI * 2);
      g.fill();
    }
  }
  g.filter = "none";
  return c.toDataURL("image/webp", 0.55);
});
writeFileSync(new URL("../public/cloud.webp", import.meta.url), Buffer.from(dataUrl.split(",")[1], "base64"));
await browser.close();
