#pragma once
// The copy that scaling and hinted transposes of the copying classes are made over.
#include <memory>
#include <string>

#include "quorvane/core/memory_mapper.hpp"
#include "quorvane/core/persistent_object.hpp"

namespace quorvane::detail {

// A mapper over a fresh copy of the whole storage of `source`, placed by `hint`.
inline std::shared_ptr<MemoryMapper> copied_storage(const PersistentObject& source, const std::string& hint) {
    return std::make_shared<MemoryMapper>(source.copy_storage(hint), 0, 0, false);
}

}  // namespace quorvane::detail
