"""Hierarchical perturbation against a plain occlusion loop.

1. Cost: model evaluations, wall time and peak memory for one 224x224 image on
   resnet18 (random weights, CPU), against occlusion with a 16-pixel window and
   stride 8 evaluated one window at a time. Each method runs in a fresh process
   so that its peak resident memory is its own.
2. Quality: the deletion curve (mean target probability while the most salient
   pixels are set to 0, most salient first; lower is better) on a small CNN
   trained here on scikit-learn's digits upscaled to 224x224, for hierarchical
   perturbation with each substrate ("noise", the default, "fade", "blur")
   against occlusion with a 16-pixel window and stride 8 (zero fill) and a
   random order.

3. Batch size: wall time of one 224x224 image on a small CNN and on resnet18
   (random weights) for each size of the batches of perturbed copies (the
   module attribute `batch_size`), 1 being one copy per model call.
4. Overhead: wall time of one 224x224 image against the floor, the same
   model evaluations in the same batches on a ready input (model only), for
   the PyTorch twin (small CNN, resnet18) and the TensorFlow twin (the small
   CNN in Keras and MobileNetV2 with weights=None, fed channels first).

Sections 3 and 4 interleave what they compare repeat by repeat and keep each
side's best repeat: the machine may be shared, and the best run is the one
least disturbed by other load.

    PYTHONPATH=src .venv/bin/python benchmarks/bench_saliency.py [--threads N] [--images N]
        [--sections cost,quality,batch,overhead] [--repeats N]
"""

import argparse
import functools
import multiprocessing as mp
import os
import resource
import time
import types

import numpy as np
import torch
from torch import nn
import torch.nn.functional as F


class Counting(nn.Module):
    """Counts the images a model is evaluated on."""

    def __init__(self, model):
        super().__init__()
        self.model = model
        self.images = 0

    def forward(self, x):
        self.images += x.shape[0]
        return self.model(x)


class LastLog:
    """A logger that keeps only the last logged step (no files, no services)."""

    def update(self, *args):
        pass

    def verbose_log(self, **kwargs):
        self.last = kwargs


def config():
    return types.SimpleNamespace(device="cpu", max_steps=100)


def hipe_map(model, image, target, substrate="fade"):
    from veskor.vision.saliency import hierarchical_perturbation

    mask = np.zeros((1, model(image).shape[1]))
    mask[0, target] = 1
    logger = LastLog()
    hierarchical_perturbation(config(), model, mask, image.numpy(), substrate=substrate,
                              logger=logger)
    return logger.last["post_proc"][0, -1]          # the normalised saliency channel


@torch.no_grad()
def occlusion_map(model, image, target, window=16, stride=8, fill=0.0):
    """Fall of the target logit when a window is filled, averaged per pixel,
    one model call per window."""
    _, _, h, w = image.shape
    base = model(image)[0, target]
    total = torch.zeros(h, w)
    count = torch.zeros(h, w)
    for top in range(0, h - window + 1, stride):
        for left in range(0, w - window + 1, stride):
            x = image.clone()
            x[..., top:top + window, left:left + window] = fill
            fall = base - model(x)[0, target]
            total[top:top + window, left:left + window] += fall
            count[top:top + window, left:left + window] += 1
    return (total / count.clamp(min=1)).numpy()


# ---------------------------------------------------------------- 1. cost

def _cost_worker(method, threads, batch_size, queue):
    import torchvision

    torch.set_num_threads(threads)
    torch.manual_seed(0)
    model = Counting(torchvision.models.resnet18(weights=None).eval())
    image = torch.rand(1, 3, 224, 224)
    with torch.no_grad():
        target = int(model(image).argmax())
    import veskor.vision.saliency as saliency  # load before the memory baseline
    quiet(saliency)
    if batch_size:
        saliency.batch_size = batch_size
    model.images = 0
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    start = time.perf_counter()
    if method == "hipe":
        hipe_map(model, image, target, substrate="noise")
    else:
        occlusion_map(model, image, target)
    seconds = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    queue.put((model.images, seconds, (peak - before) / 1024.0))


def cost(method, threads, batch_size):
    ctx = mp.get_context("spawn")
    queue = ctx.Queue()
    proc = ctx.Process(target=_cost_worker, args=(method, threads, batch_size, queue))
    proc.start()
    result = queue.get()
    proc.join()
    return result


# ---------------------------------------------------------------- 2. quality

QUALITY_SIZE = 224


def digits(size=32):
    """The digits at `size` (kept small: the model scales them to 224)."""
    from sklearn.datasets import load_digits

    data = load_digits()
    x = torch.tensor(data.images, dtype=torch.float32).unsqueeze(1) / 16.0
    x = F.interpolate(x, size=(size, size), mode="bilinear", align_corners=False)
    y = torch.tensor(data.target)
    perm = torch.randperm(len(y), generator=torch.Generator().manual_seed(0))
    return x[perm], y[perm]


def at_224(x):
    return F.interpolate(x, size=(QUALITY_SIZE, QUALITY_SIZE), mode="bilinear",
                         align_corners=False)


def train_cnn(x, y, epochs=4, lr=2e-3):
    """A small CNN for 224x224 digits, trained on batches upscaled as they go."""
    torch.manual_seed(0)
    model = nn.Sequential(
        nn.Conv2d(1, 16, 8, stride=4, padding=2), nn.ReLU(),
        nn.Conv2d(16, 32, 3, stride=2, padding=1), nn.ReLU(),
        nn.Conv2d(32, 32, 3, stride=2, padding=1), nn.ReLU(), nn.AvgPool2d(2),
        nn.Flatten(), nn.Linear(32 * 7 * 7, 10),
    )
    opt = torch.optim.Adam(model.parameters(), lr=lr)
    for _ in range(epochs):
        perm = torch.randperm(len(y))
        for i in range(0, len(y), 64):
            batch = perm[i:i + 64]
            opt.zero_grad()
            F.cross_entropy(model(at_224(x[batch])), y[batch]).backward()
            opt.step()
    return model.eval()


@torch.no_grad()
def deletion_auc(model, image, target, saliency_map, steps=50, seed=0):
    h, w = saliency_map.shape
    rng = np.random.default_rng(seed)
    # Random tie-break: flat regions of a map carry no order.
    order = np.lexsort((rng.random(h * w), -saliency_map.reshape(-1)))
    batch = image.repeat(steps + 1, 1, 1, 1)
    for k in range(steps + 1):
        removed = order[: round(k / steps * h * w)]
        flat = batch[k].view(batch.shape[1], -1)
        flat[:, removed] = 0.0
    probs = torch.softmax(model(batch), dim=-1)[:, target].numpy()
    return float(np.trapezoid(probs, dx=1.0 / steps))


def cost_table(args):
    print("1. One 224x224 image, resnet18 (random weights), CPU")
    print(f"{'method':<34}{'model evals':>12}{'wall s':>9}{'peak MB':>9}")
    rows = {}
    for method, label in (("hipe", "hierarchical_perturbation"),
                          ("occlusion", "occlusion 16 px / stride 8 (loop)")):
        evals, seconds, mb = cost(method, args.threads, args.batch_size)
        rows[method] = (evals, seconds)
        print(f"{label:<34}{evals:>12}{seconds:>9.2f}{mb:>9.0f}")
    print(f"(hipe / occlusion: {rows['hipe'][0] / rows['occlusion'][0]:.2f}x evaluations, "
          f"{rows['hipe'][1] / rows['occlusion'][1]:.2f}x wall time; peak MB is the rise of "
          "the process's resident high-water mark during the call)")
    # For scale: holding every perturbed copy of the deepest level at once
    # (grid of 64 cells, 65 x 65 windows) instead of a batch at a time.
    copies = 65 * 65
    print(f"(all {copies} copies of the deepest level held at once: "
          f"{copies * 3 * 224 * 224 * 4 / 1e9:.2f} GB of images alone)\n")


# ---------------------------------------------------------------- 3. and 4. batch size, overhead

def keras_small_cnn(size, num_classes=10):
    """The small CNN (bench_generation.small_cnn) in Keras, taking channels-first images as the
    TensorFlow twin hands them on."""
    import keras

    layers = keras.layers
    return keras.Sequential([
        keras.Input((3, size, size)), layers.Permute((2, 3, 1)),
        layers.Conv2D(16, 3, padding="same", activation="relu"), layers.MaxPooling2D(2),
        layers.Conv2D(32, 3, padding="same", activation="relu"), layers.MaxPooling2D(2),
        layers.Conv2D(64, 3, padding="same", activation="relu"),
        layers.GlobalAveragePooling2D(), layers.Dense(num_classes),
    ])


def torch_model(name):
    import torchvision
    from bench_generation import small_cnn   # the generation benchmark's small CNN

    torch.manual_seed(0)
    model = small_cnn() if name == "small CNN" else torchvision.models.resnet18(weights=None)
    return model.eval()


class BatchLog:
    """Calls a model and keeps the batch size of every call."""

    def __init__(self, model):
        self.model = model
        self.sizes = []
        self.trainable = True

    def __call__(self, x):
        self.sizes.append(int(x.shape[0]))
        return self.model(x)

    def to(self, device):
        self.model.to(device)
        return self

    def eval(self):
        self.model.eval()
        return self


def quiet(module):
    """The module's progress bars switched off (it reads `tqdm` at each call)."""
    from tqdm import tqdm

    module.tqdm = functools.partial(tqdm, disable=True)


def target_mask(logits):
    """One row for the top class of `logits` (1, classes)."""
    logits = np.asarray(logits)
    mask = np.zeros((1, logits.shape[1]))
    mask[0, int(logits.argmax())] = 1
    return mask


def timed_hipe(module, model, image, mask, batch_size):
    """One call on `image` (substrate "noise"); returns (seconds, batch sizes)."""
    module.batch_size = batch_size
    logged = BatchLog(model)
    start = time.perf_counter()
    module.hierarchical_perturbation(config(), logged, mask, image, substrate="noise",
                                     logger=LastLog())
    return time.perf_counter() - start, logged.sizes


def torch_floor(model, sizes, size=224):
    batch = torch.rand(max(sizes), 3, size, size)
    start = time.perf_counter()
    with torch.no_grad():
        for n in sizes:
            model(batch[:n])
    return time.perf_counter() - start


def tf_floor(model, sizes, size=224):
    import tensorflow as tf

    batch = tf.random.uniform((max(sizes), 3, size, size))
    start = time.perf_counter()
    for n in sizes:
        model(batch[:n])
    return time.perf_counter() - start


BATCH_SIZES = [1, 2, 4, 8, 16, 32]


def _sweep(module, model, image, mask, repeats, reseed):
    """Best seconds per batch size, and the model evaluations of a call."""
    best = {b: float("inf") for b in BATCH_SIZES}
    evals = 0
    for _ in range(repeats):
        for b in BATCH_SIZES:
            reseed()   # the same noise substrate, so the same windows, at every size
            seconds, calls = timed_hipe(module, model, image, mask, b)
            best[b] = min(best[b], seconds)
            evals = sum(calls)
    return best, evals


def _overhead(module, model, image, mask, floor, repeats):
    best_hipe = best_floor = float("inf")
    for _ in range(repeats):
        seconds, sizes = timed_hipe(module, model, image, mask, module.batch_size)
        best_hipe = min(best_hipe, seconds)
        best_floor = min(best_floor, floor(model, sizes))
    return sum(sizes), best_hipe, best_floor


def keras_mobilenet(size):
    """MobileNetV2 (random weights) taking channels-first images."""
    import keras

    return keras.Sequential([
        keras.Input((3, size, size)), keras.layers.Permute((2, 3, 1)),
        keras.applications.MobileNetV2(input_shape=(size, size, 3), weights=None),
    ])


def _tf_worker(what, threads, repeats, queue, name="small CNN"):
    import tensorflow as tf

    tf.config.threading.set_intra_op_parallelism_threads(threads)
    tf.config.threading.set_inter_op_parallelism_threads(threads)
    import keras
    import veskor.vision.probeflow as probeflow

    quiet(probeflow)
    keras.utils.set_random_seed(0)
    model = keras_small_cnn(224) if name == "small CNN" else keras_mobilenet(224)
    image = np.random.default_rng(0).random((1, 3, 224, 224)).astype(np.float32)
    mask = target_mask(model(image))
    if what == "batch":
        queue.put(_sweep(probeflow, model, image, mask, repeats, lambda: tf.random.set_seed(1)))
    else:
        queue.put(_overhead(probeflow, model, image, mask, tf_floor, repeats))


def in_tf_process(what, args, name="small CNN"):
    """Runs a TensorFlow measurement in a process of its own, so that its
    thread settings hold."""
    ctx = mp.get_context("spawn")
    queue = ctx.Queue()
    proc = ctx.Process(target=_tf_worker, args=(what, args.threads, args.repeats, queue, name))
    proc.start()
    result = queue.get()
    proc.join()
    return result


def torch_cases(args):
    torch.set_num_threads(args.threads)
    torch.manual_seed(0)
    image = torch.rand(1, 3, 224, 224)
    for name in ("small CNN", "resnet18"):
        model = torch_model(name)
        with torch.no_grad():
            mask = target_mask(model(image))
        yield name, model, image.numpy(), mask


def batch_table(args):
    import veskor.vision.saliency as saliency

    quiet(saliency)
    print(f"3. Batch size: one 224x224 image, {args.threads} threads, best of {args.repeats} "
          "interleaved repeats (s)")
    print(f"{'twin':<12}{'model':<12}" + "".join(f"{'bs ' + str(b):>8}" for b in BATCH_SIZES)
          + f"{'evals':>7}")
    rows = [("PyTorch", name) + _sweep(saliency, model, image, mask, args.repeats,
                                       lambda: torch.manual_seed(1))
            for name, model, image, mask in torch_cases(args)]
    rows.append(("TensorFlow", "small CNN") + in_tf_process("batch", args))
    for twin, name, best, evals in rows:
        # The yardstick: the faster of one copy per call and batches of 16.
        yardstick = min(best[1], best[16])
        print(f"{twin:<12}{name:<12}" + "".join(f"{best[b]:>8.2f}" for b in BATCH_SIZES)
              + f"{evals:>7}")
        print(f"{'':<24}" + "".join(f"{best[b] / yardstick:>8.2f}" for b in BATCH_SIZES)
              + "  (x the faster of bs 1 and bs 16)")
    print()


def overhead_table(args):
    import veskor.vision.saliency as saliency

    quiet(saliency)
    print(f"4. Overhead: one 224x224 image against the same model evaluations in the same "
          f"batches (model only), {args.threads} threads, best of {args.repeats} interleaved "
          f"repeats, load average {os.getloadavg()[0]:.1f}")
    print(f"{'twin':<12}{'model':<12}{'evals':>8}{'hipe s':>9}{'floor s':>9}{'ratio':>8}")
    rows = [("PyTorch", name) + _overhead(saliency, model, image, mask, torch_floor, args.repeats)
            for name, model, image, mask in torch_cases(args)]
    for name in ("small CNN", "MobileNetV2"):
        rows.append(("TensorFlow", name) + in_tf_process("overhead", args, name))
    for twin, name, evals, hipe, floor in rows:
        print(f"{twin:<12}{name:<12}{evals:>8}{hipe:>9.2f}{floor:>9.2f}{hipe / floor:>8.3f}")
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=torch.get_num_threads())
    parser.add_argument("--images", type=int, default=30, help="test images for the deletion curve")
    parser.add_argument("--batch-size", type=int, default=None,
                        help="perturbed copies per model call (default: the module's)")
    parser.add_argument("--sections", default="cost,quality,batch,overhead",
                        help="comma-separated: cost, quality, batch, overhead")
    parser.add_argument("--repeats", type=int, default=3,
                        help="interleaved repeats of sections 3 and 4 (the best counts)")
    args = parser.parse_args()
    sections = set(args.sections.split(","))

    import veskor.vision.saliency as saliency

    quiet(saliency)
    if args.batch_size:
        saliency.batch_size = args.batch_size
    print(f"torch {torch.__version__}, {args.threads} threads, "
          f"batch_size {saliency.batch_size}\n")
    if "cost" in sections:
        cost_table(args)
    if "batch" in sections:
        batch_table(args)
    if "overhead" in sections:
        overhead_table(args)
    if "quality" not in sections:
        return

    torch.set_num_threads(args.threads)
    x, y = digits()
    split = len(y) - args.images
    start = time.perf_counter()
    model = Counting(train_cnn(x[:split], y[:split]))
    with torch.no_grad():
        accuracy = (model(at_224(x[split:])).argmax(1) == y[split:]).float().mean().item()
    print(f"2. Deletion curve (zero fill), digits at 224x224, small CNN (trained here in "
          f"{time.perf_counter() - start:.1f} s, test accuracy {accuracy:.3f}), "
          f"{args.images} test images, target = predicted class, load average "
          f"{os.getloadavg()[0]:.1f}")
    methods = {
        f'hierarchical_perturbation "{sub}"': functools.partial(
            lambda m, img, t, sub: hipe_map(m, img, t, substrate=sub), sub=sub)
        for sub in ("noise", "fade", "blur")
    }
    methods["occlusion 16 px / stride 8"] = lambda m, img, t: occlusion_map(m, img, t, 16, 8)
    methods["random order"] = lambda m, img, t: np.zeros(img.shape[-2:])
    print(f"{'method':<36}{'deletion AUC':>14}{'evals/image':>13}{'s/image':>9}")
    for label, make in methods.items():
        aucs, evals, seconds = [], 0, 0.0
        for i in range(split, len(y)):
            image = at_224(x[i:i + 1])
            torch.manual_seed(i)  # the same noise substrate for every run of the script
            with torch.no_grad():
                target = int(model(image).argmax())
            model.images = 0
            start = time.perf_counter()
            sal = make(model, image, target)
            seconds += time.perf_counter() - start
            evals += model.images
            aucs.append(deletion_auc(model, image, target, np.asarray(sal, dtype=np.float64), seed=i))
        n = len(aucs)
        print(f"{label:<36}{np.mean(aucs):>9.3f} ±{np.std(aucs) / np.sqrt(n):.3f}"
              f"{evals / n:>13.0f}{seconds / n:>9.3f}")
    print("(deletion AUC: mean target probability over the fraction of pixels removed; lower "
          "is better)")


if __name__ == "__main__":
    main()
