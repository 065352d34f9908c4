"""A recurrent ONNX model heavy enough (about 1 ms per 320-sample block on one thread)
to measure the engine's overhead around ONNX Runtime. The benchmark runs it when the
model is missing: python3 onnx_bench_model.py <out_dir>.
"""
import pathlib
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

BLOCK = 320
HIDDEN = 1024
LAYERS = 16


def main(out_dir):
    out = pathlib.Path(out_dir) / "bench_recurrent.onnx"
    if out.exists():
        return
    rng = np.random.default_rng(7)

    def weight(name, rows, cols):
        w = rng.standard_normal((rows, cols)).astype(np.float32) / np.sqrt(rows)
        return numpy_helper.from_array(w, name)

    inits = [weight("w_in", BLOCK, HIDDEN), weight("u", HIDDEN, HIDDEN),
             weight("w_mid", HIDDEN, HIDDEN), weight("w_out", HIDDEN, BLOCK)]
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
        nodes, "bench_recurrent",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, BLOCK]),
         helper.make_tensor_value_info("h", TensorProto.FLOAT, [1, HIDDEN])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, BLOCK]),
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
