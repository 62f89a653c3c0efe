"""Bounds for the waits of the tests and of their children.

- ``WAIT_LIMIT_SECONDS``: how long a test (or a child's script) waits for
  something that comes within moments on any machine: an event, a thread's
  end, a request. Far beyond what a loaded machine reaches, so only what never
  comes runs it out; a wait that runs out says what it waited for.
- ``wait_until(ready, what, timeout=WAIT_LIMIT_SECONDS)``: for a state no event
  tells of (a count reaching its value, say): looks at ``ready()`` every few
  milliseconds until it is true, and fails the test naming ``what`` when the
  bound runs out first.
"""

from __future__ import annotations

import time

WAIT_LIMIT_SECONDS = 120.0


def wait_until(ready, what: str, timeout: float = WAIT_LIMIT_SECONDS, every: float = 0.005):
    """Returns ``ready()``'s first true value; fails with ``what`` when it
    stays false for ``timeout`` seconds."""
    until = time.monotonic() + timeout
    while True:
        value = ready()
        if value:
            return value
        if time.monotonic() >= until:
            raise AssertionError(f"waited {timeout} s for {what}")
        time.sleep(every)
