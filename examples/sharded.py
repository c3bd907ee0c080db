"""A lumo index sharded over the workers of a Dask cluster: here a local one of
two worker processes; on a real cluster, pass Client("scheduler-address:8786").

    python examples/sharded.py
"""
from __future__ import annotations

import tempfile

import dask.array as da
import numpy as np
from distributed import Client, LocalCluster

import lumo
from lumo_dask import ShardedIndex


def main(client: Client) -> None:
    rng = np.random.default_rng(0)
    xb = rng.standard_normal((20_000, 64)).astype(np.float32)
    xq = rng.standard_normal((5, 64)).astype(np.float32)

    # The template: every shard starts as a copy, so they share its centroids.
    template = lumo.IVFIndex(64, nlist=100, nprobe=8)
    template.train(xb[:5_000], seed=1)

    with ShardedIndex(client, template, shards=4) as index:
        index.add(xb[:10_000])                              # NumPy rows: ids 0 .. 9,999
        index.add(da.from_array(xb[10_000:], chunks=2_500))  # blocks go straight to the workers
        ids, dists = index.batch_query(xq, 10)               # as one IVFIndex over all 20,000
        print(ids[0], dists[0])

        index.remove(ids[:, 0])
        print(index.query(xq[0], 3, allowed=np.arange(100)))

        with tempfile.TemporaryDirectory() as directory:
            index.save(directory)                           # a lumo file per shard + manifest.json
            again = ShardedIndex.load(client, directory)
            print(again, again.batch_query(xq, 10)[0][0])
            again.close()


if __name__ == "__main__":
    with LocalCluster(n_workers=2, threads_per_worker=1, host="127.0.0.1",
                      dashboard_address=None) as cluster, Client(cluster) as client:
        main(client)
