"""A first look at lumo: row-wise distances and the worker-thread setting."""
import numpy as np

import lumo

print(f"lumo {lumo.__version__}")

rng = np.random.default_rng(0)
a = rng.standard_normal((4, 16)).astype(np.float32)
b = rng.standard_normal((4, 16)).astype(np.float32)

# Squared L2 (no square root) and cosine distance between matching rows.
print("l2_distance:    ", lumo.l2_distance(a, b))
print("cosine_distance:", lumo.cosine_distance(a, b))

# Batch work runs on num_threads() threads; 0 means one per core.
lumo.set_num_threads(2)
print("num_threads:", lumo.num_threads())
lumo.set_num_threads(0)
