"""veskor: an interpretability engine for image classifiers.

Call :func:`veskor.vision.engine.generate` with a trained PyTorch or
TensorFlow/Keras classifier to get class prototypes, entanglement scores and
feature isolations.
"""

__version__ = "0.1.0"
__all__ = ["__version__"]
