// The stored text of a schema document, and its parser.
//
// Text form, byte for byte: no whitespace; the document object lists
// "zorbet_schema" then "fields"; each field object "name", "kind", "space",
// "spec"; every object inside "spec" lists its keys in ascending byte order
// (a vector spec "calibrate", "codec", "dim", "metric"). Integers in plain
// decimal; an absent spec as null. Strings escape only the quotation mark,
// the reverse solidus and U+0000..U+001F (\b \t \n \f \r where they exist,
// else \u00xx in lowercase); everything else, the slash and non-ASCII
// included, is written as its UTF-8 bytes.
//
// The parser makes two passes over the text. The first (the probe) checks
// that the whole text is one JSON object or array and finds the version:
// the object's "zorbet_schema" (0 when absent; a repeat is refused) or the
// array's only element (0 when empty). A version other than 1 gives no
// document and nothing else of the text is looked at; this version reads
// none but its own. The second pass reads the text as a version 1 document:
// unknown keys are skipped at every level, a known key repeated in the
// document or a field object is refused, a structure may be given as an
// array of its parts in table order, and each field's "spec" is kept as a
// plain JSON value (a repeated key inside it keeps its last value).
#pragma once

#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/result.h"
#include "db/schema_doc.h"

namespace zorbet::db {

// The text form. A string that is not valid UTF-8 would make a document no
// parser reads back (and the store it is kept in no longer opens), so it is
// refused: Format "schema doc encode: {}".
Result<std::string> encode_schema_doc(const SchemaDoc& doc);

// One JSON value in the same text form (object keys in ascending byte
// order); the same Format refusals.
Result<std::string> encode_json_value(const nlohmann::json& value);

// A version 1 document, nothing for a well-formed text of another version,
// or Format "schema doc: invalid JSON: {}" (the probe failed) or "schema
// doc: malformed v1 doc: {}" (the second pass failed); {} names the problem
// and the structure or key at fault and ends with its line and column.
Result<std::optional<SchemaDoc>> parse_schema_doc(ByteSpan text);

}  // namespace zorbet::db
