"""The fuzzer's seed files, written by fuzz/make_corpus.py from the file layout
alone, must be valid: each loads as the kind it names and saves back to the
same bytes."""
import importlib.util
import pathlib

import numpy as np

import lumo

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "fuzz" / "make_corpus.py"


def load_script():
    module_spec = importlib.util.spec_from_file_location("make_corpus", SCRIPT)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


def test_every_seed_loads_and_saves_back_byte_for_byte(tmp_path):
    seeds = load_script().seeds()
    kinds = {"flat": lumo.FlatIndex, "ivf": lumo.IVFIndex, "refine": lumo.RefineIndex,
             "hnsw": lumo.HNSWIndex}
    assert {name.split("_")[0] for name in seeds} == set(kinds)
    for name, data in seeds.items():
        path = tmp_path / (name + ".lumo")
        path.write_bytes(data)
        index = lumo.load(path)
        assert type(index) is kinds[name.split("_")[0]], name
        index.save(tmp_path / "again.lumo")
        assert (tmp_path / "again.lumo").read_bytes() == data, name
        if index.size():
            ids, _ = index.batch_query(np.zeros((2, index.dim()), np.float32), 3)
            assert ids.shape == (2, 3)
