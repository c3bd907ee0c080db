"""Ctrl-C: a long train, add or batch_query stops soon after SIGINT with
KeyboardInterrupt and leaves the index as it was. Run in a child
interpreter, which the test interrupts from outside at each step."""
import os
import signal
import subprocess
import sys
import time

CHILD = r"""
import sys, time
import numpy as np
import lumo

def step(name, call, after):
    print("ready", name, flush=True)
    started = time.monotonic()
    try:
        call()
        print("finished", name, flush=True)
    except KeyboardInterrupt:
        print("interrupted", name, round(time.monotonic() - started, 3), after(), flush=True)
    sys.stdin.readline()  # the parent's go-ahead: its signal has landed

rows = np.random.default_rng(0).standard_normal((200_000, 64)).astype(np.float32)
ivf = lumo.IVFIndex(64, 4096)
step("train", lambda: ivf.train(rows, max_iters=1_000_000, seed=1), lambda: ivf.is_trained)
ivf.train(rows[:50_000], max_iters=1, seed=1)
many = np.repeat(rows, 10, axis=0)
step("add", lambda: ivf.add(many), lambda: ivf.size())
flat = lumo.FlatIndex(64)
flat.add(rows)
step("batch_query", lambda: flat.batch_query(many[:400_000], 10), lambda: flat.size())
print("still answers", flat.batch_query(rows[:2], 1)[0].ravel().tolist(), flush=True)
"""


def test_long_calls_stop_on_ctrl_c_and_change_nothing():
    child = subprocess.Popen([sys.executable, "-c", CHILD], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    outcomes = {}
    try:
        for name, unchanged in (("train", "False"), ("add", "0"), ("batch_query", "200000")):
            assert child.stdout.readline().split() == ["ready", name]
            time.sleep(0.5)  # well inside the call
            os.kill(child.pid, signal.SIGINT)
            words = child.stdout.readline().split()
            assert words[:2] == ["interrupted", name], words
            seconds, state = float(words[2]), words[3]
            assert state == unchanged, (name, state)
            # Stopped soon after the signal, long before the call's end.
            assert seconds < 5, (name, seconds)
            outcomes[name] = seconds
            child.stdin.write("\n")
            child.stdin.flush()
        assert child.stdout.readline().split() == ["still", "answers", "[0,", "1]"]
    finally:
        child.kill()
        child.wait()
