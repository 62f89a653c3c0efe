"""Helpers shared by the tests of the optimisation stages of both backends."""

from tests.support.models import class_names
from veskor.utils.config import Config


def stage_config(**settings):
    """A run config for a short stage: three steps, no learning-rate sweep."""
    mapping = {
        "vesk_api_key": "",
        "verbose": 1,
        "class_list": class_names(4),
        "max_steps": 3,
        "log_freq": 100,
        "lr": 0.1,
        "isolation_lr": 0.1,
        "find_lr_steps": 0,
    }
    mapping.update(settings)
    return Config(config=mapping)


class RecordingLogger:
    """Stands in for the run logger where a test looks at what a stage logs."""

    def __init__(self):
        self.updates = []
        self.calls = []
        self.target_class_labels = []

    def update(self, config, target_mask, objectives, transforms, base_classes, type):
        self.updates.append((config, target_mask, objectives, transforms, base_classes, type))
        self.target_class_labels = [f"label_{i}" for i in range(len(target_mask))]

    def verbose_log(self, step, logits, probs, losses, lrs, transformed_input, post_proc,
                    post_proc_alpha_collapsed, orig_logits, seg_mask, final=False):
        self.calls.append(("verbose", step, final, dict(
            logits=logits, probs=probs, losses=losses, lrs=list(lrs),
            transformed_input=transformed_input, post_proc=post_proc,
            collapsed=post_proc_alpha_collapsed, orig_logits=orig_logits, seg_mask=seg_mask)))

    def step_log(self, step, logits, probs, losses, lrs, return_log=False):
        self.calls.append(("step", step, False, dict(logits=logits, probs=probs, losses=losses,
                                                      lrs=list(lrs))))

    def cadence(self):
        return [(kind, step, final) for kind, step, final, _ in self.calls]


def centre_mask_of(height, width):
    """The centre mask a run weighs an image of height by width with: the
    product of the two sides' tents, each 0 at its ends and 1 in the middle."""
    import numpy as np

    def tent(side):
        ramp = np.minimum(np.arange(side), side - 1 - np.arange(side)).astype(np.float32)
        return ramp / max(ramp.max(), 1)

    return np.outer(tent(height), tent(width))


def record_alpha_masks(monkeypatch, module):
    """Wraps the stage function `generator` of `module` so that each call's
    `alpha_mask` is kept, in call order, in the returned list."""
    masks, original = [], module.generator

    def recording(**kwargs):
        masks.append(kwargs["alpha_mask"])
        return original(**kwargs)

    monkeypatch.setattr(module, "generator", recording)
    return masks
