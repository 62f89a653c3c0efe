// Logger.verbose_log: a step logged with images. The image records are
// made here; the results table of a stage's final log is in table.cpp.
#include "runledger.hpp"

#include <functional>

namespace runledger {

namespace {

// Everything the file names of one step share.
struct StepNames {
    std::string head;  // vesk_files/<type>_<step>_
    std::string base;  // "" or base_<labels>_target_
    py::object labels; // Logger.target_class_labels
    // Paths this run's logger has written. Two stages can name their images
    // alike (the isolations of two prototypes of the same target), and an
    // earlier run's files carry the same names; the later image gets a
    // numbered name instead of overwriting either.
    mutable py::set written;
    // Names a step that failed gave back: its retry takes them again, and
    // replaces the files it may have left under them.
    mutable py::set given_back;
    mutable std::vector<std::string> taken;  // by this step

    // The record of one image, written under `stem` + `suffix` or the first
    // free numbered name.
    py::object record(const std::string &stem, const char *suffix, py::object pixels,
                      py::object caption, py::object mode) const {
        py::object made =
            make_step_image(stem, suffix, std::move(pixels), std::move(caption),
                            std::move(mode), &written, &given_back);
        taken.push_back(veskor::fs_path(made.attr("path")).native);
        return made;
    }

    void give_back() const {
        for (const std::string &path : taken) {
            written.attr("discard")(py::str(path));
            given_back.add(py::str(path));
        }
    }

    // Name stem of target `i`: the folder, stage type, step, position, base
    // part and label, each label part made file-safe.
    std::string stem(std::size_t i) const {
        return head + std::to_string(i) + "_" + base + file_safe_text(labels[py::int_(i)]);
    }
};

// One record: a list with one VeskFile per entry of `source`, in entry order.
py::list image_record(py::object source, const StepNames &names, const char *suffix,
                      py::object captions, py::object mode,
                      const std::function<py::object(py::object, std::size_t)> &pixels_of) {
    py::list records;
    const auto n = py::len(source);
    for (std::size_t i = 0; i < n; ++i) {
        py::object entry = source[py::int_(i)];
        records.append(names.record(names.stem(i), suffix, pixels_of(entry, i),
                                    captions[py::int_(i)], mode));
    }
    return records;
}

// The channel count of a step's batch of images (N, C, H, W) on "pt" or
// (N, H, W, C) otherwise; 0 for anything else.
long batch_channels(const py::object &batch, bool pt) {
    if (batch.is_none()) return 0;
    py::tuple shape = handles().np.attr("shape")(batch);
    if (shape.size() != 4) return 0;
    return shape[pt ? 1 : 3].cast<long>();
}

// A PNG holds at most three colour samples and an alpha: an image with more
// colour channels (RGB-D, multispectral, the planes of many classes) is
// shown by its first three, followed by its alpha plane when it has one
// (`alpha`). The step's arrays themselves stay whole.
std::function<py::object(py::object, std::size_t)> shown_channels(bool pt, bool alpha) {
    return [pt, alpha](py::object entry, std::size_t) -> py::object {
        Handles &h = handles();
        py::tuple shape = h.np.attr("shape")(entry);
        if (shape.size() != 3) return entry;
        const long axis = pt ? 0 : 2;
        const long channels = shape[static_cast<std::size_t>(axis)].cast<long>();
        if (channels - (alpha ? 1 : 0) <= 3) return entry;
        py::list keep;
        for (long k = 0; k < 3; ++k) keep.append(k);
        if (alpha) keep.append(channels - 1);
        return h.np.attr("take")(entry, keep, py::arg("axis") = axis);
    };
}

// The image records of a step (written at once), the results table of a
// stage's final log, and the step's delivery.
void log_step_images(py::object self, py::object step, py::object logits, py::object probs,
                     py::object transformed_input, py::object post_proc,
                     py::object post_proc_alpha_collapsed, py::object orig_logits,
                     py::object seg_mask, bool final, py::dict data_log,
                     const StepNames &names) {
    Handles &h = handles();
    py::dict file_log;
    py::object vision_config = self.attr("config").attr("vision_config");
    py::object mode = vision_config.attr("mode");
    const bool pt = mode.equal(py::str("pt"));
    py::object target_classes = self.attr("target_classes");
    py::object captions =
        helper("get_labels")(target_classes, vision_config.attr("class_list"), probs);
    const std::string prefix = record_prefix(self);

    // An image carries an alpha plane when it has one channel more than the
    // step's image with its alpha composited away.
    const long colour = batch_channels(post_proc_alpha_collapsed, pt);
    auto with_alpha = [&](const py::object &batch) {
        return colour > 0 && batch_channels(batch, pt) == colour + 1;
    };
    const auto plain = shown_channels(pt, false);
    file_log[py::str(prefix)] = image_record(post_proc, names, ".png", captions, mode,
                                             shown_channels(pt, with_alpha(post_proc)));

    if (!seg_mask.is_none()) {
        // The planes of the target's own classes, on the class axis.
        auto planes = [&](py::object entry, std::size_t i) -> py::object {
            py::object classes = target_classes[py::int_(i)];
            return plain(h.np.attr("take")(entry, classes, py::arg("axis") = pt ? 0 : -1), i);
        };
        file_log[py::str(prefix + "_seg_mask")] =
            image_record(seg_mask, names, "_segmentation.png", captions, mode, planes);
    }
    if (self.attr("verbose").cast<long>() >= 3) {
        file_log[py::str(prefix + "_transformed")] =
            image_record(transformed_input, names, "_transformed.png", captions, mode,
                         shown_channels(pt, with_alpha(transformed_input)));
        if (py::bool_(vision_config.attr("use_alpha"))) {
            // The last channel, kept as an axis of length one.
            py::object last = h.builtins.attr("slice")(-1, py::none());
            py::object all = h.builtins.attr("slice")(py::none());
            auto alpha = [pt, last, all](py::object entry, std::size_t) -> py::object {
                if (pt) return entry[last];
                return entry[py::make_tuple(all, all, last)];
            };
            file_log[py::str(prefix + "_alpha")] =
                image_record(post_proc, names, "_alpha.png", captions, mode, alpha);
            file_log[py::str(prefix + "_collapsed")] = image_record(
                post_proc_alpha_collapsed, names, "_collapsed.png", captions, mode, plain);
        }
    }

    if (final && !own(self.attr("type")).equal(py::str("baseline")))
        build_final_table(self, data_log, file_log, logits, probs, orig_logits);
    self.attr("logging_fn")(step, data_log, file_log);
}

}  // namespace

void verbose_log(py::object self, py::object step, py::object logits, py::object probs,
                 py::object losses, py::object lrs, py::object transformed_input,
                 py::object post_proc, py::object post_proc_alpha_collapsed,
                 py::object orig_logits, py::object seg_mask, bool final) {
    if (self.attr("verbose").cast<long>() <= 0) return;
    py::dict data_log = step_log(self, step, logits, probs, losses, lrs, true);

    StepNames names;
    names.head = veskor::fs_path(self.attr("file_path")).native + file_safe_text(step) + "_";
    if (!self.attr("base_classes").is_none())
        names.base = "base_" + file_safe_text(self.attr("base_class_labels")) + "_target_";
    names.labels = self.attr("target_class_labels");
    if (!py::hasattr(self, "_written_paths")) self.attr("_written_paths") = py::set();
    names.written = self.attr("_written_paths");
    if (!py::hasattr(self, "_given_back_paths")) self.attr("_given_back_paths") = py::set();
    names.given_back = self.attr("_given_back_paths");
    try {
        log_step_images(self, step, logits, probs, transformed_input, post_proc,
                        post_proc_alpha_collapsed, orig_logits, seg_mask, final, data_log,
                        names);
    } catch (const std::exception &) {
        // A step that failed keeps no names: logged again, it writes the
        // same files, not numbered copies of them.
        names.give_back();
        throw;
    }
}

}  // namespace runledger
