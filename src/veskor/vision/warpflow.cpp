// Image transforms of the TensorFlow backend: random affine jitter presets
// (zoom, shift and rotation), alpha compositing over noise, the centre mask,
// logistic functions, normalisation, contrast increase and composition.
// Batches are (batch, height, width, channels); with alpha handling on, the
// alpha plane is the last channel.
//
// The TensorFlow generator star-imports this module, so its namespace holds
// the public functions plus `tf` and `np`, as a Python module of this kind
// would.
#include <pybind11/pybind11.h>

#include <cmath>
#include <string>

#include "common/pyfunc.hpp"
#include "common/pymodule.hpp"
#include "common/transform_presets.hpp"

namespace py = pybind11;

namespace {

constexpr const char *kModule = "veskor.vision.warpflow";

// Library handles, looked up once at load. Leaked on purpose: tearing them
// down after the interpreter has started finalising would crash at exit.
struct Handles {
    py::module_ self;  // this module: get_mask, increase_contrast and
                       // get_transforms look their helpers up here per call
    py::object tf, np;
    py::object reduce_min, reduce_max, reduce_mean, where, equal, not_equal, stop_gradient,
        clip_by_value, concat, sigmoid, exp, uniform, range, reverse, abs, matmul, expand_dims,
        float32, cast, cos, sin, stack, zeros_like, ones_like, image_resize, crop_or_pad,
        projective, tensor_spec;
    py::object convert_to_tensor;
    py::object np_min, np_max, np_uniform, np_exp, np_clip, np_randint, np_rand, np_float32;
    py::object builtin_max;
    py::object ix_colour;  // [:, :, :, :-1]
    py::object ix_alpha;   // [:, :, :, -1:]
    py::tuple spatial_axes;  // (1, 2)
    py::str s_shape, s_dtype, s_astype, s_normalise, s_normalise_each, s_add_alpha,
        s_random_transform, s_key, s_draws, s_replay, s_out, s_nearest, s_constant, s_as_numpy_dtype;
};

Handles *H = nullptr;

py::slice slice_to(py::ssize_t stop) { return py::slice(std::nullopt, stop, std::nullopt); }
py::slice slice_from(py::ssize_t start) { return py::slice(start, std::nullopt, std::nullopt); }
py::slice slice_all() { return py::slice(std::nullopt, std::nullopt, std::nullopt); }

void init_handles(py::module_ &m) {
    H = new Handles();
    H->self = m;
    H->tf = veskor::import_framework("tensorflow");
    H->np = py::module_::import("numpy");
    const py::object &tf = H->tf;
    H->reduce_min = tf.attr("reduce_min");
    H->reduce_max = tf.attr("reduce_max");
    H->reduce_mean = tf.attr("reduce_mean");
    H->where = tf.attr("where");
    H->equal = tf.attr("equal");
    H->not_equal = tf.attr("not_equal");
    H->stop_gradient = tf.attr("stop_gradient");
    H->clip_by_value = tf.attr("clip_by_value");
    H->concat = tf.attr("concat");
    H->sigmoid = tf.attr("sigmoid");
    H->exp = tf.attr("exp");
    H->uniform = tf.attr("random").attr("uniform");
    H->range = tf.attr("range");
    H->reverse = tf.attr("reverse");
    H->abs = tf.attr("abs");
    H->matmul = tf.attr("linalg").attr("matmul");
    H->expand_dims = tf.attr("expand_dims");
    H->float32 = tf.attr("float32");
    H->cast = tf.attr("cast");
    H->cos = tf.attr("cos");
    H->sin = tf.attr("sin");
    H->stack = tf.attr("stack");
    H->zeros_like = tf.attr("zeros_like");
    H->ones_like = tf.attr("ones_like");
    H->image_resize = tf.attr("image").attr("resize");
    H->crop_or_pad = tf.attr("image").attr("resize_with_crop_or_pad");
    H->projective = tf.attr("raw_ops").attr("ImageProjectiveTransformV3");
    H->tensor_spec = tf.attr("TensorSpec");
    H->convert_to_tensor = tf.attr("convert_to_tensor");

    H->np_min = H->np.attr("min");
    H->np_max = H->np.attr("max");
    H->np_uniform = H->np.attr("random").attr("uniform");
    H->np_exp = H->np.attr("exp");
    H->np_clip = H->np.attr("clip");
    H->np_randint = H->np.attr("random").attr("randint");
    H->np_rand = H->np.attr("random").attr("rand");
    H->np_float32 = H->np.attr("float32");
    H->builtin_max = py::module_::import("builtins").attr("max");

    H->ix_colour = py::make_tuple(slice_all(), slice_all(), slice_all(), slice_to(-1));
    H->ix_alpha = py::make_tuple(slice_all(), slice_all(), slice_all(), slice_from(-1));
    H->spatial_axes = py::make_tuple(1, 2);

    H->s_shape = py::str("shape");
    H->s_dtype = py::str("dtype");
    H->s_astype = py::str("astype");
    H->s_normalise = py::str("normalise");
    H->s_normalise_each = py::str("normalise_each");
    H->s_add_alpha = py::str("add_alpha");
    H->s_random_transform = py::str("random_transform");
    H->s_key = py::str("_key");
    H->s_draws = py::str("_draws");
    H->s_replay = py::str("_replay");
    H->s_out = py::str("_out");
    H->s_nearest = py::str("NEAREST");
    H->s_constant = py::str("CONSTANT");
    H->s_as_numpy_dtype = py::str("as_numpy_dtype");
}

using veskor::truthy;

// Uniform draws in [0, 1) of `shape` as a tensor of `dtype`, from NumPy's
// global generator: `set_seed` reseeds it, a draw costs about a microsecond
// (an eager TensorFlow or Keras draw costs hundreds), and nothing is built
// or kept per call. The stream is NumPy's float64 one, rounded to `dtype`.
py::object host_uniform(const py::object &shape, const py::object &dtype) {
    py::object np_dtype = py::getattr(dtype, H->s_as_numpy_dtype, dtype);
    py::object values = H->np_rand(*shape).attr(H->s_astype)(np_dtype);
    return H->convert_to_tensor(values);
}

py::object item(const py::object &seq, py::ssize_t i) { return seq[py::int_(i)]; }

py::object shape_at(const py::object &x, py::ssize_t i) {
    return x.attr(H->s_shape)[py::int_(i)];
}

py::object own(const py::str &name) { return H->self.attr(name); }

// ---------------------------------------------------------------- composition

py::object compose(veskor::Call &c) { return veskor::compose_closure(kModule, c[0]); }

py::object normalise(veskor::Call &c) {
    const py::object &x = c[0];
    py::object x_min = H->reduce_min(x);
    py::object x_max = H->reduce_max(x);
    return (x - x_min) / ((x_max - x_min) + py::float_(1e-8));
}

py::object normalise_each(veskor::Call &c) {
    py::object x = c[0];
    // Per-sample extremes over every axis but the batch axis, kept for
    // broadcasting. A constant sample keeps its own values (it is not
    // scaled); the choice is made element-wise, so it also runs inside a
    // traced graph and costs no per-sample loop.
    const auto ndim = py::len(x.attr(H->s_shape));
    py::tuple axes(ndim > 1 ? ndim - 1 : 0);
    for (size_t i = 1; i < ndim; ++i) axes[i - 1] = py::int_(i);
    py::object lo = H->reduce_min(x, py::arg("axis") = axes, py::arg("keepdims") = true);
    py::object hi = H->reduce_max(x, py::arg("axis") = axes, py::arg("keepdims") = true);
    py::object scaled = (x - lo) / ((hi - lo) + py::float_(1e-8));
    return H->where(H->not_equal(hi, lo), scaled, x);
}

// The caller's mean or std as it is now: a list or array is copied, since
// the transform reads it at every call and later edits must not reach it.
py::object snapshot(const py::object &values) {
    if (PyList_Check(values.ptr())) return veskor::list_of(values);
    if (py::isinstance(values, H->np.attr("ndarray")))
        return values.attr("copy")();
    return values;
}

py::object img_normalise(veskor::Call &c) {
    py::object mean = snapshot(c[0]), std = snapshot(c[1]);
    return veskor::closure(kModule, "img_normalise", {veskor::arg("x")},
                           [mean, std](veskor::Call &ic) -> py::object {
                               return (ic[0] - mean) / std;
                           });
}

// -------------------------------------------------------------------- presets

py::object get_transforms(veskor::Call &c) {
    return veskor::preset_transforms(c[0], c[1], H->self, H->s_add_alpha, H->s_random_transform);
}

// --------------------------------------------------------------------- jitter

// The side after a zoom: truncated, then raised to the next even number so a
// crop or padding back to the original side splits evenly. A side the zoom
// leaves as it is stays exactly that side (an odd one is not raised and then
// cropped back, which would resample every row), and no side shrinks below
// one pixel.
long zoomed_side(double scaling, long n) {
    long k = static_cast<long>(std::trunc(scaling * static_cast<double>(n)));
    if (k < 1) k = 1;
    if (k == n) return n;
    return k + k % 2;
}

// The batch the jitter works on. Its geometry runs in float32 (the image
// operations and the fills are float32), so any other dtype is cast first; a
// float64 batch would otherwise meet a float32 result in the final choice.
py::object as_float32(const py::object &x) {
    if (py::object(x.attr(H->s_dtype)).equal(H->float32)) return x;
    return H->cast(x, H->float32);
}

struct JitterSettings {
    py::object degrees, translate, scale;
    // Whether any shift or rotation can happen: with neither, the per-image
    // transform is the identity and is skipped.
    bool moves() const {
        return degrees.not_equal(py::int_(0)) || item(translate, 0).not_equal(py::int_(0)) ||
               item(translate, 1).not_equal(py::int_(0));
    }
};

// Every random value of one jitter call, in the order they are drawn, all
// from NumPy: the angle bound (only when rotating) and the zoom, which fix
// the zoomed size, then three uniforms per image for its vertical shift,
// horizontal shift and rotation angle. Nothing here
// builds a layer or a generator of its own, so a call leaves nothing behind
// and `set_seed` repeats the sequence.
py::tuple jitter_draws(const JitterSettings &s, const py::object &x) {
    for (int k = 0; k < 2; ++k) {
        const double f = item(s.translate, k).cast<double>();
        if (!(f >= 0.0 && f <= 1.0))
            throw py::value_error("random_transform: each `translate` fraction must lie in "
                                  "[0, 1], got " +
                                  veskor::quoted(s.translate));
    }
    py::object angle = py::int_(0);
    if (s.degrees.not_equal(py::int_(0))) angle = H->np_randint(-s.degrees, s.degrees);
    py::object s0 = item(s.scale, 0);
    py::object scaling = s0 + H->np_rand() * (item(s.scale, 1) - s0);
    const long h = shape_at(x, 1).cast<long>();
    const long w = shape_at(x, 2).cast<long>();
    const double z = scaling.cast<double>();
    py::object per_image = host_uniform(py::make_tuple(shape_at(x, 0), 3), H->float32);
    return py::make_tuple(py::float_(std::fabs(angle.cast<double>())), zoomed_side(z, h),
                          zoomed_side(z, w), per_image);
}

// The jitter with its random values given: zoom to (nh, nw), crop or pad
// back to the batch's size (an odd remainder of padding goes to the bottom
// and right), then shift and rotate each image with nearest sampling and a
// zero fill, and give every exact zero the input batch's mean. The values
// may be tensors, so a traced graph can take them as inputs; for the same
// values it computes the same result as the eager call.
py::object jitter_replay(const JitterSettings &s, const py::object &x_in, const py::object &bound,
                         const py::object &nh, const py::object &nw, const py::object &per_image) {
    py::object x = as_float32(x_in);
    const long h = shape_at(x, 1).cast<long>();
    const long w = shape_at(x, 2).cast<long>();
    py::object tfx = x;
    const bool sizes_known = py::isinstance<py::int_>(nh) && py::isinstance<py::int_>(nw);
    if (!sizes_known || nh.cast<long>() != h || nw.cast<long>() != w) {
        // Bilinear, without antialiasing: resizing to the batch's own size
        // is the identity, so a traced graph may resize unconditionally.
        py::list size;
        size.append(nh);
        size.append(nw);
        tfx = H->crop_or_pad(H->image_resize(tfx, size), h, w);
    }
    if (s.moves()) {
        // Each image's map from output pixel to source pixel: the rotation
        // about the centre, then the shift undone. Fractions bound the shift
        // in both directions (vertical of the height, horizontal of the
        // width); the angle lies within the drawn bound either way.
        constexpr double kPi = 3.14159265358979323846;
        // The draws in [-1, 1), one row per image: shift down, shift right, angle.
        py::object u = per_image * py::float_(2.0) - py::float_(1.0);
        auto col = [&u](int k) -> py::object {
            return u[py::make_tuple(slice_all(), py::int_(k))];
        };
        py::object dy = col(0) * item(s.translate, 0) * py::float_(static_cast<double>(h));
        py::object dx = col(1) * item(s.translate, 1) * py::float_(static_cast<double>(w));
        py::object theta = col(2) * bound * py::float_(kPi / 180.0);
        py::object c = H->cos(theta), sn = H->sin(theta);
        py::object cx = py::float_((static_cast<double>(w) - 1.0) / 2.0);
        py::object cy = py::float_((static_cast<double>(h) - 1.0) / 2.0);
        py::object zero = H->zeros_like(c);
        py::list rows;
        rows.append(c);
        rows.append(-sn);
        rows.append(cx - cx * c + cy * sn - dx);
        rows.append(sn);
        rows.append(c);
        rows.append(cy - cx * sn - cy * c - dy);
        rows.append(zero);
        rows.append(zero);
        py::object matrices = H->cast(H->stack(rows, py::arg("axis") = 1), H->float32);
        py::list out_size;
        out_size.append(h);
        out_size.append(w);
        tfx = H->projective(py::arg("images") = tfx, py::arg("transforms") = matrices,
                            py::arg("output_shape") = out_size,
                            py::arg("fill_value") = py::float_(0.0),
                            py::arg("interpolation") = H->s_nearest,
                            py::arg("fill_mode") = H->s_constant);
    }
    // Padding, fills (and any exact zero of the image) take the input
    // batch's mean, so the model never sees a black border.
    return H->where(H->equal(tfx, 0), H->reduce_mean(x), tfx);
}

// Makes `inner` carry its two halves, `_draws(x)` and `_replay(x, *draws)`,
// with inner(x) == _replay(x, *_draws(x)), and `_out(x)`, the shape and
// dtype of its result as a tf.TensorSpec. A caller that compiles the steps
// around a transform draws eagerly (the draws read only the shape and dtype
// of `x`, so a TensorSpec will do) and feeds the values in.
// `_key` names the transform by its maker and settings: two transforms
// with equal keys replay alike, so a graph traced for one serves the other.
void attach_halves(py::object &inner, py::object key, py::object draws, py::object replay,
                   py::object out) {
    inner.attr(H->s_key) = std::move(key);
    inner.attr(H->s_draws) = std::move(draws);
    inner.attr(H->s_replay) = std::move(replay);
    inner.attr(H->s_out) = std::move(out);
}

py::object spec_of(const py::object &shape, const py::object &dtype) {
    return H->tensor_spec(py::arg("shape") = shape, py::arg("dtype") = dtype);
}

py::object random_transform(veskor::Call &c) {
    const JitterSettings s{c[0], c[1], c[2]};
    py::object inner = veskor::closure(
        kModule, "random_transform", {veskor::arg("x")}, [s](veskor::Call &ic) -> py::object {
            const py::object &x = ic[0];
            py::tuple d = jitter_draws(s, x);
            return jitter_replay(s, x, d[0], d[1], d[2], d[3]);
        });
    attach_halves(
        inner,
        py::make_tuple("random_transform",
                       py::repr(py::make_tuple(s.degrees, s.translate, s.scale))),
        veskor::closure(kModule, "random_transform", {veskor::arg("x")},
                        [s](veskor::Call &ic) -> py::object { return jitter_draws(s, ic[0]); }),
        veskor::closure(kModule, "random_transform",
                        {veskor::arg("x"), veskor::arg("bound"), veskor::arg("height"),
                         veskor::arg("width"), veskor::arg("per_image")},
                        [s](veskor::Call &ic) -> py::object {
                            return jitter_replay(s, ic[0], ic[1], ic[2], ic[3], ic[4]);
                        }),
        veskor::closure(kModule, "random_transform", {veskor::arg("x")},
                        [](veskor::Call &ic) -> py::object {
                            return spec_of(ic[0].attr(H->s_shape), H->float32);
                        }));
    return inner;
}

// ------------------------------------------------------------------- contrast

py::object increase_contrast(veskor::Call &c) {
    py::object contrast = c[0], omit_alpha = c[1], alpha_only = c[2];
    return veskor::closure(
        kModule, "increase_contrast", {veskor::arg("x")},
        [contrast, omit_alpha, alpha_only](veskor::Call &ic) -> py::object {
            py::object x = H->stop_gradient(ic[0]);
            const bool four = shape_at(x, -1).equal(py::int_(4));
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
            py::object channel_mean = H->reduce_mean(x_img, py::arg("axis") = H->spatial_axes,
                                                     py::arg("keepdims") = true);
            x_img = (x_img - channel_mean) * contrast + channel_mean;
            x_img = H->clip_by_value(x_img, 0, 1);
            // The argument is never written: the kept part is joined back on.
            if (part == 1)
                return H->concat(py::make_tuple(x_img, x[H->ix_alpha]), py::arg("axis") = -1);
            if (part == 2)
                return H->concat(py::make_tuple(x[H->ix_colour], x_img), py::arg("axis") = -1);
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

// One colour image of the batch's height and width: the noise background
// that compositing shares across the batch.
py::list background_shape(const py::object &x) {
    py::object shape = x.attr(H->s_shape);
    py::list size;
    size.append(1);
    size.append(item(shape, 1));
    size.append(item(shape, 2));
    size.append(item(shape, 3) - py::int_(1));
    return size;
}

// The noise background of one compositing call: uniform in [0, 1), scaled to
// the batch's range when it is laid under.
py::object alpha_draws(const py::object &x) {
    return py::make_tuple(host_uniform(background_shape(x), x.attr(H->s_dtype)));
}

py::object alpha_replay(const py::object &use_logistic, const py::object &x,
                        const py::object &noise) {
    // One background image shared by the whole batch, spanning the batch's
    // own range (alpha included) so it carries no new scale.
    py::object lo = H->reduce_min(x);
    py::object hi = H->reduce_max(x);
    py::object bgd = noise * (hi - lo) + lo;
    py::object alpha = x[H->ix_alpha];
    alpha = truthy(use_logistic) ? H->sigmoid(alpha) : H->clip_by_value(alpha, 0, 1);
    py::object colour = x[H->ix_colour];
    return colour * alpha + bgd * (py::int_(1) - alpha);
}

py::object add_alpha(veskor::Call &c) {
    py::object use_logistic = c[0];
    py::object inner = veskor::closure(
        kModule, "add_alpha", {veskor::arg("x")}, [use_logistic](veskor::Call &ic) -> py::object {
            const py::object &x = ic[0];
            return alpha_replay(use_logistic, x, alpha_draws(x)[py::int_(0)]);
        });
    attach_halves(
        inner, py::make_tuple("add_alpha", py::repr(use_logistic)),
        veskor::closure(kModule, "add_alpha", {veskor::arg("x")},
                        [](veskor::Call &ic) -> py::object { return alpha_draws(ic[0]); }),
        veskor::closure(kModule, "add_alpha", {veskor::arg("x"), veskor::arg("noise")},
                        [use_logistic](veskor::Call &ic) -> py::object {
                            return alpha_replay(use_logistic, ic[0], ic[1]);
                        }),
        veskor::closure(kModule, "add_alpha", {veskor::arg("x")},
                        [](veskor::Call &ic) -> py::object {
                            const py::object &x = ic[0];
                            py::list shape = background_shape(x);
                            shape[0] = item(x.attr(H->s_shape), 0);
                            return spec_of(shape, x.attr(H->s_dtype));
                        }));
    return inner;
}

py::object add_alpha_np(veskor::Call &c) {
    const py::object &x = c[0];
    py::list size = background_shape(x);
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
    py::object r = H->range(n, py::arg("dtype") = H->float32);
    py::list last;
    last.append(-1);
    return (n - py::int_(1)) - H->abs(r - H->reverse(r, py::arg("axis") = last));
}

py::object get_mask(veskor::Call &c) {
    py::object m1 = tent(H->builtin_max(c[0]));
    py::object mask = H->matmul(H->expand_dims(m1, -1), H->expand_dims(m1, 0));
    return own(H->s_normalise)(mask);
}

}  // namespace

PYBIND11_MODULE(warpflow, m, py::mod_gil_not_used()) {
    m.doc() = "Image transforms for TensorFlow batches (N, H, W, C): affine jitter presets, "
              "alpha compositing, centre mask, logistic functions, normalisation, contrast, "
              "composition.";
    veskor::register_function_type(m);
    init_handles(m);

    m.attr("tf") = H->tf;
    m.attr("np") = H->np;

    using veskor::arg;
    veskor::def(m, "get_transforms", {arg("transf"), arg("alpha", py::bool_(true))},
                get_transforms,
                "The transform list of preset `transf` (\"s\", \"m\", \"l\", \"xl\", \"shift\", "
                "\"shift_scale\"; anything else adds no jitter), led by the alpha compositing "
                "step when `alpha` is true.");
    veskor::def(m, "random_transform",
                {arg("degrees", py::int_(0)), arg("translate", py::make_tuple(0, 0)),
                 arg("scale", py::make_tuple(1, 1))},
                random_transform,
                "A transform that zooms the batch by a factor in `scale` (cropped or padded "
                "back to its size), then shifts and rotates each image at random within "
                "`translate` of its size and a drawn bound below `degrees`; exact zeros become "
                "the input batch's mean.");
    veskor::def(m, "sigmoid", {arg("x")}, sigmoid, "The logistic function of `x`.");
    veskor::def(m, "add_alpha", {arg("sigmoid", py::bool_(false))}, add_alpha,
                "A transform that lays the colour channels over uniform noise in the batch's "
                "range, weighted by the last (alpha) channel, clipped to [0, 1] or passed "
                "through the logistic function when `sigmoid` is true.");
    veskor::def(m, "add_alpha_np", {arg("x"), arg("sigmoid", py::bool_(false))}, add_alpha_np,
                "The alpha compositing of `add_alpha` for a host array (N, H, W, C).");
    veskor::def(m, "get_mask", {arg("dims")}, get_mask,
                "The centre mask: a square of side max(dims), 0 on the border, 1 at the centre, "
                "a product of two linear tents.");
    veskor::def(m, "compose", {arg("transforms")}, compose,
                "A transform applying the callables of `transforms` in order; the identity "
                "when `transforms` is None.");
    veskor::def(m, "normalise", {arg("x")}, normalise,
                "`x` scaled into [0, 1] by its global minimum and maximum.");
    veskor::def(m, "normalise_each", {arg("x")}, normalise_each,
                "Each sample of the batch `x` scaled into [0, 1] by its own minimum and "
                "maximum; a constant sample is returned unchanged.");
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
                "alpha channel and `alpha_only` processes it alone.");
}
