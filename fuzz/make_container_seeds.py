"""Writes the seed corpus of the model_container fuzz target (small model containers):
    /usr/bin/python3 fuzz/make_container_seeds.py fuzz/corpus/model_container"""
import json
import pathlib
import re
import struct
import sys

import h5py
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def op(group, name, op_name):
    child = group.create_group(name)
    child.attrs["op"] = op_name
    return child


def container(path, metadata=None):
    f = h5py.File(path, "w", libver="latest")
    if metadata is not None:
        f.create_dataset("metadata", data=np.frombuffer(json.dumps(metadata).encode(), dtype=np.int8))
    return f


def stateful_model():
    # output = input + sum(state); state_out = state + 1.
    F = TensorProto.FLOAT
    nodes = [
        helper.make_node("ReduceSum", ["state"], ["s"], keepdims=0),
        helper.make_node("Add", ["input", "s"], ["output"]),
        helper.make_node("Add", ["state", "one"], ["state_out"]),
    ]
    graph = helper.make_graph(
        nodes, "stateful",
        [helper.make_tensor_value_info("input", F, ["R", "N"]), helper.make_tensor_value_info("state", F, ["a", "b"])],
        [helper.make_tensor_value_info("output", F, ["R", "N"]), helper.make_tensor_value_info("state_out", F, ["a", "b"])],
        initializer=[numpy_helper.from_array(np.array([1.0], dtype=np.float32), "one")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    return model.SerializeToString()


def corrupt_byte_precision(path, dataset, precision):
    """Sets the bit precision of a 1-byte integer dataset's stored type, in the file's bytes.
    The file must have been written without checksummed object headers (h5py's default)."""
    with h5py.File(path, "r") as f:
        header = h5py.h5o.get_info(f[dataset].id).addr
    data = bytearray(pathlib.Path(path).read_bytes())
    # Datatype message of a fixed-point type, either sign, little-endian: class and version,
    # bit field, size 1, bit offset 0, precision 8.
    found = re.compile(rb"\x10[\x00\x08]\x00\x00\x01\x00\x00\x00\x00\x00\x08\x00").search(data, header)
    if found is None:
        raise RuntimeError(f"no 1-byte integer type in the header of {dataset}")
    data[found.end() - 2:found.end()] = struct.pack("<H", precision)
    pathlib.Path(path).write_bytes(data)


def main(out):
    out.mkdir(parents=True, exist_ok=True)
    with container(out / "structural.h5", {"DefaultNumThreads": "1", "DefaultProvider": "cpu"}) as f:
        key = f.create_group("models/Masculine")
        key.create_dataset("in_fs", data=np.int64(16000))
        seq = op(key, "model", "DynamicSequentialOp")
        op(seq, "0", "CopyOp")
        res = op(seq, "1", "DynamicResidualOp")
        op(res, "primary", "CopyOp")
        op(res, "residual", "CopyOp")
    with container(out / "concat.h5") as f:
        key = f.create_group("models/Feminine")
        key.create_dataset("in_fs", data=np.int64(24000))
        key.create_dataset("out_fs", data=np.int64(48000))
        key.create_dataset("lookahead", data=np.int64(240))
        cat = op(key, "model", "DynamicConcatOp")
        cat.create_dataset("dim", data=np.int64(1))
        op(cat, "0", "CopyOp")
        op(cat, "1", "CopyOp")
    with container(out / "onnx_state.h5") as f:
        key = f.create_group("models/voice")
        key.create_dataset("in_fs", data=np.int64(16000))
        leaf = op(key, "model", "OnnxRuntimeOp")
        leaf.create_dataset("model_graph", data=np.frombuffer(stateful_model(), dtype=np.uint8))
        leaf.create_dataset("input_shape", data=np.array([1, 0], dtype=np.int64))
        leaf.create_dataset("state_shape", data=np.array([1, 4], dtype=np.int64))
        leaf.create_dataset("total_trims", data=np.int64(20))
    # 1-byte datasets whose stored type claims 65528 bits of precision: a reader that lets
    # HDF5 pick the memory type from the stored one gets an 8-byte type for a 1-byte buffer.
    for name, dataset in (("byte_precision_mapping.h5", "models/voice/opNameParamMapping"),
                          ("byte_precision_graph.h5", "models/voice/model/model_graph")):
        with h5py.File(out / name, "w") as f:
            key = f.create_group("models/voice")
            key.create_dataset("in_fs", data=np.int64(16000))
            key.create_dataset("opNameParamMapping", data=np.frombuffer(b'{"a":{"b":1}}', dtype=np.uint8))
            leaf = op(key, "model", "OnnxRuntimeOp")
            leaf.create_dataset("model_graph", data=np.frombuffer(stateful_model(), dtype=np.uint8))
            leaf.create_dataset("input_shape", data=np.array([1, 0], dtype=np.int64))
            leaf.create_dataset("state_shape", data=np.array([1, 4], dtype=np.int64))
        corrupt_byte_precision(out / name, dataset, 65528)


if __name__ == "__main__":
    main(pathlib.Path(sys.argv[1]))
