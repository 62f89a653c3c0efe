// Fixed class-label tables for common label sets. Pure data: the module
// defines no function or class and imports nothing.
#include <pybind11/pybind11.h>

#include <string_view>

namespace py = pybind11;

namespace {

// One ILSVRC-2012 synonym list per line, in class-index order.
constexpr std::string_view kImagenetLabels =
#include "imagenet_labels.inc"
    ;

constexpr const char *kImagenette[] = {
    "tench",         "English springer", "cassette player", "chain saw", "church",
    "French horn",   "garbage truck",    "gas pump",        "golf ball", "parachute",
};

constexpr const char *kPascalVoc[] = {
    "background", "aeroplane", "bicycle",     "bird",  "boat",        "bottle", "bus",
    "car",        "cat",       "chair",       "cow",   "diningtable", "dog",    "horse",
    "motorbike",  "person",    "pottedplant", "sheep", "sofa",        "train",  "tvmonitor",
};

py::dict build_imagenet_dict() {
    py::dict table;
    std::string_view rest = kImagenetLabels;
    long key = 0;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) table[py::int_(key++)] = py::str(line.data(), line.size());
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return table;
}

}  // namespace

PYBIND11_MODULE(labelbank, m, py::mod_gil_not_used()) {
    m.doc() = "Class-label tables: ImageNet-1k (by index and by first synonym), Imagenette "
              "and PASCAL VOC.";

    py::dict imagenet_dict = build_imagenet_dict();
    m.attr("imagenet_dict") = imagenet_dict;

    // First synonym of each class: the label up to its first comma, untrimmed.
    py::list imagenet;
    for (auto item : imagenet_dict) {
        auto label = item.second.cast<std::string>();
        imagenet.append(py::str(label.substr(0, label.find(','))));
    }
    m.attr("imagenet") = imagenet;

    py::list imagenette;
    for (const char *name : kImagenette) imagenette.append(py::str(name));
    m.attr("imagenette") = imagenette;

    py::list pascal_voc;
    for (const char *name : kPascalVoc) pascal_voc.append(py::str(name));
    m.attr("pascal_voc") = pascal_voc;
}
