/*
 * Tests get_record, get_records and committed_keys against a fixture store that has one text
 * space, two vector spaces fitted on the same sample, one planned space and three collections. The
 * tests check how a record reads back, how a batch answers each key, what reads and listings show
 * of a key in each write state before and after a commit, and the refusals for unknown
 * collections, collections without a schema and payloads that are not UTF-8. The fixture's put
 * decides which vectors and which text index each record gets, and keys sorts listings so they can
 * be compared.
 */
#include "db/store_reads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/db_search_store.h"
#include "support/seeded_vectors.h"

namespace zorbet::db {
namespace {

using test::DbSearchStore;
using test::text_field;
using test::vector_field;

class Reads : public ::testing::Test {
 protected:
  void SetUp() override {
    words_ = store_.text_space("words");
    sample_ = test::seeded_vectors(3, 128, store_.dim());
    v1_ = store_.vector_space("v1", sample_);
    v2_ = store_.vector_space("v2", sample_);
    // "planned" is inserted straight into the catalog as a Planned entry, so the field "later"
    // binds a space that has no registration in the file.
    store_.catalog().vector_spaces.insert_or_assign(
        "planned", VectorSpaceEntry{VectorSpaceEntry::Planned{}, store_.dim(), Metric::Cosine});
    // Fields in another order than the vectors are put.
    docs_ = store_.collection(
        "docs", std::vector<FieldBinding>{vector_field("second", "v2", store_.dim()), text_field("body", "words"),
                                          vector_field("first", "v1", store_.dim()),
                                          vector_field("later", "planned", store_.dim())});
    plain_ = store_.collection("plain", std::vector<FieldBinding>{vector_field("first", "v1", store_.dim())});
    store_.collection("bare", std::nullopt);
  }

  // Each record with vectors gets v1 ← sample_[0] and v2 ← sample_[1]. Text is indexed under
  // "words" only for docs; other collections are put with no index.
  uint64_t put(uint32_t collection, const Key& key, const std::string& text, bool vectors = true,
               int64_t created = 1'650'000'000) {
    DbSearchStore::Put p;
    p.text = text;
    p.created_at = created;
    if (vectors) {
      p.vectors.emplace_back(v1_, sample_[0]);
      p.vectors.emplace_back(v2_, sample_[1]);
    }
    return store_.put(collection, key, p, collection == docs_ ? std::optional<uint32_t>(words_) : std::nullopt);
  }

  Result<std::optional<Stored>> get(const std::string& collection, const Key& key) {
    return get_record(store_.state(), collection, key);
  }

  // Listings are sorted by their encoded bytes, so comparisons do not depend on listing order. A
  // failed listing fails the test and yields an empty list.
  std::vector<Key> keys(const std::string& collection) {
    auto listed = committed_keys(store_.state(), collection);
    EXPECT_TRUE(listed.ok());
    std::vector<Key> out = listed.ok() ? *listed : std::vector<Key>{};
    std::sort(out.begin(), out.end(), [](const Key& a, const Key& b) { return a.encode() < b.encode(); });
    return out;
  }

  DbSearchStore store_;
  std::vector<std::vector<float>> sample_;
  uint32_t words_ = 0, v1_ = 0, v2_ = 0, docs_ = 0, plain_ = 0;
};

TEST_F(Reads, RefusesUnknownCollectionsAndOnesWithoutASchemaWithoutAPrefix) {
  struct Case {
    std::string collection;
    std::string message;
  };
  const Case cases[] = {
      {"nope", "unknown collection 'nope'"},
      {"bare", "collection 'bare' has no schema in this process; call collection(name, schema)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.collection);
    const Key key = Key::str("k");
    // The refusal is the same Format error from a one-key get, a one-key batch, an empty batch and
    // a listing, so an empty batch is checked too.
    for (const Error& e : {get(c.collection, key).error(),
                           get_records(store_.state(), c.collection, std::span<const Key>(&key, 1)).error(),
                           get_records(store_.state(), c.collection, {}).error(),
                           committed_keys(store_.state(), c.collection).error()}) {
      EXPECT_EQ(e.kind(), ErrorKind::Format);
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST_F(Reads, ARecordReadsBackWithItsTextTimeAndFieldNamedVectors) {
  put(docs_, Key::str("a"), "river stone", true, 1'234'567);
  // "empty" has empty text and no vectors.
  put(docs_, Key::str("empty"), "", false);
  put(plain_, Key::u64(7), "not read: no text field", true);
  store_.commit();

  auto a = get("docs", Key::str("a"));
  ASSERT_TRUE(a.ok()) << a.error().to_string();
  ASSERT_TRUE(a->has_value());
  EXPECT_EQ((*a)->key, Key::str("a"));
  EXPECT_EQ((*a)->collection, "docs");
  EXPECT_EQ((*a)->text, std::optional<std::string>("river stone"));
  EXPECT_EQ((*a)->created_at, 1'234'567);
  // The entry's order (v1 then v2), each named by its field; the codec's
  // reconstruction, close to what was written.
  ASSERT_EQ((*a)->vectors.size(), 2u);
  EXPECT_EQ((*a)->vectors[0].first, "first");
  EXPECT_EQ((*a)->vectors[1].first, "second");
  for (size_t i = 0; i < 2; ++i) {
    const std::vector<float>& got = (*a)->vectors[i].second;
    ASSERT_EQ(got.size(), store_.dim());
    // The cosine similarity between the decoded and the written vector must exceed 0.9. Vector i
    // is compared with sample_[i] because "first" binds v1, which holds sample_[0].
    double dot = 0, n1 = 0, n2 = 0;
    for (size_t d = 0; d < got.size(); ++d) {
      dot += got[d] * sample_[i][d];
      n1 += got[d] * got[d];
      n2 += sample_[i][d] * sample_[i][d];
    }
    EXPECT_GT(dot / std::sqrt(n1 * n2), 0.9);
  }

  auto empty = get("docs", Key::str("empty"));
  ASSERT_TRUE(empty.ok());
  // Empty text reads back as no text at all, not as an empty string.
  EXPECT_FALSE((*empty)->text.has_value());
  EXPECT_TRUE((*empty)->vectors.empty());

  // No text field: no payload read, no text; a vector of a space no field
  // binds is left out.
  auto plain = get("plain", Key::u64(7));
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE((*plain)->text.has_value());
  ASSERT_EQ((*plain)->vectors.size(), 1u);
  EXPECT_EQ((*plain)->vectors[0].first, "first");

  auto missing = get("docs", Key::str("never"));
  ASSERT_TRUE(missing.ok());
  // A key that was never put is a successful read with no record.
  EXPECT_FALSE(missing->has_value());
}

TEST_F(Reads, GetManyAnswersEachKeyInOrderAllOrNothing) {
  put(docs_, Key::str("a"), "one");
  put(docs_, Key::str("b"), "two");
  store_.commit();
  // The batch may contain missing keys and repeats. Answers come back one per asked key, in the
  // asked order, and a repeated key gets an equal answer.
  const std::vector<Key> asked = {Key::str("a"), Key::str("missing"), Key::str("b"), Key::str("a")};
  auto many = get_records(store_.state(), "docs", asked);
  ASSERT_TRUE(many.ok()) << many.error().to_string();
  ASSERT_EQ(many->size(), 4u);
  EXPECT_EQ((*many)[0]->text, std::optional<std::string>("one"));
  EXPECT_FALSE((*many)[1].has_value());
  EXPECT_EQ((*many)[2]->text, std::optional<std::string>("two"));
  EXPECT_EQ((*many)[3], (*many)[0]);
  auto none = get_records(store_.state(), "docs", {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  // A record whose vector is staged fails the whole batch.
  put(docs_, Key::str("c"), "three");
  const std::vector<Key> with_staged = {Key::str("a"), Key::str("c")};
  auto failed = get_records(store_.state(), "docs", with_staged);
  ASSERT_FALSE(failed.ok());
  // The error is the vector reader's own message, starting with "read_vector: vector ", and it
  // ends the whole batch.
  EXPECT_EQ(failed.error().message().rfind("read_vector: vector ", 0), 0u) << failed.error().message();
  EXPECT_NE(failed.error().message().find("not yet committed"), std::string::npos);
}

TEST_F(Reads, WhatReadsSeeOfEachStateOfAKey) {
  // put and committed: read and listed.
  put(docs_, Key::str("still"), "still");
  put(docs_, Key::str("kept"), "kept");
  put(docs_, Key::str("dropped"), "dropped");
  store_.commit();
  // put and not committed: read (its vectors staged fail the read), not
  // listed; without vectors it reads back whole.
  put(docs_, Key::str("new"), "new", false);
  put(docs_, Key::str("staged"), "staged", true);
  // replaced and not committed: the new frame, not listed.
  put(docs_, Key::str("kept"), "replaced", false);
  // deleted, not committed yet: gone at once.
  store_.remove(docs_, Key::str("dropped"));

  EXPECT_EQ((*get("docs", Key::str("new")))->text, std::optional<std::string>("new"));
  auto staged = get("docs", Key::str("staged"));
  ASSERT_FALSE(staged.ok());
  EXPECT_NE(staged.error().message().find("not yet committed"), std::string::npos);
  EXPECT_EQ((*get("docs", Key::str("kept")))->text, std::optional<std::string>("replaced"));
  EXPECT_FALSE(get("docs", Key::str("dropped"))->has_value());
  EXPECT_EQ((*get("docs", Key::str("still")))->text, std::optional<std::string>("still"));
  EXPECT_EQ(keys("docs"), std::vector<Key>{Key::str("still")});

  store_.commit();
  EXPECT_EQ(keys("docs"), (std::vector<Key>{Key::str("kept"), Key::str("new"), Key::str("staged"), Key::str("still")}));
  // After the commit, the record whose vectors were staged reads back.
  EXPECT_TRUE(get("docs", Key::str("staged"))->has_value());
  // "plain" had no puts in this test, so its listing is empty.
  EXPECT_TRUE(keys("plain").empty());
}

TEST_F(Reads, APayloadThatIsNotUtf8FailsTheReadNamingTheFault) {
  // Put without indexing: the indexer refuses such a text.
  DbSearchStore::Put bad_text{std::string("ok \xC3\x28", 5), {}, std::nullopt, std::nullopt};
  DbSearchStore::Put cut_text{std::string("ok \xE2\x82", 5), {}, std::nullopt, std::nullopt};
  store_.put(docs_, Key::str("bad"), bad_text, std::nullopt);
  store_.put(docs_, Key::str("cut"), cut_text, std::nullopt);
  auto bad = get("docs", Key::str("bad"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::Format);
  // The error names the frame that the key index maps "bad" to.
  const uint64_t bad_frame = store_.keys().lookup(docs_, Key::str("bad").encode())->frame;
  EXPECT_EQ(bad.error().message(), "get: frame " + std::to_string(bad_frame) +
                                       " payload is not UTF-8 (invalid utf-8 sequence of 1 bytes from index 3)");
  auto cut = get("docs", Key::str("cut"));
  ASSERT_FALSE(cut.ok());
  EXPECT_NE(cut.error().message().find("(incomplete utf-8 byte sequence from index 3)"), std::string::npos);
  // The same payload reads in a collection without a text field.
  store_.put(plain_, Key::str("bad"), bad_text, std::nullopt);
  // A collection without a text field does not decode the payload, so the same bytes read without
  // error.
  EXPECT_TRUE(get("plain", Key::str("bad")).ok());
}

}  // namespace
}  // namespace zorbet::db
