// Defining the spaces of a Store: shared spaces by name (define_space) and
// the automatic space of every inline field of a declared collection.
//
// A text space is four engine registrations, in order: the analyzer of its
// language's preset, the one-field "body" field schema, the BM25 profile
// (k1 1.2, b 0.75) and the text space naming the three. A vector space is
// registered at once for prebuilt parameters and for a Now calibration (its
// codec fitted from the rows given, vector_space_calibration.h), and is only
// planned in the catalog for an Auto calibration: the first commit that
// stages vectors for it fits and registers it.
//
// A name the catalog knows returns its space (a vector space must agree in
// dimension and metric; codec, calibration and a text space's language are
// not compared). A name the catalog does not know but the engine does,
// registered by another Store of the file since this one opened, is
// adopted: the newest text space row of the name, or the newest "zorbet-db"
// embedding space once its dimension and metric agree. Nothing is ever
// registered twice under one name by the layer.
//
// Nothing is rolled back: registrations made before a failing step stay
// staged, and the catalog gains an entry only when the definition succeeds.
//
// Locking: the caller holds the catalog's schema mutex and no engine lock;
// each step takes the engine lock it needs and lets it go, so that a fit
// never holds it.
#pragma once

#include <string_view>

#include "base/result.h"
#include "db/db_catalog.h"
#include "db/schema.h"
#include "db/space.h"
#include "file/engine/api.h"

namespace zorbet::db {

// A text space of `lang`. Errors of the four registrations unchanged (a file
// created without text refuses the first).
Result<Space> define_text_space(DbCatalog& catalog, SharedEngine& shared, std::string_view name, Lang lang)
    EXCLUDES(shared.engine().engine_lock);

// A vector space from an inline spec. Refusals in order:
//   Format "define_space: '{}' already defined with dim {} (got {})" and
//     "... with metric {} (got {})" (Cosine, Dot, L2) against the catalog's
//     entry, then against a live space of the name;
//   Unsupported "vector space dimension must be a positive multiple of 64
//     (got {})";
//   prebuilt: Format "define_space: '{}' dim {} disagrees with prebuilt params
//     dimension {}", then register_codec's and register_embedding_space's;
//   Now: the calibration step's;
//   Auto: the fit's checks of the request and the contract's dimension limit
//     (a space that could never calibrate is refused now, not at every
//     commit of its writer).
Result<Space> define_vector_space(DbCatalog& catalog, SharedEngine& shared, std::string_view name,
                                  const Vector::Inline& spec) EXCLUDES(shared.engine().engine_lock);

// A shared space from a text or vector spec. Refusals before the above:
//   Format "define_space: '{}' cannot be defined from a binding to space '{}'"
//   Format "define_space: field '{}' binds a shared space — .{}() is
//     configured on the space at define_space, not on the binding" (a vector
//     spec carrying the option applied to a binding).
Result<Space> define_space(DbCatalog& catalog, SharedEngine& shared, std::string_view name, const FieldSpec& spec)
    EXCLUDES(shared.engine().engine_lock);

// "{what}: field '{field}' binds a shared space — .{option}() is configured
// on the space at define_space, not on the binding".
Error configured_on_binding_error(std::string_view what, std::string_view field, BindingOption option);

}  // namespace zorbet::db
