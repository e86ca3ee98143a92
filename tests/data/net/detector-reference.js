// Writes the person detector's reference outputs for a picture, computed by the detector's own
// TensorFlow.js graph on TensorFlow.js's pure-JavaScript CPU backend (development aid; see
// README.md). Needs the npm package @tensorflow/tfjs (NODE_PATH pointing at its node_modules).
//   node detector-reference.js MODEL_DIR RAW_RGB WIDTH HEIGHT OUT_PREFIX
// RAW_RGB: width × height × 3 bytes. Writes OUT_PREFIX.heads.f32 (the centre heatmap, the box
// size and the box offset: 5 channels of height / 4 × width / 4 float32, channel by channel,
// row by row) and OUT_PREFIX.people.f32 (the graph's output: 6 × 56 float32).
const tf = require('@tensorflow/tfjs');
const fs = require('fs');
const path = require('path');

async function main() {
  const [dir, raw, width, height, out] = process.argv.slice(2);
  await tf.setBackend('cpu');
  const graph = JSON.parse(fs.readFileSync(path.join(dir, 'movenet-multipose.json')));
  const bin = fs.readFileSync(path.join(dir, 'movenet-multipose.bin'));
  const model = await tf.loadGraphModel(tf.io.fromMemory({
    modelTopology: graph.modelTopology,
    weightSpecs: graph.weightsManifest[0].weights,
    weightData: bin.buffer.slice(bin.byteOffset, bin.byteOffset + bin.length),
    format: graph.format,
  }));
  const pixels = fs.readFileSync(raw);
  const input = tf.tensor(Int32Array.from(pixels), [1, +height, +width, 3], 'int32');
  const [centre, size, offset, people] = model.execute(input, [
    'StatefulPartitionedCall/Sigmoid',
    'StatefulPartitionedCall/box_scale_0/conv2d_5/BiasAdd',
    'StatefulPartitionedCall/box_offset_0/conv2d_6/BiasAdd',
    'Identity',
  ]);
  const heads = tf.transpose(tf.concat([centre, size, offset], 3), [0, 3, 1, 2]);
  fs.writeFileSync(out + '.heads.f32', Buffer.from((await heads.data()).buffer));
  fs.writeFileSync(out + '.people.f32', Buffer.from((await people.data()).buffer));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
