"""Small ONNX models for the runtime operators' tests (opset 17, IR 8).

Each model is written as <name>.onnx under out_dir. The tests wrap them into HDF5
containers themselves, so one model can appear in several group layouts.
"""
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

F = TensorProto.FLOAT
I64 = TensorProto.INT64
F16 = TensorProto.FLOAT16


def _save(out_dir, name, nodes, inputs, outputs, inits=()):
    graph = helper.make_graph(nodes, name, inputs, outputs, initializer=list(inits))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, str(out_dir / f"{name}.onnx"))


def _vi(name, elem, shape):
    return helper.make_tensor_value_info(name, elem, shape)


def _const(name, values, dtype=np.float32):
    return numpy_helper.from_array(np.array(values, dtype=dtype), name)


def stateful(out_dir):
    # output = input + sum(state); state_out = state + 1 (a state of rank 2 or 3).
    for name, dims in (("stateful", ["a", "b"]), ("stateful3", ["a", "b", "c"])):
        nodes = [
            helper.make_node("ReduceSum", ["state"], ["s"], keepdims=0),
            helper.make_node("Add", ["input", "s"], ["output"]),
            helper.make_node("Add", ["state", "one"], ["state_out"]),
        ]
        _save(out_dir, name, nodes,
              [_vi("input", F, ["R", "N"]), _vi("state", F, dims)],
              [_vi("output", F, ["R", "N"]), _vi("state_out", F, dims)],
              [_const("one", [1.0])])


def state_counter(out_dir):
    # output = input + float(state_counter); state_counter_out = state_counter.
    nodes = [
        helper.make_node("Cast", ["state_counter"], ["c"], to=F),
        helper.make_node("Add", ["input", "c"], ["output"]),
        helper.make_node("Identity", ["state_counter"], ["state_counter_out"]),
    ]
    _save(out_dir, "state_counter", nodes,
          [_vi("input", F, [1, "N"]), _vi("state_counter", I64, [1])],
          [_vi("output", F, [1, "N"]), _vi("state_counter_out", I64, [1])])


def embedding_sr(out_dir):
    # output = input + sum(speaker_embedding) + float(sr).
    nodes = [
        helper.make_node("ReduceSum", ["speaker_embedding"], ["e"], keepdims=0),
        helper.make_node("Cast", ["sr"], ["srf"], to=F),
        helper.make_node("Add", ["input", "e"], ["t"]),
        helper.make_node("Add", ["t", "srf"], ["output"]),
    ]
    _save(out_dir, "embedding_sr", nodes,
          [_vi("input", F, [1, "N"]), _vi("speaker_embedding", F, ["E"]), _vi("sr", I64, [1])],
          [_vi("output", F, [1, "N"])])


def output_ranks(out_dir):
    # The same values with outputs of rank 1, 2 and 3.
    _save(out_dir, "rank2", [helper.make_node("Identity", ["input"], ["output"])],
          [_vi("input", F, ["R", "N"])], [_vi("output", F, ["R", "N"])])
    _save(out_dir, "rank3", [helper.make_node("Unsqueeze", ["input", "axes"], ["output"])],
          [_vi("input", F, ["R", "N"])], [_vi("output", F, [1, "R", "N"])],
          [_const("axes", [0], np.int64)])
    _save(out_dir, "rank1", [helper.make_node("Reshape", ["input", "flat"], ["output"])],
          [_vi("input", F, ["R", "N"])], [_vi("output", F, ["M"])],
          [_const("flat", [-1], np.int64)])
    _save(out_dir, "rank0", [helper.make_node("ReduceSum", ["input"], ["output"], keepdims=0)],
          [_vi("input", F, ["R", "N"])], [_vi("output", F, [])])


def faulty(out_dir):
    # Output 0 of half precision.
    _save(out_dir, "half_output", [helper.make_node("Cast", ["input"], ["output"], to=F16)],
          [_vi("input", F, [1, "N"])], [_vi("output", F16, [1, "N"])])
    # A float16 state output (ignored by the ONNX operator).
    nodes = [
        helper.make_node("Identity", ["input"], ["output"]),
        helper.make_node("Add", ["state", "one"], ["s1"]),
        helper.make_node("Cast", ["s1"], ["state_out"], to=F16),
    ]
    _save(out_dir, "half_state", nodes,
          [_vi("input", F, [1, "N"]), _vi("state", F, [1, 4])],
          [_vi("output", F, [1, "N"]), _vi("state_out", F16, [1, 4])],
          [_const("one", [1.0])])
    # A state output smaller than its state.
    nodes = [
        helper.make_node("Identity", ["input"], ["output"]),
        helper.make_node("ReduceSum", ["state"], ["state_out"], keepdims=1, noop_with_empty_axes=0),
    ]
    _save(out_dir, "short_state", nodes,
          [_vi("input", F, [1, "N"]), _vi("state", F, [1, 4])],
          [_vi("output", F, [1, "N"]), _vi("state_out", F, [1, 1])])


def openvino_style(out_dir):
    # Port conventions of OpenVINO models: "input" first, optional "speaker_embedding",
    # states "h" (float) and "counter" (int64); output = input + sum(h) + counter [+ sum(emb)].
    def build(name, in_shape, out_shape, with_embedding=False, h_out_type=F, flatten=False):
        inputs = [_vi("input", F, in_shape)]
        if with_embedding:
            inputs.append(_vi("speaker_embedding", F, ["E"]))
        inputs += [_vi("h", F, [1, 4]), _vi("counter", I64, [1])]
        nodes = [
            helper.make_node("ReduceSum", ["h"], ["hs"], keepdims=0),
            helper.make_node("Cast", ["counter"], ["cf"], to=F),
            helper.make_node("Add", ["input", "hs"], ["t1"]),
            helper.make_node("Add", ["t1", "cf"], ["t2"]),
        ]
        last = "t2"
        if with_embedding:
            nodes += [helper.make_node("ReduceSum", ["speaker_embedding"], ["es"], keepdims=0),
                      helper.make_node("Add", ["t2", "es"], ["t3"])]
            last = "t3"
        if flatten:
            nodes.append(helper.make_node("Reshape", [last, "flat"], ["output"]))
        else:
            nodes.append(helper.make_node("Identity", [last], ["output"]))
        nodes.append(helper.make_node("Add", ["h", "one"], ["h1"]))
        if h_out_type == F:
            nodes.append(helper.make_node("Identity", ["h1"], ["h_out"]))
        else:
            nodes.append(helper.make_node("Cast", ["h1"], ["h_out"], to=h_out_type))
        nodes.append(helper.make_node("Identity", ["counter"], ["counter_out"]))
        outputs = [_vi("output", F, out_shape), _vi("h_out", h_out_type, [1, 4]), _vi("counter_out", I64, [1])]
        _save(out_dir, name, nodes, inputs, outputs,
              [_const("one", [1.0]), _const("flat", [-1], np.int64)])

    build("ov_rank3", [1, 1, "N"], [1, 1, "N"])
    build("ov_rank2", [1, "N"], [1, "N"])
    build("ov_rank1", [1, "N"], ["N"], flatten=True)
    build("ov_embedding", [1, 1, "N"], [1, 1, "N"], with_embedding=True)
    build("ov_half_state", [1, 1, "N"], [1, 1, "N"], h_out_type=F16)
    # A fixed input length, longer than some blocks fed to it.
    build("ov_fixed", [1, 320], [1, 320])


def shared_stateful(out_dir):
    # Readable by both runtime operators: output = 2 * input + sum(h); h_out = h + 1.
    nodes = [
        helper.make_node("ReduceSum", ["h"], ["hs"], keepdims=0),
        helper.make_node("Mul", ["input", "two"], ["t"]),
        helper.make_node("Add", ["t", "hs"], ["output"]),
        helper.make_node("Add", ["h", "one"], ["h_out"]),
    ]
    _save(out_dir, "shared_stateful", nodes,
          [_vi("input", F, [1, "N"]), _vi("h", F, [1, 4])],
          [_vi("output", F, [1, "N"]), _vi("h_out", F, [1, 4])],
          [_const("one", [1.0]), _const("two", [2.0])])


def vad(out_dir):
    # Stand-ins of a voice-activity model: inputs "input" [1, C+W], "sr", "state";
    # "output" is the window's maximum (vad_max) or the window itself (vad_echo).
    for name, node, out_shape in (
        ("vad_max", helper.make_node("ReduceMax", ["input"], ["output"], keepdims=1), [1, 1]),
        ("vad_echo", helper.make_node("Identity", ["input"], ["output"]), [1, "N"]),
    ):
        nodes = [node, helper.make_node("Identity", ["state"], ["state_out"])]
        _save(out_dir, name, nodes,
              [_vi("input", F, [1, "N"]), _vi("sr", I64, [1]), _vi("state", F, [2, 1, 128])],
              [_vi("output", F, out_shape), _vi("state_out", F, [2, 1, 128])])


def main(out_dir):
    stateful(out_dir)
    state_counter(out_dir)
    embedding_sr(out_dir)
    output_ranks(out_dir)
    faulty(out_dir)
    openvino_style(out_dir)
    shared_stateful(out_dir)
    vad(out_dir)
