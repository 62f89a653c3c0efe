"""Run configuration, helpers, learning-rate finder, run logger and results-service client."""

# A star import of this package must not overwrite a caller's names.
__all__: list[str] = []
