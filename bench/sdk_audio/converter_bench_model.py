"""A recurrent ONNX model for the converter benchmark: 50 ms frames at 16 kHz (800 samples)
and a few milliseconds of work per frame on one thread, like a small conversion model. The
benchmark runs it when the model is missing: python3 converter_bench_model.py <out_dir>.
"""
import pathlib
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

FRAME = 800
HIDDEN = 1024
LAYERS = 24


def main(out_dir):
    out = pathlib.Path(out_dir) / "bench_converter.onnx"
    if out.exists():
        return
    rng = np.random.default_rng(11)

    def weight(name, rows, cols):
        w = rng.standard_normal((rows, cols)).astype(np.float32) / np.sqrt(rows)
        return numpy_helper.from_array(w, name)

    inits = [weight("w_in", FRAME, HIDDEN), weight("u", HIDDEN, HIDDEN),
             weight("w_mid", HIDDEN, HIDDEN), weight("w_out", HIDDEN, FRAME)]
    # h_out = tanh(x W_in + h U); then LAYERS x tanh(. W_mid); output = . W_out
    nodes = [
        helper.make_node("MatMul", ["input", "w_in"], ["xi"]),
        helper.make_node("MatMul", ["h", "u"], ["hu"]),
        helper.make_node("Add", ["xi", "hu"], ["pre"]),
        helper.make_node("Tanh", ["pre"], ["h_out"]),
    ]
    last = "h_out"
    for i in range(LAYERS):
        nodes += [helper.make_node("MatMul", [last, "w_mid"], [f"m{i}"]),
                  helper.make_node("Tanh", [f"m{i}"], [f"t{i}"])]
        last = f"t{i}"
    nodes.append(helper.make_node("MatMul", [last, "w_out"], ["output"]))
    graph = helper.make_graph(
        nodes, "bench_converter",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, FRAME]),
         helper.make_tensor_value_info("h", TensorProto.FLOAT, [1, HIDDEN])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, FRAME]),
         helper.make_tensor_value_info("h_out", TensorProto.FLOAT, [1, HIDDEN])],
        initializer=inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    tmp = out.with_suffix(".tmp")
    onnx.save(model, str(tmp))
    tmp.replace(out)


if __name__ == "__main__":
    main(sys.argv[1])
