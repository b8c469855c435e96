// Schema document parsing on arbitrary text. The parser must never crash,
// and fail only with its two Format errors. A document it reads must have
// specs that decode or not without harm, each decoded spec must survive its
// own conversion back to JSON, and the document must write out and parse
// back equal, writing the very same text a second time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "db/schema_doc.h"
#include "db/schema_doc_text.h"

using namespace zorbet;
using namespace zorbet::db;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = parse_schema_doc(ByteSpan(data, size));
  if (!parsed.ok()) {
    const Error& e = parsed.error();
    const std::string& m = e.message();
    if (e.is_bug() || e.kind() != ErrorKind::Format) std::abort();
    if (m.rfind("schema doc: invalid JSON: ", 0) != 0 && m.rfind("schema doc: malformed v1 doc: ", 0) != 0) {
      std::abort();
    }
    return 0;
  }
  if (!parsed->has_value()) return 0;
  const SchemaDoc& doc = **parsed;
  for (const FieldDoc& field : doc.fields) {
    if (auto text = TextSpecDoc::decode(field)) {
      FieldDoc again = field;
      again.options = text->to_json();
      if (TextSpecDoc::decode(again) != text) std::abort();
    }
    if (auto vector = VectorSpecDoc::decode(field)) {
      FieldDoc again = field;
      again.options = vector->to_json();
      if (VectorSpecDoc::decode(again) != vector) std::abort();
    }
  }
  auto text = encode_schema_doc(doc);
  if (!text.ok()) std::abort();
  auto back = parse_schema_doc(as_bytes(*text));
  if (!back.ok() || !back->has_value() || !(**back == doc)) std::abort();
  auto text_again = encode_schema_doc(**back);
  if (!text_again.ok() || *text_again != *text) std::abort();
  return 0;
}
