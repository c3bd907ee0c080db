import pathlib

import numpy as np
import pytest

import lumo

DATA_DIR = pathlib.Path(__file__).resolve().parents[2] / "data"


@pytest.fixture
def rng():
    return np.random.default_rng(12345)


@pytest.fixture(scope="session")
def mnist():
    """The repository's MNIST rows as float32: (database of 9,000, queries of 1,000)."""
    x = np.load(DATA_DIR / "mnist784.npy").astype(np.float32)
    return x[:9000], x[9000:]


@pytest.fixture(autouse=True)
def _restore_threads():
    yield
    lumo.set_num_threads(0)
