/*
 * Decides whether a collection declared again agrees with the schema it already has.
 * check_redeclaration compares persisted fields with declared ones index by index and stops at the
 * first difference. Options are compared through field_options_equal, which tries the typed
 * readers first and falls back to json_values_equal. That comparison is structural and keeps
 * unsigned, negative and floating numbers apart. render_field_options turns options into text only
 * for mismatch messages. check_partitioned_redeclaration orders the held partitions by name,
 * checks each time partition's period against the declared one, and only then runs
 * check_redeclaration on each compared partition that has a schema.
 */
#include "db/schema_redeclaration.h"

#include <algorithm>
#include <string>
#include <vector>

#include "db/partition_calendar.h"
#include "db/quoted_name.h"
#include "db/schema_doc_text.h"

namespace zorbet::db {

namespace {

using Json = nlohmann::json;

// A number's kind. The reader keeps every non-negative integer unsigned; a
// value made in code may hold one signed.
enum class NumberKind { Unsigned, Negative, Float };

// Floats are tested first. An integer stored signed is classed by its sign, so a signed 5 built in
// code counts as Unsigned like a 5 read from text.
NumberKind number_kind(const Json& v) {
  if (v.is_number_float()) return NumberKind::Float;
  if (v.is_number_unsigned()) return NumberKind::Unsigned;
  return v.get<Json::number_integer_t>() < 0 ? NumberKind::Negative : NumberKind::Unsigned;
}

}  // namespace

bool json_values_equal(const Json& a, const Json& b) {
  // Numbers are settled before the type check. Signed 3 and unsigned 3 are both Unsigned and
  // compare equal as uint64_t, while 1 and 1.0 differ in kind and give false.
  if (a.is_number() && b.is_number()) {
    const NumberKind kind = number_kind(a);
    if (kind != number_kind(b)) return false;
    switch (kind) {
      case NumberKind::Float: return a.get<double>() == b.get<double>();
      case NumberKind::Unsigned: return a.get<uint64_t>() == b.get<uint64_t>();
      case NumberKind::Negative: return a.get<int64_t>() == b.get<int64_t>();
    }
  }
  // Every number case returned above, so this only separates non-numbers, such as a string and an
  // array.
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    // Arrays compare element by element in order.
    for (size_t i = 0; i < a.size(); ++i) {
      if (!json_values_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    // With equal sizes, and every key of a found in b with an equal value, the key sets match
    // whatever their order.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !json_values_equal(it.value(), *other)) return false;
    }
    return true;
  }
  // Strings, booleans and null: nlohmann compares them by type and value.
  return a == b;
}

bool field_options_equal(const FieldDoc& a, const FieldDoc& b) {
  // Null on one side only gives unequal; null on both gives equal.
  if (a.options.is_null() || b.options.is_null()) return a.options.is_null() && b.options.is_null();
  // The kind is taken from a alone; check_redeclaration has already required both kinds to be
  // equal.
  if (a.kind == "vector") {
    auto va = VectorSpecDoc::decode(a);
    auto vb = VectorSpecDoc::decode(b);
    // If either side fails to decode, the raw JSON comparison below decides.
    if (va && vb) return *va == *vb;
  } else if (a.kind == "text") {
    auto ta = TextSpecDoc::decode(a);
    auto tb = TextSpecDoc::decode(b);
    if (ta && tb) return *ta == *tb;
  }
  return json_values_equal(a.options, b.options);
}

std::string render_field_options(const Json& options) {
  if (options.is_null()) return "null";
  Result<std::string> text = encode_json_value(options);
  if (text.ok()) return std::move(text).value();
  // Declared options the text form cannot hold (bytes that are not UTF-8):
  // shown with those bytes replaced, since only a message needs it.
  return options.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<bool> check_redeclaration(std::string_view collection, std::span<const FieldDoc> persisted,
                                 std::span<const FieldDoc> declared) {
  // p is the persisted field count and d the declared field count.
  const size_t p = persisted.size();
  const size_t d = declared.size();
  auto mismatch = [&](std::string detail) {
    return Error::schema_mismatch(std::string(collection), std::move(detail));
  };
  // Example: 2 declared fields against 3 persisted gives "re-declared with 2 field(s), but 3 are
  // persisted".
  if (d < p) {
    return mismatch("re-declared with " + std::to_string(d) + " field(s), but " + std::to_string(p) + " are persisted");
  }
  // Only the first p declared fields are checked; appended ones are accepted unread.
  for (size_t i = 0; i < p; ++i) {
    const FieldDoc& was = persisted[i];
    const FieldDoc& now = declared[i];
    const std::string field = "field " + std::to_string(i);
    // The name is checked first, so a field that is both renamed and re-kinded reports only the
    // rename.
    if (was.name != now.name) {
      return mismatch(field + " was declared as " + in_quotes(was.name) + ", re-declared as " + in_quotes(now.name));
    }
    const std::string named = field + " (" + in_quotes(was.name) + ")";
    if (was.kind != now.kind) return mismatch(named + " was declared " + was.kind + ", re-declared as " + now.kind);
    if (was.space != now.space) {
      return mismatch(named + " was bound to space " + in_quotes(was.space) + ", re-declared on " +
                      in_quotes(now.space));
    }
    if (!field_options_equal(was, now)) {
      return mismatch(named + " changed its " + was.kind + " options: " + render_field_options(was.options) +
                      " \u2192 " + render_field_options(now.options));
    }
  }
  // Every persisted field matched, so equal counts mean unchanged and more declared fields mean
  // appended.
  return d == p;
}

Status check_partitioned_redeclaration(std::string_view base, PartitionPeriod period,
                                       std::span<const HeldPartition> held, std::span<const FieldDoc> declared) {
  // Pointers are sorted rather than copies, and the order is lexicographic by full name, so the
  // first mismatch reported is the lowest-named partition.
  std::vector<const HeldPartition*> sorted;
  sorted.reserve(held.size());
  for (const HeldPartition& partition : held) sorted.push_back(&partition);
  std::sort(sorted.begin(), sorted.end(),
            [](const HeldPartition* a, const HeldPartition* b) { return a->name < b->name; });

  auto period_word = [](PartitionPeriod p) { return p == PartitionPeriod::ByDay ? "day" : "month"; };
  std::vector<const HeldPartition*> compared;
  for (const HeldPartition* partition : sorted) {
    if (period == PartitionPeriod::Custom) {
      compared.push_back(partition);
      continue;
    }
    const bool by_day = partition_period_bounds(PartitionPeriod::ByDay, base, partition->name).has_value();
    const bool by_month = partition_period_bounds(PartitionPeriod::ByMonth, base, partition->name).has_value();
    // A suffix that reads as neither a day nor a month, such as "ev:notes", is left out of both
    // checks.
    if (!by_day && !by_month) continue;
    // A name that reads as both periods fits either declared period.
    const bool fits = period == PartitionPeriod::ByDay ? by_day : by_month;
    if (!fits) {
      // The held period is reported as day whenever the name reads as a day.
      const PartitionPeriod held_period = by_day ? PartitionPeriod::ByDay : PartitionPeriod::ByMonth;
      return Error::schema_mismatch(std::string(base), "its partition " + in_quotes(partition->name) + " is by " +
                                                           period_word(held_period) + ", re-declared by " +
                                                           period_word(period));
    }
    compared.push_back(partition);
  }
  // The period check finishes over all partitions before any schema is compared, so a period
  // mismatch wins over a schema mismatch on a lower name.
  for (const HeldPartition* partition : compared) {
    if (partition->fields == nullptr) continue;
    // The error names the partition; whether fields were appended is discarded.
    ZORBET_TRY(check_redeclaration(partition->name, *partition->fields, declared));
  }
  return ok_status();
}

}  // namespace zorbet::db
