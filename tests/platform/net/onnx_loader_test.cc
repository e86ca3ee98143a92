int placeholder_onnx_loader_test = 0;
