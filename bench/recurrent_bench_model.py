"""A recurrent ONNX model for the benchmarks, heavy enough to measure what surrounds ONNX
Runtime: the engine's overhead (320-sample blocks, 16 layers: about 1 ms a block on one
thread) or the converter's (800-sample frames, 24 layers: a few ms, like a small conversion
model). A benchmark runs it when its model is missing:
python3 recurrent_bench_model.py <out_dir> <name> <block> <layers> <seed>.
"""
import pathlib
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HIDDEN = 1024


def main(out_dir, name, block, layers, seed):
    out = pathlib.Path(out_dir) / f"{name}.onnx"
    if out.exists():
        return
    rng = np.random.default_rng(seed)

    def weight(name, rows, cols):
        w = rng.standard_normal((rows, cols)).astype(np.float32) / np.sqrt(rows)
        return numpy_helper.from_array(w, name)

    inits = [weight("w_in", block, HIDDEN), weight("u", HIDDEN, HIDDEN),
             weight("w_mid", HIDDEN, HIDDEN), weight("w_out", HIDDEN, block)]
    # h_out = tanh(x W_in + h U); then layers x tanh(. W_mid); output = . W_out
    nodes = [
        helper.make_node("MatMul", ["input", "w_in"], ["xi"]),
        helper.make_node("MatMul", ["h", "u"], ["hu"]),
        helper.make_node("Add", ["xi", "hu"], ["pre"]),
        helper.make_node("Tanh", ["pre"], ["h_out"]),
    ]
    last = "h_out"
    for i in range(layers):
        nodes += [helper.make_node("MatMul", [last, "w_mid"], [f"m{i}"]),
                  helper.make_node("Tanh", [f"m{i}"], [f"t{i}"])]
        last = f"t{i}"
    nodes.append(helper.make_node("MatMul", [last, "w_out"], ["output"]))
    graph = helper.make_graph(
        nodes, name,
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, block]),
         helper.make_tensor_value_info("h", TensorProto.FLOAT, [1, HIDDEN])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, block]),
         helper.make_tensor_value_info("h_out", TensorProto.FLOAT, [1, HIDDEN])],
        initializer=inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    tmp = out.with_suffix(".tmp")
    onnx.save(model, str(tmp))
    tmp.replace(out)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
