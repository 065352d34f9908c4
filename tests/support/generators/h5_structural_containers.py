"""Model containers of structural operators only, written with h5py the way model files
are: texts as int8 arrays, scalars rank 0, "op" a scalar variable-length string."""
import json

import h5py
import numpy as np


def text(group, name, value):
    group.create_dataset(name, data=np.frombuffer(value.encode(), dtype=np.int8))


def op(group, name, op_name, fixed=False):
    child = group.create_group(name)
    child.attrs["op"] = np.bytes_(op_name) if fixed else op_name
    return child


def main(out_dir):
    # Masculine: sequence of (copy, residual(copy, copy)) doubles a block.
    # Feminine: concat of copies along columns repeats it, at other rates.
    with h5py.File(out_dir / "structural_graph.hdf5", "w") as f:
        text(f, "metadata", json.dumps({"DefaultNumThreads": "2", "DefaultProvider": "cpu"}))
        models = f.create_group("models")
        male = models.create_group("Masculine")
        male.create_dataset("in_fs", data=np.int64(16000))
        seq = op(male, "model", "DynamicSequentialOp")
        op(seq, "0", "CopyOp")
        res = op(seq, "1", "DynamicResidualOp", fixed=True)
        op(res, "primary", "CopyOp")
        op(res, "residual", "CopyOp", fixed=True)

        female = models.create_group("Feminine")
        female.create_dataset("in_fs", data=np.int64(24000))
        female.create_dataset("out_fs", data=np.int64(48000))
        female.create_dataset("lookahead", data=np.int64(240))
        text(female, "opNameParamMapping", json.dumps({"pitch": {"shift": 2}}))
        cat = op(female, "model", "DynamicConcatOp")
        cat.create_dataset("dim", data=np.int64(1))
        op(cat, "0", "CopyOp")
        op(cat, "1", "CopyOp")
