/*
 * Names the tokenizer variants for messages and builds the catalog rows the system defines itself:
 * an English analyzer, a raw analyzer and a one-field body schema. Each builder takes its id from
 * the caller.
 */
#include "format/catalog_records.h"

namespace zorbet {

const char* tokenizer_name(Tokenizer t) {
  switch (t) {
    case Tokenizer::UnicodeWords: return "UnicodeWords";
    case Tokenizer::Whitespace: return "Whitespace";
    case Tokenizer::CharNgram: return "CharNgram";
    case Tokenizer::TokenShingle: return "TokenShingle";
  }
  // Reached only by a value outside the four enumerators, such as a byte cast straight into the
  // enum.
  return "Unknown";
}

AnalyzerDesc AnalyzerDesc::english(uint32_t id) {
  AnalyzerDesc a;
  a.id = id;
  // NFKC normalization, lower-casing and English stemming, stop words and possessive stripping
  // make up the English text pipeline.
  a.normalization = NormalizationMode::Nfkc;
  a.lowercase = true;
  a.nfc_per_token = false;
  a.tokenizer = Tokenizer::UnicodeWords;
  a.stemmer = StemmerLanguage::English;
  a.raw_mode = false;
  a.stop_words = StopWordList::English;
  a.strip_possessive = true;
  a.min_token_len = 1;
  // Tokens run from 1 to 64 code points.
  a.max_token_len = 64;
  a.language = AnalyzerLanguage::English;
  return a;
}

AnalyzerDesc AnalyzerDesc::raw(uint32_t id) {
  AnalyzerDesc a;
  a.id = id;
  a.normalization = NormalizationMode::None;
  a.lowercase = false;
  a.nfc_per_token = false;
  a.tokenizer = Tokenizer::Whitespace;
  a.stemmer = StemmerLanguage::None;
  // Nothing is normalized, lower-cased, stemmed or dropped as a stop word, and tokens split on
  // whitespace only.
  a.raw_mode = true;
  a.stop_words = StopWordList::None;
  a.strip_possessive = false;
  // Zero for both bounds keeps every token length with no upper limit.
  a.min_token_len = 0;
  a.max_token_len = 0;
  a.language = AnalyzerLanguage::Raw;
  return a;
}

FieldSchemaDesc FieldSchemaDesc::single_body(uint32_t id) {
  FieldDesc body;
  body.field_id = 1;
  body.name = "body";
  // Kind code 0, which carries no payload.
  body.kind = FieldKindCode<0>{};
  body.flag_1 = true;
  body.flag_2 = true;
  body.flag_3 = true;
  body.weight = 1.0f;
  return FieldSchemaDesc{id, {body}};
}

}  // namespace zorbet
