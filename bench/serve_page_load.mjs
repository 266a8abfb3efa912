// Serve-mode page load in Chromium: from navigation to the first view showing the app's name,
// median of several loads in fresh pages. Usage: node bench/serve_page_load.mjs KORRIN
import { launchChromium, startServe } from "../e2e/korrin_serve.mjs";

process.env.KORRIN_BINARY = process.argv[2] ?? process.env.KORRIN_BINARY;
const loads = Number(process.env.KORRIN_BENCH_LOADS ?? 9);
const serve = await startServe();
const browser = await launchChromium();
const times = [];
try {
  for (let i = 0; i < loads; i++) {
    const page = await browser.newPage();
    const start = performance.now();
    await page.goto(serve.address);
    await page.waitForSelector("[data-testid=main-window]");
    times.push(performance.now() - start);
    await page.close();
  }
} finally {
  await browser.close();
  await serve.stop();
}
times.sort((a, b) => a - b);
const median = times[Math.floor(times.length / 2)];
console.log(`serve-mode page load in Chromium: median ${median.toFixed(0)} ms of ${loads} loads ` +
  `(min ${times[0].toFixed(0)}, max ${times[times.length - 1].toFixed(0)})`);
