// How a collection's re-declaration is compared with the schema it already
// has (persisted in the file, or declared earlier in this process).
//
// The persisted fields must be a prefix of the declared ones: appending
// fields is accepted, and removing, reordering, renaming, re-kinding,
// re-binding or changing the options of one is refused. Fields are compared in
// order by name, kind, space (each as exact text) and options; only the first
// field that differs is reported, and of it only the first member.
//
// Two option sets are equal when both are null; when both read as the options
// of their kind (VectorSpecDoc or TextSpecDoc) and the parts read are equal, so
// that member order, spacing and members the reader does not know do not
// matter; otherwise as JSON values, where numbers are equal only when of the
// same kind (unsigned, negative, floating-point) and value, so 1 and 1.0
// differ, and objects are equal whatever their member order.
//
// Pure functions of their arguments.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "db/partition_period.h"
#include "db/schema_doc.h"

namespace zorbet::db {

// True when the two lists have the same length; false when `declared`
// appends fields to `persisted`. Otherwise SchemaMismatch for `collection`
// with one of these details (i the field's index from 0):
//   "re-declared with {d} field(s), but {p} are persisted"
//   "field {i} was declared as '{name}', re-declared as '{name}'"
//   "field {i} ('{name}') was declared {kind}, re-declared as {kind}"
//   "field {i} ('{name}') was bound to space '{space}', re-declared on '{space}'"
//   "field {i} ('{name}') changed its {kind} options: {options} → {options}"
// the persisted side first, options as render_field_options shows them.
Result<bool> check_redeclaration(std::string_view collection, std::span<const FieldDoc> persisted,
                                 std::span<const FieldDoc> declared);

// A partition the store holds under a partitioned collection's base name:
// its full name (base + ":" + suffix) and its schema's fields, null when it
// has no schema document.
struct HeldPartition {
  std::string_view name;
  const std::vector<FieldDoc>* fields = nullptr;
};

// A partitioned collection declared again, checked against the partitions
// the store already holds under `base`, in name order, so that records never
// go into partitions of two periods or two schemas:
//   - the period: a partition whose suffix reads as the other time period
//     and not as the declared one is SchemaMismatch for `base` with
//     "its partition '{name}' is by {day|month}, re-declared by {month|day}";
//   - the schema of each time partition (a suffix that reads as a day or a
//     month; with a Custom period, every partition), by
//     check_redeclaration with the partition's name, so appending fields is
//     accepted as for a collection and the partitions held keep theirs.
// Collections under the base whose suffix is no period (such as "ev:notes"
// declared as a collection) take no part with a time period.
Status check_partitioned_redeclaration(std::string_view base, PartitionPeriod period,
                                       std::span<const HeldPartition> held, std::span<const FieldDoc> declared);

// Whether two fields of the same kind have equal options (the rule above).
bool field_options_equal(const FieldDoc& a, const FieldDoc& b);

// Whether two JSON values are equal by type and value (the rule above).
bool json_values_equal(const nlohmann::json& a, const nlohmann::json& b);

// "null" for absent options, else their compact JSON text.
std::string render_field_options(const nlohmann::json& options);

}  // namespace zorbet::db
