"""Bounded waiting."""

import time


def poll(probe, timeout, interval=0.25):
    """Calls probe() until it returns something truthy or `timeout` seconds have passed.
    Returns the last value (falsy on time-out)."""
    deadline = time.monotonic() + timeout
    value = probe()
    while not value and time.monotonic() < deadline:
        time.sleep(interval)
        value = probe()
    return value
