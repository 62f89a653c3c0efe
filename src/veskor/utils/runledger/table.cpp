// The results table: built or extended at a stage's final log, read out by
// get_table for the entry point.
#include "runledger.hpp"

#include <algorithm>

namespace runledger {

namespace {

// Ten columns: both position 8 and position 9 are named "input". Position 8 holds the tracking
// image and position 9 the record, and each published view drops trailing columns so only one
// "input" is kept.
constexpr const char *kPrototypeColumns[] = {"output_class", "target_class", "logits",
                                             "probs",        "entanglement", "orig_logits",
                                             "output_ix",    "target_ix",    "input",
                                             "input"};
// Same pairing as the prototype layout: position 3 is the tracking image and position 4 the
// record.
constexpr const char *kSaliencyColumns[] = {"output_class", "logits", "probs", "input", "input"};

// Positions of the prototype layout.
constexpr int kOutputIx = 6, kImage = 8, kRecord = 9;

template <std::size_t N>
py::list names_list(const char *const (&names)[N]) {
    py::list out;
    for (const char *n : names) out.append(py::str(n));
    return out;
}

// The Python slice(None), that is ":" along an axis.
py::object every() { return handles().builtins.attr("slice")(py::none()); }

// Assigns table[:, k]; values must match the row count under NumPy's assignment rules.
void set_column(py::object table, int k, py::object values) {
    table[py::make_tuple(every(), k)] = values;
}

py::object cell(py::object table, std::size_t r, int k) {
    return table[py::make_tuple(py::int_(r), k)];
}

void set_cell(py::object table, std::size_t r, int k, py::object value) {
    table[py::make_tuple(py::int_(r), k)] = value;
}

// Each element is converted as Python's int() would convert it, then read as a C++ long.
std::vector<long> as_longs(py::handle seq) {
    std::vector<long> out;
    for (py::handle v : seq) out.push_back(py::int_(own(v)).cast<long>());
    return out;
}

// The C++ Logger behind self; the cast raises if self is not one.
Logger &state(py::object self) { return self.cast<Logger &>(); }

// The tracking-service image of a record, for the table's tracking column;
// None in a run that does not track, which never loads the tracking client.
py::object tracking_image(py::object self, py::object record) {
    return tracks(self) ? record.attr("to_wandb_image")() : py::object(py::none());
}

// Puts a row's image: the tracking-service image, then the record itself.
void place_image(py::object self, py::object table, std::size_t r, py::object record) {
    // Both image cells of row r are written, in the layout's order of tracking image, then record.
    set_cell(table, r, kImage, tracking_image(self, record));
    set_cell(table, r, kRecord, record);
}

// The table has C*T rows: block it covers rows it*C to it*C+C-1, one per output class. For
// example, with C=3 and T=2, target 1 and output 2 sit at row 5. logits and probs are flattened
// row-major, so they must be shaped (T, C) for values to line up with rows.
void build_prototype_table(py::object self, py::object images, py::object logits,
                           py::object probs, py::object orig_logits) {
    Handles &h = handles();
    py::object vision_config = self.attr("config").attr("vision_config");
    py::list class_list(vision_config.attr("class_list"));
    py::list target_classes(self.attr("target_classes"));
    py::list labels(self.attr("target_class_labels"));
    const std::size_t C = class_list.size(), T = target_classes.size();
    const std::vector<long> target_ix = as_longs(vision_config.attr("target_class_ix"));

    py::object table =
        h.np.attr("empty")(py::make_tuple(C * T, 10), py::arg("dtype") = h.np_object);
    py::list output_class, target_class, output_ix;
    for (std::size_t it = 0; it < T; ++it)
        for (std::size_t c = 0; c < C; ++c) {
            output_class.append(class_list[c]);
            target_class.append(labels[it]);
            output_ix.append(py::int_(c));
        }
    set_column(table, 0, output_class);
    set_column(table, 1, target_class);
    set_column(table, 2, h.np.attr("asarray")(logits).attr("flatten")());
    set_column(table, 3, h.np.attr("asarray")(probs).attr("flatten")());
    set_column(table, 4, helper("calc_entanglement")(orig_logits, logits).attr("flatten")());
    set_column(table, 5, h.np.attr("asarray")(orig_logits).attr("flatten")());
    set_column(table, kOutputIx, output_ix);
    py::object per_target = h.np.attr("array")(vision_config.attr("target_class_ix"));
    // Each target index is repeated C times; for example, [4, 7] with C=3 gives [4,4,4,7,7,7].
    // isolation_rows matches on this column when block positions are not known.
    set_column(table, 7, h.np.attr("repeat")(per_target, C));
    self.attr("columns") = names_list(kPrototypeColumns);

    // Each prototype's image goes into its own block of rows only, so two
    // prototypes of the same class keep their own images.
    Logger &st = state(self);
    // Block state is reset on every build. A block with no target_class_ix entry keeps -1 as its
    // target index.
    st.block_classes.assign(T, {});
    st.block_target_ix.assign(T, -1);
    st.block_isolated.assign(T, false);
    for (std::size_t it = 0; it < T; ++it) {
        // The classes are stored sorted so that claim_isolation_block can compare them as sets.
        std::vector<long> classes = as_longs(target_classes[it]);
        std::sort(classes.begin(), classes.end());
        st.block_classes[it] = classes;
        if (it < target_ix.size()) st.block_target_ix[it] = target_ix[it];
        if (classes.empty() || it >= target_ix.size()) continue;
        const long tix = target_ix[it];
        // An image is placed only when the target index equals the first class as listed
        // (unsorted) and is a valid output column. Otherwise the block's image cells stay as
        // np.empty left them, which is None for object dtype.
        if (tix != as_longs(target_classes[it]).front() || tix < 0 ||
            static_cast<std::size_t>(tix) >= C)
            continue;
        place_image(self, table, it * C + static_cast<std::size_t>(tix), images[py::int_(it)]);
    }
    // isolation_rows needs both values to turn a block number into its rows.
    st.block_size = C;
    st.layout = Logger::Layout::prototype;
    self.attr("table") = table;
}

}  // namespace

// Chooses the block an isolation stage will fill. Blocks whose sorted classes equal base_classes
// are tried first, then blocks whose target index equals the first listed base class. It resets to
// -1 first, so a stage with no match falls back to class-based rows.
void claim_isolation_block(Logger &st, py::object base_classes) {
    st.isolation_block = -1;
    if (st.layout != Logger::Layout::prototype || base_classes.is_none()) return;
    std::vector<long> wanted = as_longs(base_classes);
    if (wanted.empty()) return;
    // Read before sorting, because the fallback compares against the class listed first, not the
    // smallest.
    const long first = wanted.front();
    std::sort(wanted.begin(), wanted.end());
    std::vector<std::size_t> candidates;
    for (std::size_t b = 0; b < st.block_classes.size(); ++b)
        if (st.block_classes[b] == wanted) candidates.push_back(b);
    if (candidates.empty())
        for (std::size_t b = 0; b < st.block_target_ix.size(); ++b)
            if (st.block_target_ix[b] == first) candidates.push_back(b);
    if (candidates.empty()) return;
    // Prototypes are isolated in target order, so the first block with these
    // classes that no earlier stage claimed is the one being isolated.
    std::size_t block = candidates.front();
    // For example, two blocks with classes [2, 5]: the first isolation claims block 0 and the
    // second claims block 1. A third finds both claimed and takes block 0 again.
    for (auto b : candidates)
        if (!st.block_isolated[b]) {
            block = b;
            break;
        }
    st.block_isolated[block] = true;
    st.isolation_block = static_cast<long>(block);
}

namespace {

// Rows an isolation stage may fill: its prototype's block, or, on a table
// whose blocks are unknown, every row of the prototype's class.
std::vector<std::size_t> isolation_rows(Logger &st, py::object table, long base_first) {
    std::vector<std::size_t> rows;
    if (st.layout == Logger::Layout::prototype && st.isolation_block >= 0) {
        const auto block = static_cast<std::size_t>(st.isolation_block);
        // For example, block 1 with block_size 3 gives rows 3, 4 and 5.
        for (std::size_t c = 0; c < st.block_size; ++c) rows.push_back(block * st.block_size + c);
        return rows;
    }
    // The fallback takes every row whose target index equals base_first, across all blocks.
    const auto n = py::len(table);
    for (std::size_t r = 0; r < n; ++r)
        if (py::int_(cell(table, r, 7)).cast<long>() == base_first) rows.push_back(r);
    return rows;
}

void fill_isolation(py::object self, py::object images) {
    py::object table = self.attr("table");
    py::object base_classes = self.attr("base_classes");
    if (base_classes.is_none() || py::len(base_classes) == 0)
        throw py::value_error(
            "verbose_log: an \"isolation\" stage needs the classes of the prototype it isolates "
            "as base_classes");
    const std::vector<long> base = as_longs(base_classes);
    const std::vector<std::size_t> rows = isolation_rows(state(self), table, base.front());
    py::list target_classes(self.attr("target_classes"));
    // Each isolated target's image goes to the chosen rows whose output index equals that target's
    // first class. If several rows match, each gets the same image.
    for (std::size_t it = 0; it < target_classes.size(); ++it) {
        const std::vector<long> t = as_longs(target_classes[it]);
        if (t.empty()) continue;
        for (std::size_t r : rows) {
            if (py::int_(cell(table, r, kOutputIx)).cast<long>() != t.front()) continue;
            if (!cell(table, r, kRecord).is_none()) continue;  // never replace an image
            place_image(self, table, r, images[py::int_(it)]);
        }
    }
}

// The mask must select exactly one value per target. For example, a (T, C) mask with one True per
// row yields T values in row order.
void add_saliency_rows(py::object self, py::object images, py::object logits, py::object probs) {
    Handles &h = handles();
    py::list labels(self.attr("target_class_labels"));
    // The row count comes from target_classes, while labels fills column 0, so the two must be the
    // same length.
    const std::size_t T = py::len(self.attr("target_classes"));
    py::object mask =
        h.np.attr("asarray")(self.attr("target_mask")).attr("astype")(h.builtins.attr("bool"));
    py::object picked_logits = h.np.attr("asarray")(logits)[mask].attr("flatten")();
    py::object picked_probs = h.np.attr("asarray")(probs)[mask].attr("flatten")();
    if (py::len(picked_logits) != T || py::len(picked_probs) != T)
        throw py::value_error("verbose_log: a \"saliency\" stage needs exactly one class per row "
                              "of its target mask; the mask selects " +
                              std::to_string(py::len(picked_logits)) + " values for " +
                              std::to_string(T) + " rows");
    py::object rows = h.np.attr("empty")(py::make_tuple(T, 5), py::arg("dtype") = h.np_object);
    py::list tracking, records;
    for (std::size_t it = 0; it < T; ++it) {
        py::object record = images[py::int_(it)];
        tracking.append(tracking_image(self, record));
        records.append(record);
    }
    set_column(rows, 0, labels);
    set_column(rows, 1, picked_logits);
    set_column(rows, 2, picked_probs);
    set_column(rows, 3, tracking);
    set_column(rows, 4, records);
    // A samples run keeps every sample's rows: each sample's stage adds its own.
    Logger &st = state(self);
    // Rows are appended only onto an earlier saliency table. Any other table, such as a prototype
    // one, is replaced outright.
    if (st.layout == Logger::Layout::saliency && py::hasattr(self, "table"))
        rows = h.np.attr("concatenate")(py::make_tuple(self.attr("table"), rows),
                                        py::arg("axis") = 0);
    self.attr("columns") = names_list(kSaliencyColumns);
    st.layout = Logger::Layout::saliency;
    self.attr("table") = rows;
}

// `value`[:-k] for a list, `value`[:, :-k] for the table.
py::object drop_last_columns(py::object table, int k) {
    // For example, k of 1 drops the record column and k of 2 drops the tracking image as well.
    py::object head = handles().builtins.attr("slice")(py::none(), -k);
    return table[py::make_tuple(every(), head)];
}

}  // namespace

// The stage's table is built or extended by its type, then published into data_log. An unknown
// type changes no table but still publishes any table left by an earlier stage.
void build_final_table(py::object self, py::dict data_log, py::dict file_log, py::object logits,
                       py::object probs, py::object orig_logits) {
    py::object type = self.attr("type");
    // file_log must hold an entry under the record prefix; indexing raises otherwise.
    py::object images = file_log[py::str(record_prefix(self))];
    const bool prototype = type.equal(py::str("prototype"));
    if (prototype)
        build_prototype_table(self, images, logits, probs, orig_logits);
    else if (type.equal(py::str("isolation")))
        fill_isolation(self, images);
    else if (type.equal(py::str("saliency")))
        add_saliency_rows(self, images, logits, probs);

    // A stage type that keeps no table of its own (feature isolation called
    // on its own, say) has nothing to show before any table exists.
    if (!py::hasattr(self, "table")) return;
    Handles &h = handles();
    py::object path = self.attr("file_path");
    py::object columns = self.attr("columns");
    py::object table = self.attr("table");
    py::object head1 = h.builtins.attr("slice")(py::none(), -1);
    // The tracking view drops only the record column, matching columns[:-1].
    data_log["wandb_table"] = make_vesk_data(py::str("WANDB_TABLE"), path, columns[head1],
                                             drop_last_columns(table, 1), py::none());
    if (prototype) {
        py::object head2 = h.builtins.attr("slice")(py::none(), -2);
        // The entanglement view drops both image columns, leaving the first eight prototype
        // columns.
        data_log["prototype_entanglement"] =
            make_vesk_data(py::str("VEGA"), path, columns[head2], drop_last_columns(table, 2),
                           py::str("prototype_entanglement"));
    }
}

// Returns (column names, rows) for the stage's type, or (None, None) for a type with no table
// layout. In the rows, the record cell is replaced by the record's path.
py::tuple get_table(py::object self) {
    Handles &h = handles();
    py::object type = self.attr("type");
    std::vector<int> keep, names;
    const char *const *layout = nullptr;
    if (type.equal(py::str("prototype")) || type.equal(py::str("isolation"))) {
        // Position 9 is the prototype record; position 4 in the saliency list is the saliency
        // record. Each list ends on the record.
        keep = {0, 1, 2, 3, 4, 9};
        layout = kPrototypeColumns;
    } else if (type.equal(py::str("saliency"))) {
        keep = {0, 1, 2, 4};
        layout = kSaliencyColumns;
    } else {
        return py::make_tuple(py::none(), py::none());
    }
    py::list columns_out;
    if (!py::hasattr(self, "table")) {
        // No final log built a table (a run at verbosity 0): the layout's
        // names and no rows, so the caller still gets a well-formed frame.
        for (int k : keep) columns_out.append(py::str(layout[k]));
        return py::make_tuple(columns_out, h.np.attr("empty")(py::make_tuple(0, keep.size()),
                                                              py::arg("dtype") = h.np_object));
    }
    py::object table = self.attr("table");
    py::list columns(self.attr("columns"));
    py::list positions;
    for (int k : keep) {
        positions.append(py::int_(k));
        // Names are read from self.columns at the kept positions, so the stored columns must
        // follow the layout chosen above.
        columns_out.append(columns[static_cast<std::size_t>(k)]);
    }
    py::object rows = table[py::make_tuple(every(), positions)];  // fancy indexing: a copy
    const auto n = py::len(rows);
    // The record is the last kept column in either layout.
    const int last = static_cast<int>(keep.size()) - 1;
    for (std::size_t r = 0; r < n; ++r) {
        py::object record = cell(rows, r, last);
        // Only rows is changed, so self.table keeps its records. Rows without a record keep None.
        if (!record.is_none()) set_cell(rows, r, last, record.attr("path"));
    }
    return py::make_tuple(columns_out, rows);
}

}  // namespace runledger
