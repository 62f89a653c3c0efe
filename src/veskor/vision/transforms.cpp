// Image transforms of the PyTorch backend: random affine jitter presets, alpha
// compositing over noise, the centre mask, logistic functions, normalisation,
// contrast increase and composition. Batches are (batch, channels, height,
// width); with alpha handling on, the alpha plane is the last channel.
//
// The generators star-import this module, so its namespace holds the public
// functions plus the names a Python module of this kind would have imported:
// `torch`, `Normalize`, `affine`, `InterpolationMode` and `np`.
#include <pybind11/pybind11.h>


#include "common/grad_guard.hpp"
#include "common/pyfunc.hpp"
#include "common/pymodule.hpp"
#include "common/transform_presets.hpp"

namespace py = pybind11;

namespace {

constexpr const char *kModule = "veskor.vision.transforms";

// Library handles, looked up once at load. Leaked on purpose: tearing them
// down after the interpreter has started finalising would crash at exit.
struct Handles {
    py::module_ self;  // this module: get_mask, increase_contrast and
                       // get_transforms look their helpers up here per call
    py::object torch, np;
    py::object affine, normalize_cls, interpolation_mode, nearest;
    py::object randint, rand, rand_like, where, stack, sigmoid, exp, clamp, mean, arange, flip,
        outer, abs, set_grad_enabled, is_grad_enabled;
    py::object np_min, np_max, np_uniform, np_exp, np_clip;
    py::object builtin_max;
    py::tuple size_one;             // (1,)
    py::list flip_dims;             // [0]
    py::tuple spatial_dims;         // (-1, -2)
    py::object ix_first_colour;     // [:1, :-1]
    py::object ix_colour;           // [:, :-1]
    py::object ix_alpha;            // [:, -1:]
    py::str s_min, s_max, s_item, s_shape, s_ndim, s_amin, s_amax, s_mean, s_astype, s_dtype,
        s_normalise, s_normalise_each, s_add_alpha, s_random_transform;
};

Handles *H = nullptr;

py::slice slice_to(py::ssize_t stop) { return py::slice(std::nullopt, stop, std::nullopt); }
py::slice slice_from(py::ssize_t start) { return py::slice(start, std::nullopt, std::nullopt); }
py::slice slice_all() { return py::slice(std::nullopt, std::nullopt, std::nullopt); }

void init_handles(py::module_ &m) {
    H = new Handles();
    H->self = m;
    H->torch = veskor::import_framework("torch");
    H->np = py::module_::import("numpy");
    py::module_ tv = veskor::import_framework("torchvision.transforms");
    py::module_ tvf = veskor::import_framework("torchvision.transforms.functional");
    H->normalize_cls = tv.attr("Normalize");
    H->affine = tvf.attr("affine");
    H->interpolation_mode = tvf.attr("InterpolationMode");
    H->nearest = H->interpolation_mode.attr("NEAREST");

    const py::object &t = H->torch;
    H->randint = t.attr("randint");
    H->rand = t.attr("rand");
    H->rand_like = t.attr("rand_like");
    H->where = t.attr("where");
    H->stack = t.attr("stack");
    H->sigmoid = t.attr("sigmoid");
    H->exp = t.attr("exp");
    H->clamp = t.attr("clamp");
    H->mean = t.attr("mean");
    H->arange = t.attr("arange");
    H->flip = t.attr("flip");
    H->outer = t.attr("outer");
    H->abs = t.attr("abs");
    H->set_grad_enabled = t.attr("_C").attr("_set_grad_enabled");
    H->is_grad_enabled = t.attr("is_grad_enabled");

    H->np_min = H->np.attr("min");
    H->np_max = H->np.attr("max");
    H->np_uniform = H->np.attr("random").attr("uniform");
    H->np_exp = H->np.attr("exp");
    H->np_clip = H->np.attr("clip");
    H->builtin_max = py::module_::import("builtins").attr("max");

    H->size_one = py::make_tuple(1);
    H->flip_dims = py::list();
    H->flip_dims.append(0);
    H->spatial_dims = py::make_tuple(-1, -2);
    H->ix_first_colour = py::make_tuple(slice_to(1), slice_to(-1));
    H->ix_colour = py::make_tuple(slice_all(), slice_to(-1));
    H->ix_alpha = py::make_tuple(slice_all(), slice_from(-1));

    H->s_min = py::str("min");
    H->s_max = py::str("max");
    H->s_item = py::str("item");
    H->s_shape = py::str("shape");
    H->s_ndim = py::str("ndim");
    H->s_amin = py::str("amin");
    H->s_amax = py::str("amax");
    H->s_mean = py::str("mean");
    H->s_astype = py::str("astype");
    H->s_dtype = py::str("dtype");
    H->s_normalise = py::str("normalise");
    H->s_normalise_each = py::str("normalise_each");
    H->s_add_alpha = py::str("add_alpha");
    H->s_random_transform = py::str("random_transform");
}

using veskor::truthy;

py::object item(const py::object &seq, py::ssize_t i) { return seq[py::int_(i)]; }

py::object shape_at(const py::object &x, py::ssize_t i) {
    return x.attr(H->s_shape)[py::int_(i)];
}

py::object own(const py::str &name) { return H->self.attr(name); }

// ---------------------------------------------------------------- composition

py::object compose(veskor::Call &c) { return veskor::compose_closure(kModule, c[0]); }

py::object normalise(veskor::Call &c) {
    const py::object &x = c[0];
    py::object lo = x.attr(H->s_min)();
    py::object hi = x.attr(H->s_max)();
    return (x - lo) / ((hi - lo) + py::float_(1e-8));
}

py::object normalise_each(veskor::Call &c) {
    const py::object &x = c[0];
    const auto ndim = x.attr(H->s_ndim).cast<py::ssize_t>();
    py::tuple dims(ndim > 1 ? ndim - 1 : 0);
    for (py::ssize_t i = 1; i < ndim; ++i) dims[static_cast<size_t>(i - 1)] = py::int_(i);
    py::object min_vals = x.attr(H->s_amin)(py::arg("dim") = dims, py::arg("keepdim") = true);
    py::object max_vals = x.attr(H->s_amax)(py::arg("dim") = dims, py::arg("keepdim") = true);
    py::object denom = (max_vals - min_vals) + py::float_(1e-8);
    return (x - min_vals) / denom;
}

py::object img_normalise(veskor::Call &c) {
    // The transform reads its mean and std at every call: copies keep later
    // edits of the caller's lists from reaching it.
    py::object normal = H->normalize_cls(py::arg("mean") = veskor::list_of(c[0]),
                                         py::arg("std") = veskor::list_of(c[1]));
    return veskor::closure(kModule, "img_normalise", {veskor::arg("x")},
                           [normal](veskor::Call &ic) -> py::object { return normal(ic[0]); });
}

// -------------------------------------------------------------------- presets

py::object get_transforms(veskor::Call &c) {
    return veskor::preset_transforms(c[0], c[1], H->self, H->s_add_alpha, H->s_random_transform);
}

// --------------------------------------------------------------------- jitter

py::object random_transform(veskor::Call &c) {
    py::object degrees = c[0], translate = c[1], scale = c[2], interpolation = c[3];
    // Under nearest sampling a pixel whose source lies outside the image is
    // 0 either way, in value and in gradient; without a fill value the
    // library skips its extra mask channel, which costs more than the
    // resampling itself. Other modes blend the fill in, so they keep it.
    py::object fill = interpolation.equal(H->nearest) ? py::object(py::none())
                                                      : py::object(py::int_(0));
    return veskor::closure(
        kModule, "random_transform", {veskor::arg("x")},
        [degrees, translate, scale, interpolation, fill](veskor::Call &ic) -> py::object {
            const py::object &x = ic[0];
            // Draw order is part of the contract (seeded runs repeat): angle
            // (only when rotating), then the two shifts, then the zoom.
            py::object angle = py::int_(0);
            if (degrees.not_equal(py::int_(0))) {
                angle = H->randint(-degrees, degrees, H->size_one).attr(H->s_item)();
            }
            py::object tx = shape_at(x, -2) * H->rand(1) * item(translate, 0);
            py::object ty = shape_at(x, -1) * H->rand(1) * item(translate, 1);
            py::object s0 = item(scale, 0);
            py::object s = s0 + H->rand(1) * (item(scale, 1) - s0);
            py::list shift;
            shift.append(tx);
            shift.append(ty);
            py::object tfx = H->affine(x, py::arg("angle") = angle, py::arg("translate") = shift,
                                       py::arg("scale") = s, py::arg("shear") = 0,
                                       py::arg("interpolation") = interpolation,
                                       py::arg("fill") = fill);
            // Fill (and any exact zero of the image) takes the batch mean, so
            // the model never sees a black border. One vectorised choice does
            // what a per-sample loop would; an empty batch still fails as
            // stacking nothing does.
            if (shape_at(tfx, 0).cast<py::ssize_t>() == 0) return H->stack(py::list());
            return H->where(tfx.attr("__eq__")(0), x.attr(H->s_mean)(), tfx);
        });
}

// ------------------------------------------------------------------- contrast

py::object increase_contrast(veskor::Call &c) {
    py::object contrast = c[0], omit_alpha = c[1], alpha_only = c[2];
    return veskor::closure(
        kModule, "increase_contrast", {veskor::arg("x")},
        [contrast, omit_alpha, alpha_only](veskor::Call &ic) -> py::object {
            py::object x = ic[0];
            veskor::GradSwitch guard(H->is_grad_enabled, H->set_grad_enabled, false);
            const bool four = shape_at(x, 1).equal(py::int_(4));
            // Flags are read per call: the caller may hand in any object.
            int part = 0;  // 0 whole, 1 colour, 2 alpha
            if (four) {
                if (truthy(omit_alpha))
                    part = 1;
                else if (truthy(alpha_only))
                    part = 2;
            }
            py::object x_img = part == 1 ? py::object(x[H->ix_colour])
                               : part == 2 ? py::object(x[H->ix_alpha])
                                           : x;
            x_img = own(H->s_normalise_each)(x_img);
            py::object channel_mean =
                H->mean(x_img, py::arg("dim") = H->spatial_dims, py::arg("keepdim") = true);
            x_img = (x_img - channel_mean) * contrast + channel_mean;
            x_img = H->clamp(x_img, 0, 1);
            if (part == 1) {
                x[H->ix_colour] = x_img;
                return x;
            }
            if (part == 2) {
                x[H->ix_alpha] = x_img;
                return x;
            }
            return x_img;
        });
}

// ----------------------------------------------------------- alpha, logistic

py::object sigmoid(veskor::Call &c) { return H->sigmoid(c[0]); }

py::object p_sigmoid(veskor::Call &c) {
    const py::object &x = c[0];
    py::object c_neg = -c[1];
    return py::int_(1) / (py::int_(1) + H->exp(c_neg * x));
}

py::object add_alpha(veskor::Call &c) {
    py::object use_logistic = c[0];
    return veskor::closure(
        kModule, "add_alpha", {veskor::arg("x")}, [use_logistic](veskor::Call &ic) -> py::object {
            const py::object &x = ic[0];
            // One background image shared by the whole batch, spanning the
            // batch's own range (alpha included) so it carries no new scale.
            py::object noise = H->rand_like(x[H->ix_first_colour]);
            py::object lo = x.attr(H->s_min)();
            py::object hi = x.attr(H->s_max)();
            py::object bgd = noise * (hi - lo) + lo;
            py::object alpha = x[H->ix_alpha];
            alpha = truthy(use_logistic) ? H->sigmoid(alpha) : H->clamp(alpha, 0, 1);
            py::object colour = x[H->ix_colour];
            return colour * alpha + bgd * (py::int_(1) - alpha);
        });
}

py::object add_alpha_np(veskor::Call &c) {
    const py::object &x = c[0];
    py::object shape = x.attr(H->s_shape);
    py::list size;
    size.append(1);
    size.append(item(shape, 1) - py::int_(1));
    size.append(item(shape, 2));
    size.append(item(shape, 3));
    py::object lo = H->np_min(x);
    py::object hi = H->np_max(x);
    py::object bgd =
        H->np_uniform(lo, hi, py::arg("size") = size).attr(H->s_astype)(x.attr(H->s_dtype));
    py::object alpha = x[H->ix_alpha];
    alpha = truthy(c[1]) ? py::object(py::int_(1) / (py::int_(1) + H->np_exp(-alpha)))
                         : H->np_clip(alpha, 0, 1);
    py::object colour = x[H->ix_colour];
    return colour * alpha + bgd * (py::int_(1) - alpha);
}

// ---------------------------------------------------------------- centre mask

// 0 at both ends, rising by 2 per step towards the middle.
py::object tent(const py::object &n) {
    py::object r = H->arange(n);
    return (n - py::int_(1)) - H->abs(r - H->flip(r, H->flip_dims));
}

py::object get_mask(veskor::Call &c) {
    py::object m1 = tent(H->builtin_max(c[0]));
    return own(H->s_normalise)(H->outer(m1, m1));
}

}  // namespace

PYBIND11_MODULE(transforms, m, py::mod_gil_not_used()) {
    m.doc() = "Image transforms for PyTorch batches (N, C, H, W): affine jitter presets, alpha "
              "compositing, centre mask, logistic functions, normalisation, contrast, "
              "composition.";
    veskor::register_function_type(m);
    init_handles(m);

    m.attr("torch") = H->torch;
    m.attr("Normalize") = H->normalize_cls;
    m.attr("affine") = H->affine;
    m.attr("InterpolationMode") = H->interpolation_mode;
    m.attr("np") = H->np;

    using veskor::arg;
    veskor::def(m, "get_transforms", {arg("tf"), arg("alpha", py::bool_(true))}, get_transforms,
                "The transform list of preset `tf` (\"s\", \"m\", \"l\", \"xl\", \"shift\", "
                "\"shift_scale\"; anything else adds no jitter), led by the alpha compositing "
                "step when `alpha` is true.");
    veskor::def(m, "random_transform",
                {arg("degrees", py::int_(0)), arg("translate", py::make_tuple(0, 0)),
                 arg("scale", py::make_tuple(1, 1)), arg("interpolation", H->nearest)},
                random_transform,
                "A transform that rotates by a whole angle in [-degrees, degrees), shifts right "
                "and down by up to `translate` of the size and zooms by a factor in `scale`, "
                "the same for the whole batch; exact zeros become the input batch's mean.");
    veskor::def(m, "sigmoid", {arg("x")}, sigmoid, "The logistic function of `x`.");
    veskor::def(m, "add_alpha", {arg("sigmoid", py::bool_(false))}, add_alpha,
                "A transform that lays the colour channels over uniform noise in the batch's "
                "range, weighted by the last (alpha) channel, clamped to [0, 1] or passed "
                "through the logistic function when `sigmoid` is true.");
    veskor::def(m, "add_alpha_np", {arg("x"), arg("sigmoid", py::bool_(false))}, add_alpha_np,
                "The alpha compositing of `add_alpha` for a host array (N, C, H, W).");
    veskor::def(m, "get_mask", {arg("dims")}, get_mask,
                "The centre mask: a square of side max(dims), 0 on the border, 1 at the centre, "
                "a product of two linear tents.");
    veskor::def(m, "compose", {arg("transforms")}, compose,
                "A transform applying the callables of `transforms` in order; the identity "
                "when `transforms` is None.");
    veskor::def(m, "normalise", {arg("x")}, normalise,
                "`x` scaled into [0, 1] by its global minimum and maximum.");
    veskor::def(m, "normalise_each", {arg("x")}, normalise_each,
                "Each sample of the batch `x` scaled into [0, 1] by its own minimum and maximum.");
    veskor::def(m, "p_sigmoid", {arg("x"), arg("c", py::int_(4))}, p_sigmoid,
                "1 / (1 + exp(-c * x)).");
    veskor::def(m, "img_normalise",
                {arg("mean", py::make_tuple(0.485, 0.456, 0.406)),
                 arg("std", py::make_tuple(0.229, 0.224, 0.225))},
                img_normalise, "A transform computing (x - mean) / std per channel.");
    veskor::def(m, "increase_contrast",
                {arg("contrast", py::int_(2)), arg("omit_alpha", py::bool_(false)),
                 arg("alpha_only", py::bool_(false))},
                increase_contrast,
                "A transform that normalises each sample, stretches each channel about its mean "
                "by `contrast` and clips to [0, 1]; with four channels `omit_alpha` keeps the "
                "alpha channel and `alpha_only` processes it alone, both in place.");
}
