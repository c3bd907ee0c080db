"""Types the generated lumo.pyi precisely for type checkers and writes it
twice: beside the module and as the stub-only package lumo-stubs, which mypy
and pyright find for `import lumo` (a single extension module cannot carry
py.typed).

The generator renders what the bindings require after conversion (C-ordered
float32 arrays, any object for ids); the bindings convert any NumPy array and
take any array-like of ids, so the stubs say that. Each replacement must
apply: a generator that renders differently fails the build here.

usage: finish_stub.py GENERATED OUT_PYI OUT_STUBS_INIT
"""
import re
import sys

ARRAY = re.compile(r"Annotated\[NDArray\[numpy\.(?:float32|uint8)\], dict\(.*?\)\]")

REPLACEMENTS = [
    # ids and allowed: any 1-D array-like of integers.
    ("ids: object", "ids: ArrayLike"),
    ("allowed: object | None", "allowed: ArrayLike | None"),
    # What load and loads give back, and what a wrapper wraps.
    ("def load(path: str | os.PathLike) -> Index:",
     "def load(path: str | os.PathLike[str]) -> FlatIndex | IVFIndex | RefineIndex | HNSWIndex:"),
    ("def loads(data: object) -> Index:",
     "def loads(data: bytes | bytearray | memoryview | NDArray[Any]) -> "
     "FlatIndex | IVFIndex | RefineIndex | HNSWIndex:"),
    ("def from_bytes(data: object) -> PQCodebook:",
     "def from_bytes(data: bytes | bytearray | memoryview | NDArray[Any]) -> PQCodebook:"),
    ("def base(self) -> Index:", "def base(self) -> FlatIndex | IVFIndex | HNSWIndex:"),
    ("def make_index(type: IndexType, dim: int, opts: IndexOptions = IndexOptions()) -> Index:",
     "def make_index(type: IndexType, dim: int, opts: IndexOptions = IndexOptions()) -> "
     "FlatIndex | IVFIndex | HNSWIndex:"),
    ("from typing import Annotated\n", "from typing import Any\n"),
    ("from numpy.typing import NDArray\n", "from numpy.typing import ArrayLike, NDArray\n\n\n__version__: str\n"),
]


def finish(text):
    text, count = ARRAY.subn("NDArray[Any]", text)
    if count == 0:
        raise SystemExit("finish_stub: no array parameters found")
    for old, new in REPLACEMENTS:
        if old not in text:
            raise SystemExit(f"finish_stub: {old!r} not found")
        text = text.replace(old, new)
    if "Annotated" in text:
        raise SystemExit("finish_stub: an Annotated type is left")
    return text


def main(argv):
    if len(argv) != 4:
        raise SystemExit(__doc__)
    with open(argv[1]) as f:
        text = finish(f.read())
    for path in argv[2:]:
        with open(path, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main(sys.argv)
