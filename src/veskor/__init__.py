"""veskor: an interpretability engine for image classifiers.

Call :func:`veskor.vision.engine.generate` with a trained PyTorch or
TensorFlow/Keras classifier to get class prototypes, entanglement scores and
feature isolations.
"""

import sys as _sys

__version__ = "0.1.0"
__all__ = ["__version__"]

# Every run loads TensorFlow (the learning-rate finder needs it) and PyTorch's
# optimisers load triton on first use; triton's native library crashes the
# process when it is loaded after TensorFlow's. Loading it first avoids that.
# A caller who imported TensorFlow before veskor is past helping here.
if "tensorflow" not in _sys.modules:
    try:
        import triton as _triton  # noqa: F401
    except ImportError:  # CPU-only torch builds ship without it
        pass
del _sys
