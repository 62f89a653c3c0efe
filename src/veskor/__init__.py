"""veskor: an interpretability engine for image classifiers.

Call :func:`veskor.vision.engine.generate` with a trained PyTorch or
TensorFlow/Keras classifier to get class prototypes, entanglement scores and
feature isolations.
"""

__version__ = "0.1.0"
__all__ = ["__version__"]


def _preload_triton():
    """PyTorch's optimisers load triton on their first step. Its native library
    crashes the process when it binds to the copies of the symbols TensorFlow
    has already put in the global scope (TensorFlow loads with RTLD_GLOBAL),
    and TensorFlow may come before or after us. Loaded here, with RTLD_DEEPBIND
    so that it resolves its own symbols first, it is safe in every order."""
    import os
    import sys

    if "triton" in sys.modules:
        return
    deepbind = getattr(os, "RTLD_DEEPBIND", 0)  # glibc only
    flags = sys.getdlopenflags() if deepbind else None
    if flags is not None:
        sys.setdlopenflags(flags | deepbind)
    try:
        import triton  # noqa: F401
    except ImportError:  # CPU-only or TensorFlow-only environments have none
        pass
    finally:
        if flags is not None:
            sys.setdlopenflags(flags)


_preload_triton()
del _preload_triton
