// The service's page in a headless Chromium, as a person uses it: a photo chosen, its cut-out
// shown over the checkerboard beside it, the options picked, the result downloaded. Driven by
// playwright-core with the Chromium the system has.
//
//   node page_test.mjs URL PHOTO OUT_DIR CHROMIUM
//
// Writes OUT_DIR/download.png (the cut-out the page downloads, whole frame, PNG),
// OUT_DIR/page.png (a screenshot of the page), and prints the report lines the page showed,
// the whole frame's then the cropped one's, one a line. Exits non-zero on the first fault.
import { chromium } from "playwright-core";
import { readFileSync } from "node:fs";
import { join } from "node:path";

const [url, photo, outDir, executablePath] = process.argv.slice(2);
const fault = (why) => {
  console.error("page test: " + why);
  process.exit(1);
};

const browser = await chromium.launch({
  executablePath,
  headless: true,
  // The machine's network reaches nothing but the service: Chromium's own connections stay off.
  args: ["--disable-gpu", "--disable-dev-shm-usage", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
try {
  const context = await browser.newContext({ acceptDownloads: true, viewport: { width: 1200, height: 900 } });
  const page = await context.newPage();
  const elsewhere = [];
  page.on("request", (r) => {
    const u = r.url();
    if (!u.startsWith(url) && !u.startsWith("blob:") && !u.startsWith("data:")) elsewhere.push(u);
  });
  const problems = [];
  page.on("pageerror", (e) => problems.push(e.message));
  page.on("console", (m) => { if (m.type() === "error") problems.push(m.text()); });

  await page.goto(url);
  await page.setInputFiles("#file", photo);
  const shown = async (wanted) => {
    await page.waitForFunction(
      (type) => document.getElementById("download").getAttribute("aria-disabled") === "false" &&
        document.getElementById("cutout").naturalWidth > 0 &&
        document.getElementById("download").download.endsWith(type),
      wanted, { timeout: 60000 });
    return page.evaluate(() => document.getElementById("status").textContent);
  };
  const whole = await shown(".png");
  if (!whole.startsWith("Cut out: ")) fault("the page says " + whole);

  // The photo and the cut-out side by side, the cut-out over the checkerboard.
  const photoBox = await page.locator("#photo").boundingBox();
  const cutBox = await page.locator("#cutout").boundingBox();
  if (!photoBox || !cutBox || photoBox.width < 100 || cutBox.width < 100) fault("a picture is not shown");
  if (!(cutBox.x > photoBox.x + photoBox.width - 1)) fault("the cut-out is not beside the photo");
  const shot = await page.screenshot({ path: join(outDir, "page.png") });
  const counts = await page.evaluate(async ({ png, box }) => {
    const image = new Image();
    image.src = "data:image/png;base64," + png;
    await image.decode();
    const canvas = document.createElement("canvas");
    canvas.width = image.width;
    canvas.height = image.height;
    const g = canvas.getContext("2d");
    g.drawImage(image, 0, 0);
    const d = g.getImageData(Math.ceil(box.x), Math.ceil(box.y), Math.floor(box.width) - 1,
                             Math.floor(box.height) - 1).data;
    let light = 0, dark = 0, other = 0;
    for (let i = 0; i < d.length; i += 4) {
      const grey = d[i] === d[i + 1] && d[i + 1] === d[i + 2];
      if (grey && d[i] === 255) ++light;
      else if (grey && d[i] === 204) ++dark;
      else ++other;
    }
    const all = light + dark + other;
    return { light: light / all, dark: dark / all, other: other / all };
  }, { png: shot.toString("base64"), box: cutBox });
  // Both squares of the checkerboard show where the cut-out is transparent, the subject where
  // it is not.
  if (counts.light < 0.05 || counts.dark < 0.05 || counts.other < 0.05) {
    fault("the cut-out does not show over the checkerboard: " + JSON.stringify(counts));
  }

  const [download] = await Promise.all([page.waitForEvent("download"), page.click("#download")]);
  const name = download.suggestedFilename();
  if (!name.endsWith("-cutout.png")) fault("the download is named " + name);
  await download.saveAs(join(outDir, "download.png"));

  // An option picked: the cut-out comes again, cropped, as WebP.
  await page.check("#crop");
  await page.selectOption("#format", "webp");
  const cropped = await shown(".webp");
  const [again] = await Promise.all([page.waitForEvent("download"), page.click("#download")]);
  if (!again.suggestedFilename().endsWith("-cutout.webp")) {
    fault("the WebP download is named " + again.suggestedFilename());
  }
  await again.saveAs(join(outDir, "download.webp"));
  const webp = readFileSync(join(outDir, "download.webp"));
  if (webp.toString("latin1", 0, 4) !== "RIFF" || webp.toString("latin1", 8, 12) !== "WEBP") {
    fault("the WebP download is not WebP");
  }

  if (elsewhere.length) fault("the page asked for " + elsewhere.join(", "));
  if (problems.length) fault("the page failed: " + problems.join("; "));
  const report = (text) => text.replace(/^Cut out: (\d+) × (\d+) pixels at \((\d+), (\d+)\)$/,
                                        '{"w":$1,"h":$2,"x":$3,"y":$4}');
  console.log(report(whole));
  console.log(report(cropped));
} finally {
  await browser.close();
}
