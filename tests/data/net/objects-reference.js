// Writes the object detector's reference heads for a picture, computed by the detector's own
// TensorFlow.js graph on TensorFlow.js's pure-JavaScript CPU backend (development aid; see
// README.md). Needs the npm package @tensorflow/tfjs (NODE_PATH pointing at its node_modules).
//   node objects-reference.js MODEL_DIR RAW_RGB WIDTH HEIGHT OUT_PREFIX
// RAW_RGB: width × height × 3 bytes. The graph takes NanoDet's input: the blue, green and red
// planes (in that order), each less its mean and over its spread, 1 × 3 × height × width.
// Writes OUT_PREFIX.heads.f32: the last convolution of the head at strides 8, 16 and 32, in
// that order, each 124 channels × (height / stride) × (width / stride) float32, channel by
// channel, row by row.
const tf = require('@tensorflow/tfjs');
const fs = require('fs');
const path = require('path');

const MEAN = [103.53, 116.28, 123.675];
const SPREAD = [57.375, 57.12, 58.395];

async function main() {
  const [dir, raw, width, height, out] = process.argv.slice(2);
  const w = +width, h = +height;
  await tf.setBackend('cpu');
  const graph = JSON.parse(fs.readFileSync(path.join(dir, 'nanodet.json')));
  const bin = fs.readFileSync(path.join(dir, 'nanodet.bin'));
  const model = await tf.loadGraphModel(tf.io.fromMemory({
    modelTopology: graph.modelTopology,
    weightSpecs: graph.weightsManifest[0].weights,
    weightData: bin.buffer.slice(bin.byteOffset, bin.byteOffset + bin.length),
    format: graph.format,
  }));
  const pixels = fs.readFileSync(raw);
  const planes = new Float32Array(3 * w * h);
  for (let p = 0; p < w * h; ++p) {
    for (let c = 0; c < 3; ++c) planes[c * w * h + p] = (pixels[3 * p + 2 - c] - MEAN[c]) / SPREAD[c];
  }
  const input = tf.tensor(planes, [1, 3, h, w], 'float32');
  const heads = model.execute(input, [
    'PartitionedCall/Add_29',
    'PartitionedCall/Add_33',
    'PartitionedCall/Add_37',
  ]);
  const parts = [];
  for (const t of heads) parts.push(Buffer.from((await tf.transpose(t, [0, 3, 1, 2]).data()).buffer));
  fs.writeFileSync(out + '.heads.f32', Buffer.concat(parts));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
