"""Run first by a child interpreter of the tests when a forced order is set
(see tests/support/forced_order.py): holds its threads as the settings say."""

from tests.support import forced_order

forced_order.hold_threads(forced_order.seconds(forced_order.THREAD_HOLD))
forced_order.hold_results(forced_order.seconds(forced_order.RESULT_HOLD))
