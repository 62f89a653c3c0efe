// VeskFile (one image of a logged step, written as PNG) and VeskData (a
// table or chart of a logged step), plus the file writing they share.
#include "runledger.hpp"

#include <common/caller_text.hpp>
#include <common/exit_gate.hpp>
#include <common/json_text.hpp>
#include <common/pyfunc.hpp>

#include <pybind11/numpy.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <unistd.h>

namespace runledger {

std::string file_safe(const std::string &text, std::size_t cap) {
    std::string out;
    out.reserve(text.size() < cap ? text.size() : cap);
    for (unsigned char ch : text) {
        if (out.size() >= cap) break;
        const bool keep = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                          (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
        out.push_back(keep ? static_cast<char>(ch) : '_');
    }
    return out;
}

namespace {

[[noreturn]] void raise_os_error(const std::string &path) {
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    throw py::error_already_set();
}

std::string folder_of(const std::string &path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

namespace {

// Writes `data` to a new temporary file in `folder` (see kPartialPrefix);
// returns its path, or sets `err` and leaves nothing behind. Runs without
// the GIL.
std::string write_partial(const std::string &folder, std::string_view data, int &err) {
    std::string tmpl = folder + "/" + kPartialPrefix + "XXXXXX" + kPartialSuffix;
    const int fd = mkstemps(tmpl.data(), static_cast<int>(std::strlen(kPartialSuffix)));
    if (fd < 0) {
        err = errno;
        return {};
    }
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // mkstemps makes the file private; give it the usual mode.
    if (err == 0 && fchmod(fd, 0644) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) ::unlink(tmpl.c_str());
    return tmpl;
}

// Errors of a file system that makes no hard links (or has no
// RENAME_NOREPLACE).
bool unsupported(int err) {
    return err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS ||
           err == EINVAL || err == EMLINK;
}

struct Named {
    int err = 0;         // 0, EEXIST for a taken name, or another error
    bool moved = false;  // the temporary file itself became `to`
};

// Gives the finished file `from` the name `to` unless a file has it: a hard
// link, else a rename that refuses to replace; on a file system with
// neither, the name is taken empty and the finished file is renamed over it
// at once (only a stop between those two calls leaves an empty file there).
Named name_without_replacing(const std::string &from, const std::string &to) {
    if (::link(from.c_str(), to.c_str()) == 0) return {};
    if (errno == EEXIST || !unsupported(errno)) return {errno};
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return {0, true};
    if (errno == EEXIST || !unsupported(errno)) return {errno};
    const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return {errno};
    ::close(fd);
    if (std::rename(from.c_str(), to.c_str()) != 0) {
        const int err = errno;
        ::unlink(to.c_str());
        return {err};
    }
    return {0, true};
}

// A finished temporary file (write_partial), removed when it goes out of
// scope unless it became the file itself (`moved`).
struct PartialFile {
    std::string path;
    bool moved = false;

    PartialFile(const std::string &target, const py::bytes &data) {
        const std::string_view view = data;  // kept alive by `data`
        int err = 0;
        veskor::without_gil([&]() { path = write_partial(folder_of(target), view, err); });
        if (err != 0) {
            errno = err;
            raise_os_error(target);
        }
    }
    PartialFile(const PartialFile &) = delete;
    PartialFile &operator=(const PartialFile &) = delete;
    ~PartialFile() {
        if (!moved) ::unlink(path.c_str());
    }

    // Renames it to `target`, replacing any file there.
    void rename_to(const std::string &target) {
        if (std::rename(path.c_str(), target.c_str()) != 0) raise_os_error(target);
        moved = true;
    }
};

}  // namespace

std::string write_new_file(const std::string &stem, const std::string &suffix,
                           const py::bytes &data, py::set *written, py::set *reusable) {
    std::string path = stem + suffix;
    PartialFile temp(path, data);
    for (int k = 2;; ++k) {
        if (reusable && reusable->contains(py::str(path))) {
            temp.rename_to(path);
            reusable->attr("discard")(py::str(path));
            break;
        }
        if (!written || !written->contains(py::str(path))) {
            const Named named = name_without_replacing(temp.path, path);
            temp.moved = named.moved;
            if (named.err == 0) break;
            if (named.err != EEXIST) {
                errno = named.err;
                raise_os_error(path);
            }
        }
        path = stem + "_" + std::to_string(k) + suffix;
    }
    if (written) written->add(py::str(path));
    return path;
}

void write_bytes_atomic(const std::string &path, const py::bytes &data) {
    PartialFile(path, data).rename_to(path);
}

// ---------------------------------------------------------------- VeskFile

namespace {

// Path of a record, as `open` takes it (see fs_path): empty when none (or an
// empty one) is given.
veskor::FsPath record_path(py::handle path) {
    if (path.is_none()) return {"", py::str("")};
    return veskor::fs_path(path);
}

std::string name_of(const std::string &path) {
    const auto slash = path.rfind('/');
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    const auto dot = last.find('.');
    return dot == std::string::npos ? last : last.substr(0, dot);
}

// Image format that Pillow writes for the extension of `path`.
std::string image_format(const std::string &path) {
    const auto slash = path.rfind('/');
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    const auto dot = last.rfind('.');
    if (dot != std::string::npos) {
        std::string ext = last.substr(dot);
        for (auto &ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        py::dict known = handles().pil_image.attr("registered_extensions")();
        py::str key = veskor::fs_text(ext);
        if (known.contains(key)) return known[key].cast<std::string>();
    }
    throw py::value_error("VeskFile: path " + veskor::quoted(veskor::fs_text(path)) +
                          " does not end in an image extension such as \".png\"");
}

// One block of an image scaled into [0, 1] by `normalise`. A block with a
// single value has no range to scale: it is shown at that value clipped into
// [0, 1], as compositing clips it, so a fully opaque alpha reads white (all
// kept) rather than the black of "nothing kept".
py::object scaled(py::object block) {
    py::object out = helper("normalise")(block);
    if (block.attr("size").cast<long>() == 0) return out;
    const double lo = py::float_(block.attr("min")()).cast<double>();
    const double hi = py::float_(block.attr("max")()).cast<double>();
    if (lo == hi && std::isfinite(lo))
        out = handles().np.attr("full_like")(out, lo < 0.0 ? 0.0 : lo > 1.0 ? 1.0 : lo);
    return out;
}

// Brings a copy of the caller's pixels to (height, width[, channels]) with
// every value in [0, 1].
py::object prepare_pixels(py::object pixels, py::object mode) {
    Handles &h = handles();
    // A copy in floating point: the caller's array is never written, and the
    // scaled blocks of an integer image are not truncated on the way back in.
    py::object arr = h.np.attr("array")(pixels, py::arg("dtype") = h.np_float64);
    const auto ndim = arr.attr("ndim").cast<long>();
    if (ndim != 2 && ndim != 3)
        throw py::value_error("VeskFile: pixels must be one image with 2 or 3 axes, got shape " +
                              text_of(arr.attr("shape")));
    if (ndim == 3) {
        py::tuple shape = arr.attr("shape");
        if (shape[0].cast<long>() == 1)
            arr = arr[py::int_(0)];
        else if (shape[2].cast<long>() == 1)
            arr = arr[py::make_tuple(py::ellipsis(), 0)];
        else if (mode.equal(py::str("pt")))
            arr = arr.attr("transpose")(1, 2, 0);
    }
    py::tuple shape = arr.attr("shape");
    long channels = shape.size() == 3 ? shape[2].cast<long>() : 1;
    if (channels > 4) {
        // No image format takes more than colour and alpha: shown by its
        // first three channels. (The run logger keeps an alpha plane itself,
        // where it knows there is one.)
        arr = arr[py::make_tuple(py::ellipsis(), py::slice(0, 3, 1))];
        channels = 3;
    }
    if (channels == 2 || channels == 4) {
        // Colour (or grey) and alpha, alpha last: scaled apart.
        py::tuple colour = py::make_tuple(py::ellipsis(), py::slice(0, channels - 1, 1));
        py::tuple alpha = py::make_tuple(py::ellipsis(), py::slice(channels - 1, channels, 1));
        arr[colour] = scaled(arr[colour]);
        arr[alpha] = scaled(arr[alpha]);
        // An alpha that scales to nothing would hide the whole image.
        if (py::float_(arr[alpha].attr("mean")()).cast<double>() == 0.0) arr[alpha] = 1.0;
    } else {
        arr = scaled(arr);
    }
    return arr;
}

// The 8-bit samples of a prepared image: value x 255, truncated toward zero.
py::object to_uint8(py::object prepared) {
    Float64Array src = float64_array(prepared, "VeskFile: pixels");
    py::array_t<std::uint8_t> out(std::vector<py::ssize_t>(src.shape(), src.shape() + src.ndim()));
    const double *in = src.data();
    std::uint8_t *dst = out.mutable_data();
    const auto n = static_cast<std::size_t>(src.size());
    veskor::without_gil([&]() {
        for (std::size_t i = 0; i < n; ++i) {
            const double v = in[i] * 255.0;
            dst[i] = !(v > 0.0) ? 0 : v >= 255.0 ? 255 : static_cast<std::uint8_t>(v);
        }
    });
    return std::move(out);
}

// The image file's bytes, in the format the extension of `path` names.
py::bytes encoded_image(const std::string &path, py::object prepared) {
    const std::string format = image_format(path);
    Handles &h = handles();
    py::object image = h.pil_image.attr("fromarray")(to_uint8(prepared));
    py::object buffer = h.bytes_io();
    image.attr("save")(buffer, py::arg("format") = format);
    return buffer.attr("getvalue")();
}

// Where a logged step's image goes: a new file of this run (write_new_file).
struct NewFile {
    std::string stem, suffix;
    py::set *written, *reusable;
};

// Builds an image record; with `new_file`, the file is written as a new file
// of this run and the record's path is the name it took, else at `path`,
// replacing any file there.
void vesk_file_init(py::object self, py::object content_type, py::object path,
                    py::object pixels, py::object caption, py::object priority,
                    py::object mode, const NewFile *new_file = nullptr) {
    self.attr("content_type") = content_type;
    const veskor::FsPath given = record_path(path);
    const std::string &path_str = given.native;
    self.attr("path") = given.text;
    self.attr("name") = veskor::fs_text(name_of(path_str));
    self.attr("pixels") = pixels;
    self.attr("caption") = caption;
    self.attr("priority") = priority;
    self.attr("mode") = mode;
    if (!content_type.equal(py::str("IMAGE"))) return;
    if (pixels.is_none()) throw py::value_error("VeskFile: an \"IMAGE\" record needs pixels");
    if (path_str.empty()) throw py::value_error("VeskFile: an \"IMAGE\" record needs a path");
    image_format(path_str);  // refuse a path without an image extension before any work
    py::object prepared = prepare_pixels(pixels, mode);
    const py::bytes data = encoded_image(path_str, prepared);
    if (new_file) {
        const std::string taken = write_new_file(new_file->stem, new_file->suffix, data,
                                                 new_file->written, new_file->reusable);
        self.attr("path") = veskor::fs_text(taken);
        self.attr("name") = veskor::fs_text(name_of(taken));
    } else {
        write_bytes_atomic(path_str, data);
    }
    self.attr("pixels") = prepared;
}

py::object to_wandb_image(py::object self) {
    if (!own(self.attr("content_type")).equal(py::str("IMAGE"))) return py::none();
    py::object pixels = self.attr("pixels");
    // The tracking client guesses L, RGB or RGBA from the channel count and
    // refuses two channels: grey and alpha is named for it.
    if (py::len(pixels.attr("shape")) == 3 && pixels.attr("shape")[py::int_(2)].cast<long>() == 2)
        return wandb().attr("Image")(pixels, py::arg("mode") = "LA",
                                             py::arg("caption") = self.attr("caption"));
    return wandb().attr("Image")(pixels, py::arg("caption") = self.attr("caption"));
}

// ---------------------------------------------------------------- VeskData

py::object rows_to_lists(py::object rows) {
    if (py::hasattr(rows, "tolist")) return rows.attr("tolist")();
    py::list out;
    for (py::handle row : rows) out.append(py::list(own(row)));
    return std::move(out);
}

py::object chart_builder(const std::string &preset) {
    if (preset == "prototype_entanglement") return helper("entanglement_chart");
    if (preset == "entanglement_matrix") return helper("entanglement_matrix");
    if (preset == "entanglement_graph") return helper("entanglement_graph");
    throw py::value_error("VeskData: vega_preset must be one of \"prototype_entanglement\", "
                          "\"entanglement_matrix\" or \"entanglement_graph\", got " +
                          veskor::quoted(py::str(preset)));
}

void vesk_data_init(py::object self, py::object content_type, py::object path,
                    py::object columns, py::object rows, py::object vega_preset,
                    py::object priority) {
    self.attr("content_type") = content_type;
    self.attr("columns") = columns;
    self.attr("rows") = rows.is_none() ? py::object(py::none()) : rows_to_lists(rows);
    const veskor::FsPath given = record_path(path);
    const std::string &path_str = given.native;
    self.attr("path") = given.text;
    const bool vega = content_type.equal(py::str("VEGA"));
    if (!vega && !vega_preset.is_none())
        throw py::value_error("VeskData: vega_preset is only used by \"VEGA\" records");
    if (vega) {
        if (columns.is_none() || rows.is_none() || !py::isinstance<py::str>(vega_preset))
            throw py::value_error(
                "VeskData: a \"VEGA\" record needs columns, rows and a vega_preset text");
        const std::string preset = veskor::utf8_text(vega_preset, "vega_preset");
        py::object builder = chart_builder(preset);
        py::list names(columns);
        const std::size_t ncols = names.size();
        py::list values;
        // Row objects from the converted rows: the same cells for an object
        // array, plain numbers (which the encoder takes) for a numeric one.
        for (py::handle row : self.attr("rows")) {
            py::list cells(own(row));
            if (cells.size() < ncols)
                throw py::value_error("VeskData: a row holds " + std::to_string(cells.size()) +
                                      " values for " + std::to_string(ncols) + " columns");
            py::dict obj;
            for (std::size_t i = 0; i < ncols; ++i) obj[names[i]] = cells[i];
            values.append(obj);
        }
        self.attr("vega_values") = values;
        // Encoded whole before the file is touched, so a value the encoder
        // refuses leaves no half-written file behind. A logit that is not
        // finite is written as null: the file stays strict JSON.
        py::str text = veskor::to_json(values);
        write_new_file(path_str + preset, ".json", py::bytes(text.attr("encode")("utf-8")));
        self.attr("data") = builder(values);
    }
    self.attr("priority") = priority;
}

py::object to_wandb(py::object self) {
    if (own(self.attr("content_type")).equal(py::str("VEGA"))) return py::none();
    py::object columns = self.attr("columns");
    py::object rows = self.attr("rows");
    if (columns.is_none() || rows.is_none()) return py::none();
    py::list data;
    for (py::handle row : rows) data.append(py::list(own(row)));
    return wandb().attr("Table")(py::arg("columns") = columns, py::arg("data") = data);
}

// Records are plain attribute objects; pybind11's own __init__ builds the
// C++ side, then ours fills the attributes.
struct VeskFile {};
struct VeskData {};

}  // namespace

py::object make_step_image(const std::string &stem, const std::string &suffix,
                           py::object pixels, py::object caption, py::object mode,
                           py::set *written, py::set *reusable) {
    // The instance as calling the class makes it, its attributes set here:
    // the constructor would write at a fixed path.
    py::object cls = handles().self.attr("VeskFile");
    py::object self = cls.attr("__new__")(cls);
    veskor::cpp_init<VeskFile>()(self);
    const NewFile new_file{stem, suffix, written, reusable};
    vesk_file_init(self, py::str("IMAGE"), veskor::fs_text(stem + suffix), std::move(pixels),
                   std::move(caption), py::int_(1), std::move(mode), &new_file);
    return self;
}

py::object make_vesk_data(py::object content_type, py::object path, py::object columns,
                          py::object rows, py::object vega_preset) {
    if (vega_preset.is_none())
        return handles().self.attr("VeskData")(content_type, py::arg("path") = path,
                                               py::arg("columns") = columns,
                                               py::arg("rows") = rows);
    return handles().self.attr("VeskData")(content_type, py::arg("path") = path,
                                           py::arg("columns") = columns, py::arg("rows") = rows,
                                           py::arg("vega_preset") = vega_preset);
}

void register_records(py::module_ &m) {
    using veskor::arg;
    auto file = veskor::bound_class<VeskFile>(
        m, "VeskFile", "One image of a logged step, written at once as a PNG file.",
        py::dynamic_attr());
    veskor::constructor(file,
                        {arg("content_type"), arg("path", py::none()), arg("pixels", py::none()),
                         arg("caption", py::str("")), arg("priority", py::int_(1)),
                         arg("mode", py::str("pt"))},
                        [](veskor::Call &c) {
                            vesk_file_init(c[0], c[1], c[2], c[3], c[4], c[5], c[6]);
                            return py::none();
                        });
    veskor::method(
        file, "to_wandb_image", {}, [](veskor::Call &c) { return to_wandb_image(c[0]); },
        "The tracking-service image of an \"IMAGE\" record, else None.");

    auto data = veskor::bound_class<VeskData>(m, "VeskData", "A table or chart of a logged step.",
                                              py::dynamic_attr());
    veskor::constructor(data,
                        {arg("content_type"), arg("path", py::none()), arg("columns", py::none()),
                         arg("rows", py::none()), arg("vega_preset", py::none()),
                         arg("priority", py::int_(3))},
                        [](veskor::Call &c) {
                            vesk_data_init(c[0], c[1], c[2], c[3], c[4], c[5], c[6]);
                            return py::none();
                        });
    veskor::method(
        data, "to_wandb", {}, [](veskor::Call &c) { return to_wandb(c[0]); },
        "The tracking-service table of a \"WANDB_TABLE\" record, else None.");
    veskor::method(data, "to_st", {arg("entity"), arg("project")},
                   [](veskor::Call &) { return py::none(); });
}

}  // namespace runledger
