// Resources: typed browser objects with a reference count, named by ids that are never reused.
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "platform/browser/browser_internal.h"

namespace hotword {
namespace browser {
namespace internal {
namespace {

// The table shares ownership of the object with whoever looked it up, while refs counts the
// references held through the id. An object can therefore outlive its entry.
struct Entry {
  std::shared_ptr<Resource> resource;
  int64_t refs = 1;
};

std::map<PP_Resource, Entry>& Table() {
  static auto* table = new std::map<PP_Resource, Entry>();
  return *table;
}
// Starting at 1 keeps 0 free to mean no resource, as TrackCreate returns on failure.
PP_Resource g_next_id = 1;  // never reset: ids stay unique across restarts

}  // namespace

// The caller owns the first reference. The id is written into the object before the entry exists,
// so nobody can find a resource that does not know its id.
PP_Resource ResourceAdd(std::shared_ptr<Resource> resource) {
  std::lock_guard<std::recursive_mutex> lock(StateMutex());
  const PP_Resource id = g_next_id++;
  resource->id_ = id;
  Table().emplace(id, Entry{std::move(resource), 1});
  return id;
}

// A wrong type gives null just like an unknown id. The returned pointer keeps the object alive
// even if its entry is removed meanwhile.
std::shared_ptr<Resource> ResourceFind(PP_Resource id, ResourceType type) {
  std::lock_guard<std::recursive_mutex> lock(StateMutex());
  auto it = Table().find(id);
  if (it == Table().end() || it->second.resource->type() != type) return nullptr;
  return it->second.resource;
}

bool ResourceExists(PP_Resource id) {
  std::lock_guard<std::recursive_mutex> lock(StateMutex());
  return Table().count(id) != 0;
}

bool ResourceAddRef(PP_Resource id) {
  std::lock_guard<std::recursive_mutex> lock(StateMutex());
  auto it = Table().find(id);
  if (it == Table().end()) {
    CountBadRelease();
    return false;
  }
  ++it->second.refs;
  return true;
}

void ResourceRelease(PP_Resource id) {
  std::shared_ptr<Resource> dead;
  {
    std::lock_guard<std::recursive_mutex> lock(StateMutex());
    auto it = Table().find(id);
    if (it == Table().end()) {
      CountBadRelease();
      return;
    }
    // A lent audio buffer's own reference belongs to the lending; it goes back by recycling.
    if (it->second.refs == 1 && it->second.resource->type() == ResourceType::kAudioBuffer) {
      CountBadRelease();
      return;
    }
    // With refs at 2, one release leaves 1 and returns here; the next one takes the entry out.
    if (--it->second.refs > 0) return;
    dead = std::move(it->second.resource);
    Table().erase(it);
  }
  // Runs after the lock is given up, because a track joins its reader thread here and must not
  // hold the table while it waits.
  dead->OnLastRelease();
}

// Drops the entry whatever its count is and does not call OnLastRelease. The object is destroyed
// after the lock is released, unless someone still shares it.
void ResourceRemove(PP_Resource id) {
  std::shared_ptr<Resource> dead;
  {
    std::lock_guard<std::recursive_mutex> lock(StateMutex());
    auto it = Table().find(id);
    if (it == Table().end()) return;
    dead = std::move(it->second.resource);
    Table().erase(it);
  }
}

// The result shares ownership, so callers can walk it without the lock while entries come and go.
std::vector<std::shared_ptr<Resource>> ResourcesOfType(ResourceType type) {
  std::lock_guard<std::recursive_mutex> lock(StateMutex());
  std::vector<std::shared_ptr<Resource>> found;
  for (const auto& entry : Table()) {
    if (entry.second.resource->type() == type) found.push_back(entry.second.resource);
  }
  return found;
}

void ResourcesReset() {
  std::map<PP_Resource, Entry> old;
  {
    std::lock_guard<std::recursive_mutex> lock(StateMutex());
    // Swapping first lets the destructors, which may join threads, run outside the lock when old
    // goes out of scope.
    old.swap(Table());
  }
}

int64_t ResourcesLive() {
  std::lock_guard<std::recursive_mutex> lock(StateMutex());
  return static_cast<int64_t>(Table().size());
}

int64_t ResourcesOfTypeCount(ResourceType type) {
  std::lock_guard<std::recursive_mutex> lock(StateMutex());
  int64_t n = 0;
  for (const auto& entry : Table()) n += entry.second.resource->type() == type ? 1 : 0;
  return n;
}

}  // namespace internal
}  // namespace browser
}  // namespace hotword
