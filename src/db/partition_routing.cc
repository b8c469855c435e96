// OwnedWriter::put_into: a record of a partitioned collection routed to the
// partition of its period, which its first use in this process declares.
//
// In order:
//   1. t: the record's creation time, else the clock's whole seconds (0
//      before the epoch). A t beyond the frame time limit is refused with
//      put_frame's own message before anything is routed or staged.
//   2. the partition name: base + ":" + the suffix of t (ByDay, ByMonth) or
//      the partitioner's text for the record (Custom).
//   3. under the schema mutex, a name without bound fields in the catalog is
//      a first use: the document built from the base name and the declared
//      schema, check_persisted against the partition's persisted one (its
//      SchemaMismatch returned), bind_collection (collection_declaration.h:
//      the partition another Store of the file made, committed or staged, is
//      bound as a reopen would bind it; else a new one is made, and the
//      document written), then the catalog entry: id, the handle's bindings,
//      the document. A partition loaded at open keeps its own bound fields
//      and is not compared. A failure leaves what was staged staged and the
//      catalog as it was.
//   4. OwnedWriter::put into the partition with the creation time set to t,
//      so the frame carries the time it was routed by even when the clock
//      has moved to the next day meanwhile.
#include <string>

#include "base/clock.h"
#include "db/collection_declaration.h"
#include "db/owned_writer.h"
#include "db/partitioned.h"
#include "db/schema_doc.h"
#include "db/schema_doc_text.h"
#include "format/frame_time.h"

namespace zorbet::db {

Status OwnedWriter::put_into(const Partitioned& partitioned, const Key& key, const Record& record) {
  ZORBET_ASSIGN_OR_RETURN(const bool done, put_into_record(partitioned, key, record, GateWait::Block));
  static_cast<void>(done);
  return ok_status();
}

Result<bool> OwnedWriter::try_put_into(const Partitioned& partitioned, const Key& key, const Record& record) {
  return put_into_record(partitioned, key, record, GateWait::Yield);
}

Result<bool> OwnedWriter::put_into_record(const Partitioned& partitioned, const Key& key, const Record& record,
                                          GateWait wait) {
  const int64_t t = record.created_at ? *record.created_at : clock_secs_or_zero();
  if (!frame_time_within_limit(t)) {
    return Error::format("put_frame: created_at " + std::to_string(t) +
                         " is outside the supported range of -2^60..=2^60 seconds");
  }
  const std::string name = partitioned.partition_for(record, t);
  {
    MutexLock lock(catalog_->mutex);
    DbCatalog& catalog = catalog_->catalog;
    auto found = catalog.collections.find(name);
    if (found == catalog.collections.end() || !found->second.fields) {
      ZORBET_ASSIGN_OR_RETURN(SchemaDoc doc, schema_to_docs(partitioned.base(), partitioned.schema().fields()));
      ZORBET_ASSIGN_OR_RETURN(const std::string text, encode_schema_doc(doc));
      ZORBET_ASSIGN_OR_RETURN(const PersistedCheck checked, check_persisted(*engine_, name, doc.fields));
      ZORBET_ASSIGN_OR_RETURN(const uint32_t id, bind_collection(*engine_, catalog, name, doc.fields, text, checked));
      catalog.collections.insert_or_assign(name, CollectionEntry{id, partitioned.fields(), std::move(doc)});
    }
  }
  Record routed = record;
  routed.created_at = t;
  return put_record(name, key, routed, wait);
}

}  // namespace zorbet::db
