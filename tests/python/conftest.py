import os
import pathlib

import numpy as np
import pytest

import lumo

DATA_DIR = pathlib.Path(__file__).resolve().parents[2] / "data"

# make test-asan points this at its sanitizer build, so that the module
# installed in the venv cannot be tested in its place.
if os.environ.get("LUMO_EXPECT_MODULE"):
    assert pathlib.Path(lumo.__file__).resolve().parent == pathlib.Path(
        os.environ["LUMO_EXPECT_MODULE"]).resolve(), lumo.__file__


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "real_allocator: expects an impossible allocation to raise MemoryError; "
        "AddressSanitizer aborts on one instead, so make test-asan skips these")


def pytest_collection_modifyitems(config, items):
    if os.environ.get("LUMO_ASAN"):
        skip = pytest.mark.skip(reason="AddressSanitizer aborts on impossible allocations")
        for item in items:
            if "real_allocator" in item.keywords:
                item.add_marker(skip)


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
