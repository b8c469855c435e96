/*
 * Turns a define_space request into catalog entries and engine registrations. define_space sorts
 * the spec into text or vector and refuses bindings. define_text_space and define_vector_space
 * return early when the catalog already knows the name, then adopt a matching live engine space,
 * and only otherwise register or plan a new one. Engine guards are scoped to one step each: read
 * guards for lookups and checks, a write guard only around registrations, and
 * calibrate_vector_space is handed the SharedEngine rather than a guard. The catalog is written
 * last, so a failing step leaves it untouched.
 */
#include "db/space_definition.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "db/quoted_name.h"
#include "db/vector_space_calibration.h"

namespace zorbet::db {

namespace {

// For name "emb", what "dim", had "128" and got "256" this gives: define_space: 'emb' already
// defined with dim 128 (got 256).
Error already_defined(std::string_view name, const char* what, const std::string& had, const std::string& got) {
  return Error::format("define_space: " + in_quotes(name) + " already defined with " + what + " " + had + " (got " +
                       got + ")");
}

// The four rows of a text space; the id of the text space.
Result<uint32_t> register_text_space_rows(FileEngine& engine, std::string_view name, Lang lang)
    REQUIRES(engine.engine_lock) {
  // Only the analyzer depends on the language: Lang::Raw picks the raw preset, and every other
  // Lang picks the English one.
  ZORBET_ASSIGN_OR_RETURN(
      const uint32_t analyzer,
      register_analyzer(engine, lang == Lang::Raw ? AnalyzerDesc::raw(0) : AnalyzerDesc::english(0)));
  ZORBET_ASSIGN_OR_RETURN(const uint32_t fields, register_field_schema(engine, FieldSchemaDesc::single_body(0)));
  ZORBET_ASSIGN_OR_RETURN(const uint32_t profile,
                          register_retrieval_profile(engine, RetrievalProfileDesc::default_bm25(0)));
  TextSpaceDesc desc;
  desc.name = std::string(name);
  desc.analyzer_id = analyzer;
  desc.field_schema_id = fields;
  desc.default_profile_id = profile;
  // The text space row names the three ids just registered, so it has to be registered after them.
  return register_text_space(engine, std::move(desc));
}

// The handle carries only the name and dimension; the metric stays in the catalog entry.
Space vector_space(std::string_view name, uint32_t dim) { return Space{std::string(name), SpaceKind::vector(dim)}; }

}  // namespace

Error configured_on_binding_error(std::string_view what, std::string_view field, BindingOption option) {
  return Error::format(std::string(what) + ": field " + in_quotes(field) + " binds a shared space \u2014 ." +
                       binding_option_name(option) +
                       "() is configured on the space at define_space, not on the binding");
}

Result<Space> define_text_space(DbCatalog& catalog, SharedEngine& shared, std::string_view name, Lang lang) {
  const Space space{std::string(name), SpaceKind::text()};
  // A known name returns before any engine lock is taken.
  if (catalog.text_spaces.contains(name)) return space;
  // The write lock is taken before the lookup, so that checking for a live row and registering
  // happen under one hold and nothing else can register the name in between.
  ZORBET_ASSIGN_OR_RETURN(EngineWriteGuard guard, shared.write());
  FileEngine& engine = *guard;
  engine.engine_lock.assert_held();
  uint32_t id = 0;
  // A row already in the engine is adopted by its id, and lang is then not used.
  if (const TextSpaceDesc* live = newest_text_space(engine, name)) {
    id = live->id;
  } else {
    ZORBET_ASSIGN_OR_RETURN(id, register_text_space_rows(engine, name, lang));
  }
  // Reached only after success, so a failed registration leaves the catalog without the name.
  catalog.text_spaces.insert_or_assign(std::string(name), id);
  return space;
}

Result<Space> define_vector_space(DbCatalog& catalog, SharedEngine& shared, std::string_view name,
                                  const Vector::Inline& spec) {
  // Dimension is compared before metric, so a spec that is wrong in both reports the dimension.
  if (auto it = catalog.vector_spaces.find(name); it != catalog.vector_spaces.end()) {
    const VectorSpaceEntry& entry = it->second;
    if (entry.dim != spec.dim) {
      return already_defined(name, "dim", std::to_string(entry.dim), std::to_string(spec.dim));
    }
    if (entry.metric != spec.metric) {
      return already_defined(name, "metric", metric_name(entry.metric), metric_name(spec.metric));
    }
    // The catalog's dim equals spec.dim at this point; the spec's codec and calibration are not
    // looked at.
    return vector_space(name, entry.dim);
  }
  // Every successful path below ends in enter, the one place where the catalog gains the name.
  auto enter = [&](VectorSpaceEntry entry) {
    catalog.vector_spaces.insert_or_assign(std::string(name), std::move(entry));
    return vector_space(name, spec.dim);
  };
  // Adopted, prebuilt and Now spaces all become Registered entries keyed by the engine's embedding
  // space id.
  auto registered = [&](uint32_t id) {
    return enter(VectorSpaceEntry{VectorSpaceEntry::Registered{id}, spec.dim, spec.metric});
  };
  {
    // The read guard's scope closes before any write guard or fit, so engine locks are never
    // nested here.
    ZORBET_ASSIGN_OR_RETURN(EngineReadGuard guard, shared.read());
    const FileEngine& engine = *guard;
    engine.engine_lock.assert_held_shared();
    // An empty optional means there is no live space to adopt, and the definition goes on to make
    // a new one.
    ZORBET_ASSIGN_OR_RETURN(const std::optional<uint32_t> live, adoptable_space(engine, name, spec.dim, spec.metric));
    if (live) return registered(*live);
  }
  // This runs after adoption, so a live name is adopted before the check; for example, 96 is
  // refused (96 % 64 = 32) and 128 passes.
  if (spec.dim == 0 || spec.dim % 64 != 0) {
    return Error::unsupported("vector space dimension must be a positive multiple of 64 (got " +
                              std::to_string(spec.dim) + ")");
  }
  // Prebuilt parameters fix the dimension, so a mismatch is refused before any lock is taken.
  if (const Codec::Prebuilt* prebuilt = spec.codec.as_prebuilt()) {
    const uint32_t params_dim = prebuilt->params.dimension();
    if (params_dim != spec.dim) {
      return Error::format("define_space: " + in_quotes(name) + " dim " + std::to_string(spec.dim) +
                           " disagrees with prebuilt params dimension " + std::to_string(params_dim));
    }
    // The write lock is held only for this branch's registration.
    ZORBET_ASSIGN_OR_RETURN(EngineWriteGuard guard, shared.write());
    FileEngine& engine = *guard;
    engine.engine_lock.assert_held();
    ZORBET_ASSIGN_OR_RETURN(const RegisteredSpace space,
                            register_prebuilt_space(engine, name, spec.dim, spec.metric, prebuilt->params));
    return registered(space.embedding_space_id);
  }
  // The fit over now->vectors takes engine access through the SharedEngine itself, with no guard
  // held by this function.
  if (const Calibrate::Now* now = spec.calibrate.as_now()) {
    ZORBET_ASSIGN_OR_RETURN(const RegisteredSpace space,
                            calibrate_vector_space(shared, name, spec.dim, spec.metric, spec.codec, now->vectors));
    return registered(space.embedding_space_id);
  }
  {
    // Auto registers nothing now, but check_planned_space runs under a read lock so that a codec
    // and dimension the fit would refuse fail at definition.
    ZORBET_ASSIGN_OR_RETURN(EngineReadGuard guard, shared.read());
    const FileEngine& engine = *guard;
    engine.engine_lock.assert_held_shared();
    ZORBET_TRY(check_planned_space(engine, spec.codec, spec.dim));
  }
  // A requested sample of 0 is stored as 1.
  const uint64_t sample = std::max<uint64_t>(spec.calibrate.as_auto()->sample, 1);
  return enter(VectorSpaceEntry{VectorSpaceEntry::Planned{spec.codec, sample}, spec.dim, spec.metric});
}

Result<Space> define_space(DbCatalog& catalog, SharedEngine& shared, std::string_view name, const FieldSpec& spec) {
  // Both kinds refuse a bound spec with the same message, naming the bound space.
  auto from_binding = [&](const Space& bound) {
    return Error::format("define_space: " + in_quotes(name) + " cannot be defined from a binding to space " +
                         in_quotes(bound.name));
  };
  if (const Text* text = std::get_if<Text>(&spec)) {
    if (const Text::Bound* bound = text->as_bound()) return from_binding(bound->space);
    return define_text_space(catalog, shared, name, text->as_inline()->lang);
  }
  const Vector& vector = std::get<Vector>(spec);
  // For vectors, the binding-option check runs before the bound check, so a bound spec that
  // carries an option reports the option.
  if (std::optional<BindingOption> option = vector.configured_on_binding()) {
    return configured_on_binding_error("define_space", name, *option);
  }
  if (const Vector::Bound* bound = vector.as_bound()) return from_binding(bound->space);
  return define_vector_space(catalog, shared, name, *vector.as_inline());
}

}  // namespace zorbet::db
