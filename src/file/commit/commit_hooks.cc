/*
 * Keeps a global pointer to the active CommitHooks, empty by default. ScopedCommitHooks swaps
 * hooks in and restores the previous ones on destruction.
 */
#include "file/commit/commit_hooks.h"

namespace zorbet {
namespace {

const CommitHooks kNoHooks{};
const CommitHooks* g_hooks = &kNoHooks;

}  // namespace

const CommitHooks& commit_hooks() { return *g_hooks; }

ScopedCommitHooks::ScopedCommitHooks(const CommitHooks& hooks) : previous_(g_hooks) { g_hooks = &hooks; }

ScopedCommitHooks::~ScopedCommitHooks() { g_hooks = previous_; }

}  // namespace zorbet
