/*
 * Gives the Python `Schema` class its two methods, `text` and `vector`. Each takes its arguments
 * through a `Signature` under an exclusive hold on the object. `build_text` or `build_vector` then
 * turns those arguments into an engine field spec, and only after that is the spec added to the
 * object's `db::Schema`, so a rejected call leaves the schema as it was. `schema_class` builds the
 * Python type on its first call and caches it. `schema_of` gives store calls a `db::Schema` that
 * `schema_to_engine` makes from the stored one, under the caller's shared hold.
 */
#include "schema_builder.h"

#include <string>
#include <utility>

#include "field_builders.h"
#include "method.h"
#include "ndarray.h"
#include "space_object.h"

namespace zorbet::py {

namespace {

using SchemaObject = Instance<SchemaState>;
using SpaceArg = Optional<Object<SpaceState, space_class>>;

// Gives nullptr when no `space` was passed, else the address of the `db::Space` inside the
// borrowed object's state. The pointer is good only while that borrow lasts, so it is used only
// within the call that holds it.
const db::Space* space_of(const std::optional<Borrowed<SpaceState>>& space) {
  return space ? &(*space)->state.space : nullptr;
}

// The parameter order (`name`, `lang`, `space`) must match the parameters of `text` below, which
// `method_def` binds to this signature. The exclusive hold keeps other calls out of the schema
// while the field is added.
constexpr Signature<Str, Optional<Str>, SpaceArg> kText{
    "text",
    {{{"name"}, {"lang", "None"}, {"space", "None"}}},
    SelfHold::Exclusive,
    "`lang=None, space=None` is the engine's default English text spec.\n"
    "\n"
    "Add the text field `name`. A collection takes at most one text field.\n"
    "\n"
    "Args:\n"
    "    name: the field's name.\n"
    "    lang: None or \"english\" (\"en\"): stemmed English words without stop words;\n"
    "        \"raw\": words as they stand. The field gets a text space of its own.\n"
    "    space: a shared text `Space` (from `Store.define_space_text`) instead of `lang`.\n"
    "\n"
    "Returns:\n"
    "    None, so calls do not chain.\n"
    "\n"
    "Raises:\n"
    "    ValidationError: an unknown `lang`, or both `lang` and `space`."};
// `build_text` does every check on `lang` and `space`. For example, both `lang="raw"` and a
// `space` give an error result before the schema is touched.
Result<PyObject*> text(SchemaObject& self, std::string_view name, std::optional<std::string_view> lang,
                       std::optional<Borrowed<SpaceState>> space) {
  ZORBET_ASSIGN_OR_RETURN(db::Text spec, build_text(lang, space_of(space)));
  // The name goes in as an owned `std::string`, so the schema does not keep a view into the call's
  // argument.
  self.state.schema.text(std::string(name), std::move(spec));
  Py_RETURN_NONE;
}

// Twelve parameters whose order must match `vector`'s parameter list one for one. Every option
// after `name` defaults to None, so a field can give just `dim` or just `space`.
constexpr Signature<Str, Optional<U32>, SpaceArg, Optional<Str>, Optional<Str>, Optional<U8>, Optional<U8>,
                    Optional<U32>, Optional<Str>, Optional<Str>, Optional<U64>, Optional<F32Matrix>>
    kVector{"vector",
            {{{"name"},
              {"dim", "None"},
              {"space", "None"},
              {"metric", "None"},
              {"codec_family", "None"},
              {"qam_amp_bits", "None"},
              {"qam_phase_bits", "None"},
              {"upq_cells", "None"},
              {"upq_design", "None"},
              {"cal_mode", "None"},
              {"cal_sample", "None"},
              {"cal_vectors", "None"}}},
            SelfHold::Exclusive,
            "Add the vector field `name`, in a space of its own (`dim`) or a shared one (`space`).\n"
            "\n"
            "Vectors are float32 with a dimension that is a positive multiple of 64, up to 4096;\n"
            "the store keeps them compressed by the space's codec, fitted at the first commit with\n"
            "vectors for it (or now, with cal_mode=\"now\"). The name, the dimension and the\n"
            "options are checked when the schema is declared with `Store.collection`.\n"
            "\n"
            "A \"dot\" or \"l2\" space keeps lengths up to about 1.5 times the typical length of\n"
            "the vectors its codec was fitted to; a longer vector reads back shorter (fitted to\n"
            "unit vectors: length 2 at 0.94 of it on average, 3 at 0.78, 8 at 0.35), and the put\n"
            "or commit that stores vectors more than a tenth shorter than they were put logs a\n"
            "warning on the `zorbet.writer` logger. A recalibrating `Store.compact` cannot give\n"
            "back lengths already cut. To hold longer vectors, pass cal_mode=\"now\" with\n"
            "`cal_vectors` whose lengths span those the space will hold.\n"
            "\n"
            "Args:\n"
            "    name: the field's name.\n"
            "    dim: the dimension, for a space of the field's own.\n"
            "    space: a shared vector `Space`, instead of `dim` and the options below.\n"
            "    metric: \"cosine\" (default), \"dot\" (\"ip\", \"inner\") or \"l2\" (\"euclidean\").\n"
            "    codec_family: \"qam\" (default, 5 amplitude and 6 phase bits) or \"upq\".\n"
            "    qam_amp_bits, qam_phase_bits: both or neither, with \"qam\". Without\n"
            "        codec_family=\"qam\" they are ignored (the codec keeps its bits) and a\n"
            "        warning is logged on the `zorbet.schema` logger.\n"
            "    upq_cells: the cell budget with \"upq\" (default 2048).\n"
            "    upq_design: \"empirical\" (default) or \"rayleigh\", with `upq_cells`. Without\n"
            "        codec_family=\"upq\" both are ignored, with the same warning.\n"
            "    cal_mode: \"auto\" (default: fit at the first commit) or \"now\".\n"
            "    cal_sample: with \"auto\", how many vectors the fit takes (default 50000).\n"
            "    cal_vectors: with \"now\", a 2-D float32 array of sample vectors.\n"
            "\n"
            "Returns:\n"
            "    None, so calls do not chain.\n"
            "\n"
            "Raises:\n"
            "    ValidationError: both or neither of `dim` and `space`, an unknown option word, or\n"
            "        options that do not go together."};
// Only packs the options into `VectorArgs`. `build_vector` does all parsing and checking, and an
// error returns before the schema changes.
Result<PyObject*> vector(SchemaObject& self, std::string_view name, std::optional<uint32_t> dim,
                         std::optional<Borrowed<SpaceState>> space, std::optional<std::string_view> metric,
                         std::optional<std::string_view> codec_family, std::optional<uint8_t> qam_amp_bits,
                         std::optional<uint8_t> qam_phase_bits, std::optional<uint32_t> upq_cells,
                         std::optional<std::string_view> upq_design, std::optional<std::string_view> cal_mode,
                         std::optional<uint64_t> cal_sample, std::optional<F32Array> cal_vectors) {
  // A braced aggregate, so the values must follow `VectorArgs`' member order with `name` last.
  // `cal_vectors` is passed as a pointer into this call's local optional, or nullptr when absent,
  // and is good only during `build_vector`.
  VectorArgs args{dim,
                  space_of(space),
                  metric,
                  codec_family,
                  qam_amp_bits,
                  qam_phase_bits,
                  upq_cells,
                  upq_design,
                  cal_mode,
                  cal_sample,
                  cal_vectors ? &*cal_vectors : nullptr,
                  name};
  ZORBET_ASSIGN_OR_RETURN(db::Vector spec, build_vector(args));
  // Reached only when `build_vector` succeeded, so a field is either added whole or not at all.
  self.state.schema.vector(std::string(name), std::move(spec));
  Py_RETURN_NONE;
}

// Python walks this table until the all-null entry, so that sentinel must stay last.
PyMethodDef schema_methods[] = {
    method_def<kText, text>(),
    method_def<kVector, vector>(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The first call builds the type from `kDef` and stores it in `cache`; later calls return the
// cached type.
PyTypeObject* schema_class() {
  static PyTypeObject* cache = nullptr;
  static constexpr NativeClassDef kDef =
      native_class_def<SchemaState>("builtins.Schema",
                                    "Schema()\n--\n\n"
                                    "Native schema builder. The facade lowers its declarative field list into one\n"
                                    "`text` or `vector` call per field and hands the whole object to\n"
                                    "`Store.collection` or `Store.partitioned`.\n\n"
                                    "A list of fields, added one call at a time by `text` and `vector`; the\n"
                                    "store copies it, so one `Schema` can declare many collections.",
                                    true, schema_methods);
  return native_class(cache, kDef);
}

// The result is separate from the object's state, so `text` or `vector` calls made after a
// collection was declared do not change that collection.
db::Schema schema_of(const Borrowed<SchemaState>& schema) { return schema_to_engine(schema->state.schema); }

}  // namespace zorbet::py
