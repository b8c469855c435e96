// Seams for subsystems this version does not have yet. The codecs and their
// cache live in codec_cache.h, included here for the engine's state.
//
// Text. The analyzer cache has its own file (analyzer_cache.h); the staged
// texts, the text index of a space and its load at open live in file/text/.
//
// Every refusal of a missing subsystem is Unsupported (never Format): the
// open treats it as fatal instead of falling back to an older footer, which
// would silently hide newer data.
//
// When a subsystem arrives it replaces its placeholder type and the body of
// its hook; the map types and the hook signatures stay.
//
// The vector search state lives in a slot of the engine with a lock of its
// own (vector_search_slot.h, file/vector/vector_search_state.h).
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "file/store/toc_footer.h"
#include "file/text/pending_text.h"
#include "file/text/text_state_load.h"
#include "file/vector/codec_cache.h"
#include "format/catalog_records.h"
#include "format/vector_records.h"
