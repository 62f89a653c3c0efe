// Argument checks and grid arithmetic shared by hierarchical perturbation on
// both backends (PyTorch and TensorFlow). Both read one channels-first image,
// refine the same grids to the same depth and refuse the same arguments with
// the same messages; only the tensor work differs.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/caller_text.hpp"
#include "common/pyfunc.hpp"
#include "common/stage_checks.hpp"

namespace veskor __attribute__((visibility("hidden"))) {

namespace py = pybind11;

// Compared as text, without encoding it: any text (a lone surrogate too) is
// simply another name.
inline bool equals_text(const py::handle &value, const char *text) {
    return PyUnicode_Check(value.ptr()) &&
           PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
}

inline long as_index(const py::handle &value, const char *name) {
    if (py::isinstance<py::bool_>(value) || !PyIndex_Check(value.ptr()))
        throw py::type_error(std::string(name) + " must be an integer, got " + quoted(value));
    // A float tensor passes the check above but its __index__ raises: that
    // error (the interpreter's own for an index) is the caller's answer.
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    const long out = PyLong_AsLongAndOverflow(index.ptr(), &overflow);
    if (out == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0) {
        PyErr_SetString(PyExc_OverflowError,
                        (std::string(name) + " is out of range, got " + quoted(index))
                            .c_str());
        throw py::error_already_set();
    }
    return out;
}

// The module attribute `batch_size` of `module` (named `module_name`), read
// at every call so that a caller may change it between calls.
inline long batch_size_setting(const py::handle &module, const char *module_name) {
    const std::string name = std::string(module_name) + ".batch_size";
    long bs = as_index(module.attr("batch_size"), name.c_str());
    if (bs < 1)
        throw py::value_error(name + " must be at least 1, got " + std::to_string(bs));
    return bs;
}

// The entries of `row` where `marked` holds, as "2 (column 0)", or only
// their columns ("0 and 5") where `values` is false. A long row names its
// first few.
inline std::string listed_entries(const py::handle &np, const py::object &row,
                                  const py::object &marked, bool values) {
    const auto columns = np.attr("flatnonzero")(marked).attr("tolist")().cast<std::vector<long>>();
    const std::size_t shown = std::min<std::size_t>(columns.size(), 8);
    std::string listed;
    for (std::size_t k = 0; k < shown; ++k) {
        if (k) listed += k + 1 == columns.size() ? " and " : ", ";
        const long col = columns[k];
        listed += values ? quoted(row[py::int_(col)].attr("item")()) + " (column " +
                               std::to_string(col) + ")"
                         : std::to_string(col);
    }
    if (shown < columns.size()) listed += ", ...";
    return listed;
}

// What a row of target_mask that marks no class, or several, holds: its 1s,
// or, where it has none, its other entries that are not 0 (a row [2, 0, 0]
// holds no 1, but not nothing).
inline std::string mask_row_text(const py::handle &np, const py::object &row, long ones) {
    if (ones > 0)
        return std::to_string(ones) + " ones (columns " +
               listed_entries(np, row, row.attr("__eq__")(1), false) + ")";
    const std::string others = listed_entries(np, row, row, true);
    if (others.empty()) return "no 1: all its entries are 0";
    return "no 1: its entries other than 0 are " + others;
}

// What a row that holds one 1 beside entries other than 0 holds: a row
// [1, 0.5, 0] weighs two classes, and its map would be of class 0 alone.
// NaN counts as an entry other than 0, as NumPy's nonzero counts it.
inline std::string one_beside_others_text(const py::handle &np, const py::object &row) {
    py::object one = row.attr("__eq__")(1);
    py::object others = row.attr("__ne__")(0).attr("__and__")(one.attr("__invert__")());
    return "a 1 (column " + listed_entries(np, row, one, false) +
           ") beside entries other than 0: " + listed_entries(np, row, others, true);
}

// One class index per row of the host array `mask` (NumPy module `np`): the
// column that holds the row's 1, every other entry of the row being 0.
inline std::vector<long> class_indices_of(const py::handle &np, const py::object &mask) {
    const long ndim = mask.attr("ndim").cast<long>();
    if (ndim != 2)
        throw py::value_error("target_mask must be a matrix with one row per saliency map and one "
                              "column per class, got " + std::to_string(ndim) + " dimensions");
    const long rows = mask.attr("shape")[py::int_(0)].cast<long>();
    if (rows == 0) throw py::value_error("target_mask must have at least one row");
    py::tuple nz = np.attr("nonzero")(mask.attr("__eq__")(1));
    auto r = nz[0].attr("tolist")().cast<std::vector<long>>();
    auto col = nz[1].attr("tolist")().cast<std::vector<long>>();
    const auto not_zero = np.attr("count_nonzero")(mask, py::arg("axis") = 1)
                              .attr("tolist")()
                              .cast<std::vector<long>>();
    std::vector<long> ix(static_cast<std::size_t>(rows), -1);
    std::vector<long> count(static_cast<std::size_t>(rows), 0);
    for (std::size_t i = 0; i < r.size(); ++i) {
        auto row = static_cast<std::size_t>(r[i]);
        ix[row] = col[i];
        ++count[row];
    }
    const std::string rule =
        "each row of target_mask must hold exactly one 1 (the class of its saliency map)";
    for (long row = 0; row < rows; ++row) {
        const auto k = static_cast<std::size_t>(row);
        if (count[k] == 1 && not_zero[k] == 1) continue;
        const py::object held = mask[py::int_(row)];
        const std::string at = "; row " + std::to_string(row) + " holds ";
        if (count[k] != 1) throw py::value_error(rule + at + mask_row_text(np, held, count[k]));
        throw py::value_error(rule + " and 0 elsewhere" + at + one_beside_others_text(np, held));
    }
    return ix;
}

// The class of each row of target_mask, checked before the run logger reads
// the names of the classes it marks: every row marks exactly one class, and,
// where the configuration names its classes (`class_list`), one of those.
inline std::vector<long> checked_mask_classes(const py::handle &np, const py::object &mask,
                                              const py::handle &config) {
    std::vector<long> ix = class_indices_of(np, mask);
    py::object class_list = attr_or_none(config, "class_list");
    if (class_list.is_none()) return ix;
    const long names = static_cast<long>(py::len(class_list));
    for (std::size_t row = 0; row < ix.size(); ++row)
        if (ix[row] >= names)
            throw py::value_error("target_mask row " + std::to_string(row) + " marks class " +
                                  std::to_string(ix[row]) + ", but the class list names " +
                                  std::to_string(names) + " classes (0 to " +
                                  std::to_string(names - 1) + ")");
    return ix;
}

// The axes of the one input image, (1, channels, height, width).
struct ImageDims {
    long batch, channels, H, W;
};

inline ImageDims single_image_dims(const py::tuple &shape) {
    if (shape.size() != 4)
        throw py::value_error("input must be one image with a batch axis, (1, channels, height, "
                              "width); got " + std::to_string(shape.size()) + " dimensions");
    const ImageDims d{shape[0].cast<long>(), shape[1].cast<long>(), shape[2].cast<long>(),
                      shape[3].cast<long>()};
    if (d.batch != 1)
        throw py::value_error("input must hold exactly one image on its batch axis, got " +
                              std::to_string(d.batch));
    // A grid needs at least one cell of two pixels to refine into.
    if (std::min(d.H, d.W) < 3)
        throw py::value_error("input is too small for hierarchical perturbation: its shorter side "
                              "must be at least 3 pixels, got " + std::to_string(d.H) + " x " +
                              std::to_string(d.W));
    return d;
}

// The first grid and how many times it is refined.
struct GridPlan {
    long num_cells;  // cells per axis before the first refinement
    long max_depth;
};

// `max_depth_arg` -1 (or a depth the input cannot hold) refines as deep as
// the shorter side allows.
inline GridPlan grid_plan(const ImageDims &d, const py::handle &max_depth_arg) {
    const long dim = std::min(d.H, d.W);
    GridPlan plan{};
    plan.num_cells = static_cast<long>(
        std::max(std::ceil(std::log2(static_cast<double>(dim))), 1.0) / 2.0);
    const double cells = static_cast<double>(plan.num_cells);
    const long base_max_depth = static_cast<long>(std::log2(static_cast<double>(dim) / cells)) - 1;
    plan.max_depth = as_index(max_depth_arg, "max_depth");
    if (plan.max_depth < -1)
        throw py::value_error("max_depth must be -1 (as deep as the input allows) or a number of "
                              "levels of at least 0, got " + std::to_string(plan.max_depth));
    if (plan.max_depth == -1 || plan.max_depth > base_max_depth) plan.max_depth = base_max_depth;
    return plan;
}

// The odd blur window for the "blur" substrate: about the square root of the
// largest axis.
inline long blur_kernel_size(const ImageDims &d) {
    long k = static_cast<long>(
        std::sqrt(static_cast<double>(std::max({d.batch, d.channels, d.H, d.W}))));
    if (k % 2 == 0) k += 1;
    return k;
}

[[noreturn]] inline void unknown_substrate(const py::handle &substrate) {
    throw py::value_error("substrate must be 'blur', 'noise', 'fade' or an image tensor, got " +
                          quoted(substrate));
}

// A substrate is one of the three names or an image (an array or a
// tensor); anything else (None, a number, a list) is named here rather than
// failing where it is first used as an image.
inline void check_substrate_kind(const py::handle &substrate) {
    if (PyUnicode_Check(substrate.ptr()) || !py::hasattr(substrate, "shape"))
        unknown_substrate(substrate);
}

// The leading axis of what the caller's preprocessing returned, or -1 for
// something without a shape, which the model is left to take or refuse.
inline long leading_size(const py::handle &out) {
    py::object shape = py::getattr(out, "shape", py::none());
    if (shape.is_none() || py::len(shape) == 0) return -1;
    return shape[py::int_(0)].cast<long>();
}

// One scoring of `given` images by the model behind the caller's
// preprocessing (`prepared`: what the preprocessing returned, or None
// without one), as the generators check theirs: the preprocessing kept the
// batch, the logits (per-pixel ones already reduced) are (N, classes) with
// one row per image, and one class per column of target_mask.
inline void check_scoring(long given, const py::handle &prepared, const py::handle &logits,
                          long mask_columns, bool tf) {
    if (!prepared.is_none()) {
        const long kept = leading_size(prepared);
        if (kept >= 0) check_preprocessed_batch(given, kept);
    }
    check_class_count(logits, py::none(), tf);
    const std::vector<long> shape = shape_of(logits);
    check_logit_rows(given, shape[0]);
    check_mask_columns(mask_columns, shape[1]);
}

// Says, once for the call, that hierarchical perturbation ended with blended
// images (`blends`) or logits of them (`logits`) that are not finite, and
// what made them so: an input image (`input`) or a substrate (`substrate`,
// None when it is the default, drawn finite) that is not finite, whose
// values every blend carries; else the model, whose logits of the input or
// of a perturbed copy were not finite (inf - inf leaves a saliency map, and
// so every blend, NaN), or of the finite blends alone. Returns whether it
// said so.
inline bool warn_if_perturbation_not_finite(const py::handle &np, const std::string &type,
                                            const py::handle &input,
                                            const py::handle &substrate,
                                            const py::handle &blends, const py::handle &logits) {
    const std::string in_blends = not_finite_kinds(np, blends);
    const std::string in_logits = not_finite_kinds(np, logits);
    if (in_blends.empty() && in_logits.empty()) return false;
    std::string found;
    if (!in_blends.empty()) found = "its blended images (" + in_blends + ")";
    if (!in_logits.empty())
        found += found.empty() ? "the logits of its blended images (" + in_logits + ")"
                               : " and their logits (" + in_logits + ")";
    const std::string in_input = not_finite_kinds(np, input);
    const std::string in_substrate =
        substrate.is_none() ? std::string() : not_finite_kinds(np, substrate);
    std::string cause, hint;
    if (!in_input.empty() || !in_substrate.empty()) {
        std::string given;
        if (!in_input.empty()) given = "its input image holds " + in_input;
        if (!in_substrate.empty())
            given += (given.empty() ? "its" : " and its") + (" substrate holds " + in_substrate);
        cause = ", since " + given + ", which every blend carries";
        hint = !in_input.empty() ? "Check that the input image holds finite values."
                                 : "Check that the substrate holds finite values.";
    } else {
        cause = in_blends.empty()
                    ? "; its blended images are finite, but the model's logits of them are not"
                    : "; its input image is finite, but the model's logits of it or of its "
                      "perturbed copies were not, which leaves the saliency maps NaN";
        hint = "Check the model and the preprocessing.";
    }
    warn_not_finite(not_finite_lead(type) + " in " + found + cause + ": " +
                    table_after_not_finite(type, !in_logits.empty(), /*probs_of_logits=*/true) +
                    ". " + hint);
    return true;
}

// An image substrate replaces the input's pixels window by window, so it
// must have the input's shape (with or without its batch axis of one).
inline void check_substrate_shape(const std::vector<long> &substrate,
                                  const std::vector<long> &input) {
    if (substrate == input) return;
    if (substrate.size() + 1 == input.size() &&
        std::equal(substrate.begin(), substrate.end(), input.begin() + 1))
        return;
    auto text = [](const std::vector<long> &s, std::size_t from) {
        std::string out = "(";
        for (std::size_t k = from; k < s.size(); ++k) out += (k > from ? ", " : "") + std::to_string(s[k]);
        return out + ")";
    };
    throw py::value_error("substrate must be 'blur', 'noise', 'fade' or an image of the input's "
                          "shape " + text(input, 0) + " or " + text(input, 1) + ", got shape " +
                          text(substrate, 0));
}

// Pixel edges of the n cells along an axis of `size` pixels: cell i covers
// [edge[i], edge[i + 1]), edge[i] = ceil(i * size / n). Both backends take a
// window's replaced pixels and its saliency from these edges, so their maps
// agree pixel for pixel. Pixel p lies in cell floor(p * n / size), where
// PyTorch's "nearest" interpolation puts it; the edges of a grid nest inside
// those of the grid twice as fine; and every pixel lies in some cell whatever
// the remainder of the size by the grid.
inline std::vector<long> cell_edges(long size, long n) {
    std::vector<long> e(static_cast<std::size_t>(n + 1));
    for (long i = 0; i <= n; ++i) e[static_cast<std::size_t>(i)] = (i * size + n - 1) / n;
    return e;
}

// The normalised taps of the "blur" substrate's Gaussian window of k taps,
// with torchvision's default sigma for that size.
inline std::vector<double> gaussian_taps(long k) {
    const double sigma = 0.3 * ((static_cast<double>(k) - 1.0) * 0.5 - 1.0) + 0.8;
    std::vector<double> w(static_cast<std::size_t>(k));
    double total = 0.0;
    for (long i = 0; i < k; ++i) {
        const double d = static_cast<double>(i - k / 2) / sigma;
        w[static_cast<std::size_t>(i)] = std::exp(-0.5 * d * d);
        total += w[static_cast<std::size_t>(i)];
    }
    for (double &v : w) v /= total;
    return w;
}

// The source pixel of each of the size + 2 * pad positions of an axis padded
// by reflection about its end pixels (which are not repeated), as
// torchvision's blur pads. A pad as wide as the axis or wider keeps
// reflecting back and forth, where the library's own padding refuses.
inline std::vector<long> reflected_indices(long size, long pad) {
    std::vector<long> ix;
    ix.reserve(static_cast<std::size_t>(size + 2 * pad));
    const long period = 2 * (size - 1);
    for (long p = -pad; p < size + pad; ++p) {
        if (period == 0) {
            ix.push_back(0);
            continue;
        }
        long q = ((p % period) + period) % period;
        ix.push_back(q < size ? q : period - q);
    }
    return ix;
}

// First cell and the cell after the last of the window starting at w
// (w runs from -1 to n - 1: two cells inside the grid, one at the borders).
inline long window_lo(long w) { return w < 0 ? 0 : w; }
inline long window_hi(long w, long n) { return w + 2 < n ? w + 2 : n; }

// The cells each window of an n-cell grid covers, (n + 1, n): row w + 1 is 1
// on the cells of the window starting at w.
inline py::array_t<float> window_cells(long n) {
    py::array_t<float> cells({n + 1, n});
    auto c = cells.mutable_unchecked<2>();
    for (long w = -1; w < n; ++w)
        for (long i = 0; i < n; ++i)
            c(w + 1, i) = (i >= window_lo(w) && i < window_hi(w, n)) ? 1.0f : 0.0f;
    return cells;
}

// The pixels each window replaces along an axis of `size` pixels whose cells
// start at `edges`, (n + 1, size): row w + 1 is 1 on the window's pixels.
inline py::array_t<float> window_pixels(const std::vector<long> &edges, long n, long size) {
    py::array_t<float> block({n + 1, size});
    auto b = block.mutable_unchecked<2>();
    for (long w = -1; w < n; ++w) {
        const long r = w + 1;
        for (long p = 0; p < size; ++p) b(r, p) = 0.0f;
        for (long p = edges[static_cast<std::size_t>(window_lo(w))];
             p < edges[static_cast<std::size_t>(window_hi(w, n))]; ++p)
            b(r, p) = 1.0f;
    }
    return block;
}

// Each window's block along an axis, padded to the widest block by
// repeating its last pixel (a repeat changes no maximum or minimum): the
// pixel indices and the window's weights there (`profile`, (n + 1, size)),
// both (n + 1, widest block), and whether the block spans the whole axis.
struct BlockGather {
    py::array_t<std::int64_t> index;
    py::array_t<float> weight;
    std::vector<bool> whole;
};

inline BlockGather gathered_blocks(const std::vector<long> &edges,
                                   const py::array_t<float> &profile, long n, long size) {
    long widest = 0;
    for (long w = -1; w < n; ++w)
        widest = std::max(widest, edges[static_cast<std::size_t>(window_hi(w, n))] -
                                      edges[static_cast<std::size_t>(window_lo(w))]);
    auto pr = profile.unchecked<2>();
    BlockGather out{py::array_t<std::int64_t>({n + 1, widest}),
                    py::array_t<float>({n + 1, widest}), {}};
    auto ix = out.index.mutable_unchecked<2>();
    auto wt = out.weight.mutable_unchecked<2>();
    for (long w = -1; w < n; ++w) {
        const long lo = edges[static_cast<std::size_t>(window_lo(w))];
        const long hi = edges[static_cast<std::size_t>(window_hi(w, n))];
        out.whole.push_back(lo == 0 && hi == size);
        for (long j = 0; j < widest; ++j) {
            const long p = std::min(lo + j, hi - 1);
            ix(w + 1, j) = p;
            wt(w + 1, j) = pr(w + 1, p);
        }
    }
    return out;
}

// Appends the windows of column slot x + 1 that passed for at least one class
// (`passed`: one row per window slot, one 0/1 column per class of `width`):
// their row and column slots, and their pass marks.
template <class Mark, class Passed>
void collect_passed(const Passed &passed, long n, long x, long width, std::vector<long> &ys,
                    std::vector<long> &xs, std::vector<Mark> &marks) {
    for (long y = -1; y < n; ++y) {
        long hits = 0;
        for (long k = 0; k < width; ++k) hits += passed(y + 1, k);
        if (hits < 1) continue;
        ys.push_back(y + 1);
        xs.push_back(x + 1);
        for (long k = 0; k < width; ++k) marks.push_back(static_cast<Mark>(passed(y + 1, k)));
    }
}

// Runs `body(x)` for x from `first` to `stop` - 1 behind a progress bar:
// `tqdm` wraps the range of those numbers (`range` is the interpreter's) and
// advances once a turn. The loop counts for itself and never reads what the
// bar yields, so a caller's progress wrapper only displays: a bar that ends
// early just stops showing, one that would go on is left after the last
// turn. It is asked once more at the end, as a Python loop asks, so that an
// ordinary bar finishes and closes.
template <class Body>
void behind_bar(const py::handle &tqdm, const py::handle &range, long first, long stop,
                Body &&body) {
    py::object wrapped = tqdm(range(first, stop));
    py::object bar = py::reinterpret_steal<py::object>(PyObject_GetIter(wrapped.ptr()));
    if (!bar) throw py::error_already_set();
    auto advance = [&bar]() {
        if (!bar) return;
        PyObject *shown = PyIter_Next(bar.ptr());
        if (shown) {
            Py_DECREF(shown);
            return;
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        bar = py::object();  // the bar has ended
    };
    for (long x = first; x < stop; ++x) {
        advance();
        body(x);
    }
    advance();
}

// The windows of one level that passed for at least one class, column by
// column behind a progress bar over the columns (see behind_bar): `passed`
// holds the level's 0/1 marks, (n + 1 column slots, n + 1 row slots, one per
// class of at least `width`). Its shape is checked once, so the unchecked
// reads stay inside it.
template <class Mark>
void collect_passed_windows(const py::handle &tqdm, const py::handle &range,
                            const py::array_t<std::int32_t> &passed, long n, long width,
                            std::vector<long> &ys, std::vector<long> &xs,
                            std::vector<Mark> &marks) {
    if (passed.ndim() != 3 || passed.shape(0) != n + 1 || passed.shape(1) != n + 1 ||
        passed.shape(2) < width)
        throw std::runtime_error("window marks of a grid of " + std::to_string(n) +
                                 " cells have the wrong shape");
    auto pv = passed.unchecked<3>();
    behind_bar(tqdm, range, -1, n, [&](long x) {
        auto column = [&pv, x](long y_slot, long k) { return pv(x + 1, y_slot, k); };
        collect_passed(column, n, x, width, ys, xs, marks);
    });
}

// Runs `body(start, stop)` over [0, total) a batch of at most `batch` at a
// time, behind a progress bar (`tqdm`) that is closed on every path.
template <class Body>
void in_batches(const py::handle &tqdm, long total, long batch, Body &&body) {
    py::object bar = tqdm(py::arg("total") = total);
    try {
        for (long s = 0; s < total; s += batch) {
            const long e = std::min(s + batch, total);
            body(s, e);
            bar.attr("update")(e - s);
        }
    } catch (...) {
        bar.attr("close")();
        throw;
    }
    bar.attr("close")();
}

// The logged step of a finished level: levels are spread over the run's
// `max_steps`, so the log reads like that of an optimisation stage.
inline long level_step(long depth, long max_depth, const py::handle &config) {
    return static_cast<long>(static_cast<double>(depth) / static_cast<double>(max_depth) *
                             config.attr("max_steps").cast<double>());
}

// Learning rates to log: none apply, one 0 per saliency map.
inline py::list zero_rates(long count) {
    py::list lrs;
    for (long k = 0; k < count; ++k) lrs.append(0.0);
    return lrs;
}

// hierarchical_perturbation(config, model, target_mask, input,
//     post_processing=[identity], type="feature_isolation", base_classes=None,
//     substrate="noise", threshold_mode="mid-range", interp_mode="bilinear",
//     max_depth=-1, logger=None, preprocessing=None) on either backend, given
// the backend's default post-processing list (made once and shared by every
// call, as a Python default is). `preprocessing` comes last so that every
// earlier position keeps its meaning.
inline std::vector<Param> perturbation_params(const py::object &default_post_processing) {
    return {arg("config"),
            arg("model"),
            arg("target_mask"),
            arg("input"),
            arg("post_processing", default_post_processing),
            arg("type", py::str("feature_isolation")),
            arg("base_classes", py::none()),
            arg("substrate", py::str("noise")),
            arg("threshold_mode", py::str("mid-range")),
            arg("interp_mode", py::str("bilinear")),
            arg("max_depth", py::int_(-1)),
            arg("logger", py::none()),
            arg("preprocessing", py::none())};
}

}  // namespace veskor
