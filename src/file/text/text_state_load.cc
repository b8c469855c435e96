#include "file/text/text_state_load.h"

#include <string>
#include <utility>

namespace zorbet {

Result<TextSpaceState> load_text_space_state(int /*fd*/, const TextIndexRoot& root) {
  return Error::unsupported("load_text_space_state: text space " + std::to_string(root.text_space_id) +
                            ": text indexing is not built in this version");
}

Result<TextSpaceStates> build_text_space_states(int fd, const std::vector<TextSpaceDesc>& text_spaces,
                                                const std::vector<TextIndexRoot>& roots) {
  TextSpaceStates states;
  for (const TextSpaceDesc& space : text_spaces) {
    const TextIndexRoot* found = nullptr;
    for (const TextIndexRoot& r : roots) {
      if (r.text_space_id == space.id) {
        found = &r;
        break;
      }
    }
    if (found == nullptr) {
      states.try_emplace(space.id);
      continue;
    }
    ZORBET_ASSIGN_OR_RETURN(TextSpaceState state, load_text_space_state(fd, *found));
    states.insert_or_assign(space.id, std::move(state));
  }
  return states;
}

}  // namespace zorbet
