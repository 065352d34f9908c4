"""A tiny ONNX model (y = 2 * x on a [1, N] float block) that proves ONNX Runtime loads."""
import onnx
from onnx import TensorProto, helper


def main(out_dir):
    x = helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, "N"])
    y = helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, "N"])
    two = helper.make_tensor("two", TensorProto.FLOAT, [1], [2.0])
    node = helper.make_node("Mul", ["input", "two"], ["output"])
    graph = helper.make_graph([node], "double", [x], [y], initializer=[two])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, str(out_dir / "double.onnx"))
