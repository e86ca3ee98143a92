#!/usr/bin/env bash
# Makes the seed corpora of the fuzz harnesses: small pictures in every format libvips writes
# here, argument lists, tiny ONNX models and a tiny TensorFlow.js graph. Nothing it makes is
# committed.
#
# Usage: scripts/make-seed-corpus.sh [DEST]      (DEST defaults to fuzz/corpus)
#
# Needs: vips (libvips-tools), protoc (protobuf-compiler), /usr/include/onnx/onnx.proto
# (libonnx-dev), and the sample photo: python3-skimage's chelsea.png, or the repository's JPEG
# copy of it when that package is missing.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
dest=${1:-$here/fuzz/corpus}
photo=/usr/lib/python3/dist-packages/skimage/data/chelsea.png
[ -f "$photo" ] || photo=$here/samples/chelsea.jpg
onnx_proto_dir=/usr/include/onnx

die() {
  echo "make-seed-corpus: $*" >&2
  exit 1
}
command -v vips >/dev/null || die "vips is not installed (apt-get install libvips-tools)"
command -v protoc >/dev/null || die "protoc is not installed (apt-get install protobuf-compiler)"
[ -f "$photo" ] || die "no sample photo (apt-get install python3-skimage)"
[ -f "$onnx_proto_dir/onnx.proto" ] || die "no $onnx_proto_dir/onnx.proto (apt-get install libonnx-dev)"

mkdir -p "$dest/picture" "$dest/arguments" "$dest/model"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pic=$dest/picture

# --- pictures -------------------------------------------------------------------------------
# A 48 × 32 base keeps every iteration of the reading harness fast.
vips thumbnail "$photo" "$work/base.png" 48
vips copy "$work/base.png" "$work/base-strip.png[strip]"
base=$work/base-strip.png
vips colourspace "$base" "$work/grey.png" b-w
vips colourspace "$base" "$work/rgb16.png" rgb16
vips colourspace "$base" "$work/grey16.png" grey16
vips bandjoin_const "$base" "$work/alpha.png" 200
vips bandjoin_const "$work/grey.png" "$work/grey-alpha.png" 200
vips bandjoin_const "$work/rgb16.png" "$work/rgb16-alpha.png" 50000

formats="jpg png webp tif gif heic avif jxl"
for f in $formats; do
  vips copy "$base" "$pic/rgb.$f[strip]"
  vips copy "$work/grey.png" "$pic/grey.$f[strip]"
  vips copy "$work/alpha.png" "$pic/alpha.$f[strip]" 2>/dev/null || true  # JPEG has no alpha
done
for f in png tif heic avif jxl; do
  vips copy "$work/rgb16.png" "$pic/rgb16.$f[strip]" 2>/dev/null || true
done
for f in png tif; do
  vips copy "$work/grey16.png" "$pic/grey16.$f[strip]"
  vips copy "$work/rgb16-alpha.png" "$pic/rgb16-alpha.$f[strip]"
  vips copy "$work/grey-alpha.png" "$pic/grey-alpha.$f[strip]"
done
rm -f "$pic"/alpha.jpg "$pic"/rgb16.heic  # savers that drop the band or the depth silently

# CMYK (JPEG and TIFF are the formats that carry it), without the 1 MB profile.
vips icc_export "$base" "$pic/cmyk.jpg[strip]" --output-profile cmyk
vips icc_export "$base" "$pic/cmyk.tif[strip]" --output-profile cmyk

# An ICC profile other than sRGB (Display P3, built into libvips), so colour conversion runs.
vips icc_export "$base" "$work/p3.png" --output-profile p3
for f in jpg png webp tif heic avif; do
  vips copy "$work/p3.png" "$pic/icc-p3.$f" 2>/dev/null || true
done

# An EXIF orientation of 6 (turn 90° clockwise): an APP1 segment written by hand after the
# JPEG's start-of-image, then copied into the other formats, which keep the orientation.
vips copy "$base" "$work/plain.jpg[strip]"
{
  printf '\xff\xd8\xff\xe1\x00\x22Exif\x00\x00MM\x00\x2a\x00\x00\x00\x08'
  printf '\x00\x01\x01\x12\x00\x03\x00\x00\x00\x01\x00\x06\x00\x00\x00\x00\x00\x00'
  tail -c +3 "$work/plain.jpg"
} >"$pic/orient6.jpg"
for f in png webp tif heic avif; do
  vips copy "$pic/orient6.jpg" "$pic/orient6.$f" 2>/dev/null || true
done

# Several pages or frames: the reader takes the first only.
vips flip "$base" "$work/flip.png" horizontal
vips invert "$base" "$work/invert.png"
vips arrayjoin "$base $work/flip.png $work/invert.png" "$work/stack.png" --across 1
for f in gif webp tif; do
  vips copy "$work/stack.png" "$pic/pages.$f[page-height=32]"
done

# Formats whose loaders are blocked for untrusted input, and a few oddities.
vips copy "$base" "$pic/blocked.ppm"
vips copy "$base" "$pic/blocked.v"
vips copy "$base" "$pic/blocked.hdr"
vips copy "$base" "$pic/blocked.fits" 2>/dev/null || true
vips copy "$work/grey.png" "$pic/blocked.csv"
printf '<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><rect width="8" height="8"/></svg>' \
  >"$pic/blocked.svg"
printf '1 1\n0\n' >"$pic/matrix.mat"
printf '' >"$pic/empty"
vips crop "$base" "$pic/one-pixel.png[strip]" 0 0 1 1

# --- argument lists: entries separated by NUL bytes --------------------------------------------
args() {
  local name=$1
  shift
  local first=1
  for a in "$@"; do
    [ $first = 1 ] || printf '\0'
    printf '%s' "$a"
    first=0
  done >"$dest/arguments/$name"
}
args none
args one in.jpg
args two in.jpg out.png
args crop in.jpg out.png --crop
args point in.jpg out.png --point 0.5 0.4
args both in.jpg out.png --crop --point 1 0 --crop
args repeat in.jpg out.png --point 0.1 0.2 --point 0.3 0.4
args forms in.jpg out.png --point 5e-1 +0.5 --point 0x1p-1 -0
args bad-range in.jpg out.png --point 1.5 0.2
args bad-text in.jpg out.png --point nan inf
args bad-trail in.jpg out.png --point 0.5px " 0.5"
args bad-comma in.jpg out.png --point 0,5 0.5
args short in.jpg out.png --point 0.5
args option-first --crop out.png --crop=1
args empty-arg in.jpg out.png ""

# --- models ------------------------------------------------------------------------------------
# One 1 × 1 convolution and a sigmoid on a 1 × 3 × H × W input: the smallest graph of the kind
# the foreground network is made of. Encoded from text by protoc with the onnx.proto schema.
model() {
  local name=$1
  protoc --proto_path="$onnx_proto_dir" --encode=onnx.ModelProto onnx.proto \
    >"$dest/model/$name.onnx" || die "protoc could not encode the model $name"
}
conv_sigmoid() {
  local weights=$1
  cat <<EOF
ir_version: 8
producer_name: "make-seed-corpus"
opset_import { domain: "" version: 17 }
graph {
  name: "tiny"
  node { input: "input" input: "w" input: "b" output: "c" name: "conv" op_type: "Conv"
         attribute { name: "kernel_shape" type: INTS ints: 1 ints: 1 }
         attribute { name: "strides" type: INTS ints: 1 ints: 1 }
         attribute { name: "pads" type: INTS ints: 0 ints: 0 ints: 0 ints: 0 } }
  node { input: "c" output: "output" name: "sigmoid" op_type: "Sigmoid" }
  $weights
  input { name: "input" type { tensor_type { elem_type: 1 shape {
    dim { dim_value: 1 } dim { dim_value: 3 } dim { dim_param: "height" } dim { dim_param: "width" } } } } }
  output { name: "output" type { tensor_type { elem_type: 1 shape {
    dim { dim_value: 1 } dim { dim_value: 1 } dim { dim_param: "height" } dim { dim_param: "width" } } } } }
}
EOF
}
# The same weights once as float_data and once as little-endian raw_data (0.25, 0.5, -0.75; 0.1).
conv_sigmoid '
  initializer { name: "w" dims: 1 dims: 3 dims: 1 dims: 1 data_type: 1
                float_data: 0.25 float_data: 0.5 float_data: -0.75 }
  initializer { name: "b" dims: 1 data_type: 1 float_data: 0.1 }' | model conv-float-data
conv_sigmoid '
  initializer { name: "w" dims: 1 dims: 3 dims: 1 dims: 1 data_type: 1
                raw_data: "\000\000\200>\000\000\000?\000\000@\277" }
  initializer { name: "b" dims: 1 data_type: 1 raw_data: "\315\314\314=" }' | model conv-raw-data

# A small network with every operator the runner knows, shaped like the foreground network:
# convolutions, pooling, a resize back to a skip connection's size computed with Shape, Slice,
# Cast, Constant and Concat, an addition, a concatenation of channels, and a sigmoid.
floats() {  # N values in [-0.5, 0.5), the same on every run
  awk -v n="$1" -v seed="$2" 'BEGIN { s = seed; for (i = 0; i < n; i++) {
    s = (s * 1103515245 + 12345) % 2147483648; printf "float_data: %.4f ", s / 2147483648 - 0.5 } }'
}
model mini-unet <<EOF
ir_version: 8
producer_name: "make-seed-corpus"
opset_import { domain: "" version: 17 }
graph {
  name: "mini-unet"
  node { input: "input" input: "w1" input: "b1" output: "c1" name: "conv1" op_type: "Conv"
         attribute { name: "kernel_shape" type: INTS ints: 3 ints: 3 }
         attribute { name: "pads" type: INTS ints: 1 ints: 1 ints: 1 ints: 1 } }
  node { input: "c1" output: "r1" name: "relu1" op_type: "Relu" }
  node { input: "r1" output: "p1" name: "pool" op_type: "MaxPool"
         attribute { name: "kernel_shape" type: INTS ints: 2 ints: 2 }
         attribute { name: "strides" type: INTS ints: 2 ints: 2 }
         attribute { name: "ceil_mode" type: INT i: 1 } }
  node { input: "p1" input: "w2" output: "c2" name: "conv2" op_type: "Conv"
         attribute { name: "kernel_shape" type: INTS ints: 1 ints: 1 } }
  node { input: "r1" output: "s" name: "shape" op_type: "Shape" }
  node { input: "s" input: "starts" input: "ends" output: "hw" name: "slice" op_type: "Slice" }
  node { input: "hw" output: "hw64" name: "cast" op_type: "Cast"
         attribute { name: "to" type: INT i: 7 } }
  node { output: "nc" name: "nc" op_type: "Constant"
         attribute { name: "value_ints" type: INTS ints: 1 ints: 4 } }
  node { input: "nc" input: "hw64" output: "sizes" name: "sizes" op_type: "Concat"
         attribute { name: "axis" type: INT i: 0 } }
  node { input: "c2" input: "" input: "" input: "sizes" output: "up" name: "resize" op_type: "Resize"
         attribute { name: "mode" type: STRING s: "linear" }
         attribute { name: "coordinate_transformation_mode" type: STRING s: "half_pixel" } }
  node { input: "up" input: "r1" output: "a" name: "add" op_type: "Add" }
  node { input: "a" input: "r1" output: "cc" name: "channels" op_type: "Concat"
         attribute { name: "axis" type: INT i: 1 } }
  node { input: "cc" input: "w3" input: "b3" output: "c3" name: "conv3" op_type: "Conv"
         attribute { name: "kernel_shape" type: INTS ints: 1 ints: 1 } }
  node { input: "c3" output: "output" name: "sigmoid" op_type: "Sigmoid" }
  initializer { name: "w1" dims: 4 dims: 3 dims: 3 dims: 3 data_type: 1 $(floats 108 1) }
  initializer { name: "b1" dims: 4 data_type: 1 $(floats 4 2) }
  initializer { name: "w2" dims: 4 dims: 4 dims: 1 dims: 1 data_type: 1 $(floats 16 3) }
  initializer { name: "w3" dims: 1 dims: 8 dims: 1 dims: 1 data_type: 1 $(floats 8 4) }
  initializer { name: "b3" dims: 1 data_type: 1 float_data: 0.1 }
  initializer { name: "starts" dims: 1 data_type: 7 int64_data: 2 }
  initializer { name: "ends" dims: 1 data_type: 7 int64_data: 4 }
  input { name: "input" type { tensor_type { elem_type: 1 shape {
    dim { dim_value: 1 } dim { dim_value: 3 } dim { dim_param: "height" } dim { dim_param: "width" } } } } }
  output { name: "output" type { tensor_type { elem_type: 1 shape {
    dim { dim_value: 1 } dim { dim_value: 1 } dim { dim_param: "height" } dim { dim_param: "width" } } } } }
}
EOF

# --- TensorFlow.js graphs ---------------------------------------------------------------------
# The JSON text, a NUL byte, the weights: a strided 1 × 1 convolution with ReLU6 (float32
# weights, a float16 bias) and a sigmoid on the input, the smallest graph of the kind the person
# detector is made of; its output is the node "s".
mkdir -p "$dest/tfjs"
{
  printf '%s' '{"modelTopology":{"node":[{"name":"x","op":"Placeholder","attr":{"dtype":{"type":"DT_INT32"}}},{"name":"f","op":"Cast","input":["x"],"attr":{"DstT":{"type":"DT_FLOAT"}}},{"name":"w","op":"Const"},{"name":"b","op":"Const"},{"name":"c","op":"_FusedConv2D","input":["f","w","b"],"attr":{"padding":{"s":"U0FNRQ=="},"strides":{"list":{"i":["1","2","2","1"]}},"fused_ops":{"list":{"s":["Qmlhc0FkZA==","UmVsdTY="]}},"num_args":{"i":"1"}}},{"name":"s","op":"Sigmoid","input":["c"]}]},"weightsManifest":[{"paths":["w.bin"],"weights":[{"name":"w","shape":[1,1,3,1],"dtype":"float32"},{"name":"b","shape":[1],"dtype":"float32","quantization":{"dtype":"float16","original_dtype":"float32"}}]}]}'
  printf '\0\0\0\200\77\0\0\200\77\0\0\200\77\0\74'
} >"$dest/tfjs/conv-relu6.bin"

count() { find "$1" -type f | wc -l; }
echo "make-seed-corpus: $(count "$pic") pictures, $(count "$dest/arguments") argument lists," \
  "$(count "$dest/model") models, $(count "$dest/tfjs") TensorFlow.js graphs in $dest" >&2
