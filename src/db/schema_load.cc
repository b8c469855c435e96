/*
 * Rebuilds an in-memory catalog from the engine's space and collection rows, then from the schema
 * documents that SchemaStore::load_all returns. load_persisted_schemas fills the catalog in a
 * fixed order: registered vector spaces, text spaces, collections, then documents. Spaces must be
 * loaded before documents so that a field naming an existing space reuses it instead of planning a
 * new one. bind_document turns one document into field bindings. For a vector space the catalog
 * lacks, it asks plan_of, which parses the metric and codec spellings through metric_of and
 * codec_of. The catalog is shared state that bind_document writes into even when the document
 * later fails.
 */
#include "db/schema_load.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/uuid.h"
#include "db/schema_doc.h"
#include "db/schema_store.h"
#include "db/vector_space_calibration.h"

namespace zorbet::db {

namespace {

// A persisted "now" calibration's rows are not kept, so its space is
// planned like an automatic one.
constexpr uint64_t kNowPlanSample = 50000;

// Exact text match against each metric's document spelling, so a spelling that differs in any
// character gives nullopt and drops the field.
std::optional<Metric> metric_of(const std::string& text) {
  for (const Metric m : {Metric::Cosine, Metric::Dot, Metric::L2}) {
    if (text == metric_doc_name(m)) return m;
  }
  return std::nullopt;
}

std::optional<Codec> codec_of(const CodecDoc& doc) {
  // The bit counts are taken as written here; check_planned_space judges them later in plan_of.
  if (const auto* qam = std::get_if<CodecDoc::Qam>(&doc.choice)) return Codec::qam(qam->amp_bits, qam->phase_bits);
  if (const auto* upq = std::get_if<CodecDoc::Upq>(&doc.choice)) {
    // The design text must equal one of the two design spellings exactly; any other makes the
    // codec unreadable.
    for (const UpqDesignSource d : {UpqDesignSource::Empirical, UpqDesignSource::Rayleigh}) {
      if (upq->design == upq_design_doc_name(d)) return Codec::upq_with(upq->cells, d);
    }
    return std::nullopt;
  }
  // Reached only when the choice is neither Qam nor Upq; std::get throws std::bad_variant_access
  // if it holds any other alternative.
  const auto& prebuilt = std::get<CodecDoc::Prebuilt>(doc.choice);
  std::optional<CodecFamily> family;
  // The loop does not stop early; family stays empty when the name matches neither family's
  // spelling.
  for (const CodecFamily f : {CodecFamily::QamLloydMax, CodecFamily::Upq}) {
    if (prebuilt.params_family == codec_family_doc_name(f)) family = f;
  }
  if (!family) return std::nullopt;
  // Invalid hex gives no codec, and so does a body that does not decode for the chosen family.
  const std::optional<Bytes> body = from_hex(prebuilt.params_hex);
  if (!body) return std::nullopt;
  Result<CodecParams> params = CodecParams::decode(*family, *body);
  if (!params.ok()) return std::nullopt;
  return Codec::prebuilt(std::move(params).value());
}

// The planned space a vector field's spec describes, or none.
std::optional<VectorSpaceEntry> plan_of(const FileEngine& engine, const FieldDoc& field)
    REQUIRES_SHARED(engine.engine_lock) {
  // Options that do not read as a vector spec leave the field unplannable, which makes
  // bind_document drop the whole document.
  const std::optional<VectorSpecDoc> spec = VectorSpecDoc::decode(field);
  if (!spec) return std::nullopt;
  const std::optional<Metric> metric = metric_of(spec->metric);
  if (!metric) return std::nullopt;
  std::optional<Codec> codec = codec_of(spec->codec);
  if (!codec) return std::nullopt;
  // The status's detail is discarded; only whether the checks pass matters here.
  if (!check_planned_space(engine, *codec, spec->dim).ok()) return std::nullopt;
  // Parameters of another dimension could never register for this space.
  if (const Codec::Prebuilt* prebuilt = codec->as_prebuilt(); prebuilt && prebuilt->params.dimension() != spec->dim) {
    return std::nullopt;
  }
  // Any calibration choice other than Auto keeps this default.
  uint64_t sample = kNowPlanSample;
  if (const auto* automatic = std::get_if<CalibrateDoc::Auto>(&spec->calibrate.choice)) {
    // A sample of 0 becomes 1, while 200 stays 200.
    sample = std::max<uint64_t>(automatic->sample, 1);
  }
  return VectorSpaceEntry{VectorSpaceEntry::Planned{std::move(*codec), sample}, spec->dim, *metric};
}

// The document's bindings, or none when a field cannot be bound. Plans made
// for fields before that one stay in the catalog.
std::optional<std::vector<FieldBinding>> bind_document(DbCatalog& catalog, const FileEngine& engine,
                                                       const SchemaDoc& doc) REQUIRES_SHARED(engine.engine_lock) {
  std::vector<FieldBinding> bindings;
  bindings.reserve(doc.fields.size());
  for (const FieldDoc& field : doc.fields) {
    // Kinds are matched as exact text, so "Text" falls to the last branch and rejects the
    // document.
    if (field.kind == "text") {
      // Text spaces are never planned here; a text field's binding carries dimension 0.
      if (!catalog.text_spaces.contains(field.space)) return std::nullopt;
      bindings.push_back(FieldBinding{field.name, FieldKind::Text, field.space, 0});
    } else if (field.kind == "vector") {
      auto it = catalog.vector_spaces.find(field.space);
      if (it == catalog.vector_spaces.end()) {
        std::optional<VectorSpaceEntry> plan = plan_of(engine, field);
        if (!plan) return std::nullopt;
        // The plan is inserted at once, so later fields in this or later documents that name the
        // same space reuse it. It stays even if a later field fails.
        it = catalog.vector_spaces.emplace(field.space, std::move(*plan)).first;
      }
      // The dimension comes from the catalog entry, so when the space already existed the field's
      // own spec is never read or compared.
      bindings.push_back(FieldBinding{field.name, FieldKind::Vector, field.space, it->second.dim});
    } else {
      return std::nullopt;
    }
  }
  return bindings;
}

}  // namespace

Status load_persisted_schemas(DbCatalog& catalog, const FileEngine& engine) {
  for (const EmbeddingSpaceDesc& row : embedding_space_rows(engine)) {
    // Rows of other producers are skipped, so a document can later plan a space of the same name.
    if (row.producer != kDbProducer) continue;
    // insert_or_assign lets a later row of the same name replace an earlier one.
    catalog.vector_spaces.insert_or_assign(row.name,
                                           VectorSpaceEntry{VectorSpaceEntry::Registered{row.id}, row.dim, row.metric});
  }
  for (const TextSpaceDesc& row : text_space_rows(engine)) catalog.text_spaces.insert_or_assign(row.name, row.id);
  for (const CollectionDesc& row : collection_rows(engine)) {
    // Names starting with '~', such as the hidden schema collection, never enter the catalog.
    if (row.name.starts_with('~')) continue;
    catalog.collections.insert_or_assign(row.name, CollectionEntry{row.id, std::nullopt, std::nullopt});
  }
  // A load_all error returns at once, leaving the rows already inserted in the catalog.
  ZORBET_ASSIGN_OR_RETURN(auto docs, SchemaStore::load_all(engine));
  for (auto& [name, doc] : docs) {
    auto entry = catalog.collections.find(name);
    // Documents whose collection has no row are ignored.
    if (entry == catalog.collections.end()) continue;
    std::optional<std::vector<FieldBinding>> bindings = bind_document(catalog, engine, doc);
    // A failed bind leaves whatever fields and doc an earlier document of the same name set.
    if (!bindings) continue;
    entry->second.fields = std::move(*bindings);
    entry->second.doc = std::move(doc);
  }
  return ok_status();
}

}  // namespace zorbet::db
