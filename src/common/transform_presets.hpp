// The backend-neutral half of the two transforms modules: composition and the
// jitter presets. Each module builds its own callables; only the table and
// the way a list is put together are shared.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <utility>

#include "common/pyfunc.hpp"
#include "common/pymodule.hpp"

namespace veskor __attribute__((visibility("hidden"))) {

namespace py = pybind11;

// The `inner` of `compose(transforms)` in module `module`.
inline py::object compose_closure(const char *module, py::object transforms) {
    return closure(module, "compose", {arg("x")}, [transforms](Call &ic) -> py::object {
        py::object x = ic[0];
        if (transforms.is_none()) return x;
        // Walk the list as it is now: callers may append steps after composing.
        for (auto step : transforms) x = step(x);
        return x;
    });
}

struct JitterPreset {
    const char *name;
    std::optional<int> degrees;
    std::optional<std::pair<double, double>> translate, scale;
};

inline const JitterPreset kJitterPresets[] = {
    {"s", 5, {{0.05, 0.05}}, {{0.95, 1.05}}},
    {"m", 10, {{0.05, 0.05}}, {{0.9, 1.1}}},
    {"l", 20, {{0.1, 0.1}}, {{0.8, 1.2}}},
    {"xl", 30, {{0.2, 0.2}}, {{0.7, 1.3}}},
    {"shift", std::nullopt, {{0.2, 0.2}}, std::nullopt},
    {"shift_scale", std::nullopt, {{0.2, 0.2}}, {{0.8, 1.2}}},
};

// `get_transforms(name, alpha)` of `module`: the compositing step when
// `alpha` is true, then the preset's jitter. The two makers are looked up on
// the module at call time, so a replaced maker is the one used.
inline py::list preset_transforms(const py::object &name, const py::object &alpha,
                                  const py::object &module, const py::str &add_alpha,
                                  const py::str &random_transform) {
    py::list out;
    if (truthy(alpha)) out.append(module.attr(add_alpha)());
    // Equality with the interpreter's ==, so any value is accepted and a
    // non-matching one simply selects no jitter.
    for (const auto &p : kJitterPresets) {
        if (!name.equal(py::str(p.name))) continue;
        py::dict kw;
        if (p.degrees) kw["degrees"] = py::int_(*p.degrees);
        if (p.translate) kw["translate"] = py::make_tuple(p.translate->first, p.translate->second);
        if (p.scale) kw["scale"] = py::make_tuple(p.scale->first, p.scale->second);
        out.append(module.attr(random_transform)(**kw));
    }
    return out;
}

}  // namespace veskor
