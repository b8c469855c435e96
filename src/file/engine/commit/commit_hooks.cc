/*
 * Holds the process-wide pointer to the commit hooks in force; it starts at the default batch
 * writer, and a scoped guard swaps it in and back.
 */
#include "file/engine/commit/commit_hooks.h"

#include "file/engine/vector_ops.h"

namespace zorbet {
namespace {

const CommitHooks kDefaultHooks{&flush_pending_vector_batches};
const CommitHooks* g_hooks = &kDefaultHooks;

}  // namespace

const CommitHooks& commit_hooks() { return *g_hooks; }

ScopedCommitHooks::ScopedCommitHooks(const CommitHooks& hooks) : previous_(g_hooks) { g_hooks = &hooks; }

// Restores the pointer saved at construction, so nested guards that end in reverse order leave the
// outer hooks in force.
ScopedCommitHooks::~ScopedCommitHooks() { g_hooks = previous_; }

}  // namespace zorbet
