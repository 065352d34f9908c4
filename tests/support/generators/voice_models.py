"""Small ONNX models of the audio engine's tests (opset 17, IR 8): a streaming conversion
model and speaker-embedding extractors, wrapped into HDF5 containers by the tests.

vc_delay: output = the input delayed by DELAY samples, carried across calls in the state
  (state [1, DELAY] holds the last DELAY samples); exact copies, so a test can follow every
  sample through the converter.
vc_delay_flip: the same delay, then polarity flipped and halved (-0.5 x), a transform that a
  pipeline test tells apart from audio passed through.
vc_delay_embedding: the same plus sum(speaker_embedding) on every sample.
embedding_stats: [1, N] -> [1, 5]: mean |x|, rms, max, min, and a validity flag (1 when the
  loudest sample exceeds 0.01, else 0), as an extractor's embedding with its flag last.
embedding_scalar: [1, N] -> [1, 1] (an extractor output with no embedding part).
"""
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

F = TensorProto.FLOAT
DELAY = 64


def _save(out_dir, name, nodes, inputs, outputs, inits=()):
    graph = helper.make_graph(nodes, name, inputs, outputs, initializer=list(inits))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, str(out_dir / f"{name}.onnx"))


def _const(name, values, dtype=np.float32):
    return numpy_helper.from_array(np.array(values, dtype=dtype), name)


def delay(out_dir, with_embedding, flip=False):
    name = "vc_delay_embedding" if with_embedding else ("vc_delay_flip" if flip else "vc_delay")
    nodes = [
        helper.make_node("Concat", ["state", "input"], ["cat"], axis=1),
        helper.make_node("Shape", ["input"], ["n"], start=1, end=2),
        helper.make_node("Slice", ["cat", "zero", "n", "one_axis"], ["delayed"]),
        helper.make_node("Slice", ["cat", "minus_delay", "big", "one_axis"], ["state_out"]),
    ]
    inputs = [helper.make_tensor_value_info("input", F, [1, "N"])]
    if with_embedding:
        inputs.append(helper.make_tensor_value_info("speaker_embedding", F, ["E"]))
        nodes += [helper.make_node("ReduceSum", ["speaker_embedding"], ["e"], keepdims=0),
                  helper.make_node("Add", ["delayed", "e"], ["output"])]
    elif flip:
        nodes.append(helper.make_node("Mul", ["delayed", "minus_half"], ["output"]))
    else:
        nodes.append(helper.make_node("Identity", ["delayed"], ["output"]))
    inputs.append(helper.make_tensor_value_info("state", F, [1, DELAY]))
    _save(out_dir, name, nodes, inputs,
          [helper.make_tensor_value_info("output", F, [1, "N"]),
           helper.make_tensor_value_info("state_out", F, [1, DELAY])],
          [_const("zero", [0], np.int64), _const("one_axis", [1], np.int64),
           _const("minus_delay", [-DELAY], np.int64), _const("big", [2**62], np.int64)]
          + ([_const("minus_half", [-0.5])] if flip else []))


def embedding_stats(out_dir):
    nodes = [
        helper.make_node("Abs", ["input"], ["a"]),
        helper.make_node("ReduceMean", ["a"], ["mean_abs"], axes=[1], keepdims=1),
        helper.make_node("Mul", ["input", "input"], ["sq"]),
        helper.make_node("ReduceMean", ["sq"], ["ms"], axes=[1], keepdims=1),
        helper.make_node("Sqrt", ["ms"], ["rms"]),
        helper.make_node("ReduceMax", ["input"], ["mx"], axes=[1], keepdims=1),
        helper.make_node("ReduceMin", ["input"], ["mn"], axes=[1], keepdims=1),
        helper.make_node("ReduceMax", ["a"], ["peak"], axes=[1], keepdims=1),
        helper.make_node("Greater", ["peak", "quiet"], ["loud"]),
        helper.make_node("Cast", ["loud"], ["flag"], to=F),
        helper.make_node("Concat", ["mean_abs", "rms", "mx", "mn", "flag"], ["output"], axis=1),
    ]
    _save(out_dir, "embedding_stats", nodes,
          [helper.make_tensor_value_info("input", F, [1, "N"])],
          [helper.make_tensor_value_info("output", F, [1, 5])],
          [_const("quiet", [0.01])])


def embedding_scalar(out_dir):
    _save(out_dir, "embedding_scalar",
          [helper.make_node("ReduceMax", ["input"], ["output"], axes=[1], keepdims=1)],
          [helper.make_tensor_value_info("input", F, [1, "N"])],
          [helper.make_tensor_value_info("output", F, [1, 1])])


def main(out_dir):
    delay(out_dir, False)
    delay(out_dir, False, flip=True)
    delay(out_dir, True)
    embedding_stats(out_dir)
    embedding_scalar(out_dir)
