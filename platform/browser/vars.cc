// Vars: strings, array buffers, dictionaries and resource vars are objects of the browser with a
// reference count, named by the var's as_id; the other types are plain values. Ids are never
// reused, so a release of a dead var is recognised and counted instead of hitting another var.
#include <map>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/browser/browser.h"
#include "platform/browser/browser_internal.h"

namespace hotword {
namespace browser {
namespace internal {
namespace {

// Keeps the object vars in one table guarded by StateMutex and serves it to three users: the
// module through function tables, the browser through the Var functions, and the page through the
// readers at the end. New objects go in through Register, which leaves the caller holding the
// first reference. VarAddRef and VarRelease then move the count, and the last release erases the
// object before letting go of what it held. The mutex is recursive because these functions call
// one another while holding it. Dictionaries may nest but must not form a cycle, which reference
// counting could never free.
constexpr size_t kMaxArrayBufferBytes = size_t{1} << 30;
// Bounds the recursion of both Reaches and DeepCopy. The outermost var is at depth 0, so an object
// at depth 64 is still handled and one at depth 65 is not.
constexpr int kMaxCopyDepth = 64;

// One record serves all types, and type tells which of the other fields are in use. refs starts at
// 1 for the creator. Copying the struct adds no reference for entries or resource, so whoever
// fills those fields must have taken the references first.
struct VarObject {
  PP_VarType type = PP_VARTYPE_UNDEFINED;
  int64_t refs = 1;
  std::string bytes;                      // string
  std::vector<uint8_t> buffer;            // array buffer
  bool mapped = false;                    // array buffer: Map without Unmap
  std::map<std::string, PP_Var> entries;  // dictionary: each value holds a reference
  PP_Resource resource = 0;               // resource var: holds a reference
};

// Allocated once and never destroyed, so it stays usable while other statics are torn down at
// exit. Callers hold StateMutex for as long as they use the map or a pointer into it.
std::map<int64_t, VarObject>& Vars() {
  static auto* vars = new std::map<int64_t, VarObject>();
  return *vars;
}
int64_t g_next_var_id = 1;  // never reset: ids stay unique across restarts

// ARRAY and OBJECT count as object types although nothing here registers one, so a lookup of such
// a var finds nothing and it is handled like a dead var.
bool IsObjectType(PP_VarType type) {
  return type == PP_VARTYPE_STRING || type == PP_VARTYPE_ARRAY_BUFFER ||
         type == PP_VARTYPE_DICTIONARY || type == PP_VARTYPE_RESOURCE || type == PP_VARTYPE_ARRAY ||
         type == PP_VARTYPE_OBJECT;
}

// The live object of var when it has that type; null otherwise. Caller holds StateMutex.
VarObject* Find(PP_Var var, PP_VarType type) {
  if (var.type != type) return nullptr;
  auto it = Vars().find(var.value.as_id);
  if (it == Vars().end() || it->second.type != type) return nullptr;
  return &it->second;
}

// Gives the object its id and returns a var carrying the creator's reference. The type is copied
// into the var before the object is moved away, and Find later requires the two to agree.
PP_Var Register(VarObject object) {
  std::lock_guard<std::recursive_mutex> lock(StateMutex());
  const int64_t id = g_next_var_id++;
  PP_Var var = PP_MakeUndefined();
  var.type = object.type;
  var.value.as_id = id;
  Vars().emplace(id, std::move(object));
  return var;
}

// Decodes each sequence and checks the resulting code point, not just the bit patterns. Empty
// input is valid, and data is not read then, so it may be null.
bool ValidUtf8(const char* data, uint32_t len) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  uint32_t i = 0;
  while (i < len) {
    const unsigned c = p[i];
    uint32_t extra = 0;
    uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    // Needs the lead byte and all its continuation bytes to be within len. Subtracting cannot wrap
    // because i < len, whereas adding to i could. A lone C3 at the end gives 1 <= 1 and is
    // refused.
    if (len - i <= extra) return false;
    for (uint32_t k = 1; k <= extra; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      code = (code << 6) | (p[i + k] & 0x3Fu);
    }
    // The smallest code point that needs each number of extra bytes; anything below it is an
    // overlong form. C0 AF decodes to 0x2F, which is under 0x80, so it is refused.
    static const uint32_t kLeast[4] = {0, 0x80, 0x800, 0x10000};
    if (code < kLeast[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

// True when container is target or holds it somewhere inside (a Set that would make a cycle).
bool Reaches(PP_Var container, int64_t target, int depth) {
  if (!IsObjectType(container.type)) return false;
  if (container.value.as_id == target) return true;
  // Too deep to tell counts as reached, so DictionarySet refuses the value instead of recursing
  // further.
  if (depth > kMaxCopyDepth) return true;
  VarObject* dict = Find(container, PP_VARTYPE_DICTIONARY);
  if (dict == nullptr) return false;
  for (const auto& entry : dict->entries) {
    if (Reaches(entry.second, target, depth + 1)) return true;
  }
  return false;
}

// Copies a whole tree into new objects, each with a count of 1 and not mapped. Plain values come
// back as they are. A dead or too deeply nested var becomes undefined, and inside a dictionary its
// key remains with that undefined value. An object reachable by two keys is copied twice.
PP_Var DeepCopy(PP_Var var, int depth) {
  if (!IsObjectType(var.type)) return var;
  std::lock_guard<std::recursive_mutex> lock(StateMutex());
  auto it = Vars().find(var.value.as_id);
  if (it == Vars().end() || it->second.type != var.type || depth > kMaxCopyDepth) {
    return PP_MakeUndefined();
  }
  // This reference survives the Register calls made by the recursion below, because inserting into
  // a std::map does not move existing nodes.
  const VarObject& from = it->second;
  VarObject copy;
  copy.type = from.type;
  copy.bytes = from.bytes;
  copy.buffer = from.buffer;
  if (from.type == PP_VARTYPE_RESOURCE) {
    // The resource itself is shared, not duplicated, so the copy needs a reference of its own to
    // give back when it is released.
    if (!ResourceAddRef(from.resource)) return PP_MakeUndefined();
    copy.resource = from.resource;
  }
  for (const auto& entry : from.entries)
    copy.entries[entry.first] = DeepCopy(entry.second, depth + 1);
  return Register(std::move(copy));
}

// --- PPB_Var ------------------------------------------------------------------------------------

void TableAddRef(PP_Var var) {
  CheckMainThread();
  VarAddRef(var);
}

void TableRelease(PP_Var var) {
  CheckMainThread();
  VarRelease(var);
}

PP_Var VarFromUtf8(const char* data, uint32_t len) {
  CheckMainThread();
  if (len > 0 && data == nullptr) return PP_MakeUndefined();
  if (!ValidUtf8(data, len)) return PP_MakeUndefined();
  return VarNewString(len == 0 ? std::string() : std::string(data, len));
}

// The pointer leads into the object's own bytes and adds no reference, so it is good only while
// the var lives. An empty string gives a non-null pointer with length 0, while a var that is not a
// live string gives null, also with length 0.
const char* VarToUtf8(PP_Var var, uint32_t* len) {
  CheckMainThread();
  std::lock_guard<std::recursive_mutex> lock(StateMutex());
  VarObject* object = Find(var, PP_VARTYPE_STRING);
  if (len != nullptr) *len = object == nullptr ? 0 : static_cast<uint32_t>(object->bytes.size());
  if (object == nullptr) return nullptr;
  return object->bytes.data();
}

// Returns the resource without adding a reference: the caller borrows the one the var holds.
PP_Resource VarToResource(PP_Var var) {
  CheckMainThread();
  std::lock_guard<std::recursive_mutex> lock(StateMutex());
  VarObject* object = Find(var, PP_VARTYPE_RESOURCE);
  return object == nullptr ? 0 : object->resource;
}

PP_Var VarFromResource(PP_Resource resource) {
  CheckMainThread();
  return VarNewResource(resource);
}

// --- PPB_VarArrayBuffer -------------------------------------------------------------------------

PP_Var ArrayBufferCreate(uint32_t size_in_bytes) {
  CheckMainThread();
  return VarNewArrayBuffer(nullptr, size_in_bytes);
}

PP_Bool ArrayBufferByteLength(PP_Var array, uint32_t* byte_length) {
  CheckMainThread();
  std::lock_guard<std::recursive_mutex> lock(StateMutex());
  VarObject* object = Find(array, PP_VARTYPE_ARRAY_BUFFER);
  if (object == nullptr || byte_length == nullptr) return PP_FALSE;
  *byte_length = static_cast<uint32_t>(object->buffer.size());
  return PP_TRUE;
}

// Hands out the object's own storage, so writes through the pointer change the var directly. The
// buffer is never resized after creation, which keeps the pointer good until the var dies. mapped
// is a flag and not a count: one Unmap ends any number of Maps.
void* ArrayBufferMap(PP_Var array) {
  CheckMainThread();
  std::lock_guard<std::recursive_mutex> lock(StateMutex());
  VarObject* object = Find(array, PP_VARTYPE_ARRAY_BUFFER);
  if (object == nullptr) return nullptr;
  object->mapped = true;
  // An empty vector may have a null data pointer, which would look like failure, so a zero-length
  // buffer gets this address instead.
  static uint8_t empty_buffer[1];
  return object->buffer.empty() ? empty_buffer : object->buffer.data();
}

void ArrayBufferUnmap(PP_Var array) {
  CheckMainThread();
  std::lock_guard<std::recursive_mutex> lock(StateMutex());
  VarObject* object = Find(array, PP_VARTYPE_ARRAY_BUFFER);
  if (object != nullptr) object->mapped = false;
}

// --- PPB_VarDictionary --------------------------------------------------------------------------

PP_Var DictionaryCreate() {
  CheckMainThread();
  VarObject object;
  object.type = PP_VARTYPE_DICTIONARY;
  return Register(std::move(object));
}

// Returns a copy of the key's bytes, so dictionaries hold no reference to key vars. Caller holds
// StateMutex.
std::optional<std::string> KeyOf(PP_Var key) {
  VarObject* object = Find(key, PP_VARTYPE_STRING);
  if (object == nullptr) return std::nullopt;
  return object->bytes;
}

PP_Var DictionaryGet(PP_Var dict, PP_Var key) {
  CheckMainThread();
  std::lock_guard<std::recursive_mutex> lock(StateMutex());
  VarObject* object = Find(dict, PP_VARTYPE_DICTIONARY);
  std::optional<std::string> name = KeyOf(key);
  if (object == nullptr || !name) return PP_MakeUndefined();
  auto it = object->entries.find(*name);
  if (it == object->entries.end()) return PP_MakeUndefined();
  // The caller gets a reference of its own and must release it; the value then outlives a later
  // Set or Delete of this key.
  VarAddRef(it->second);
  return it->second;
}

PP_Bool DictionarySet(PP_Var dict, PP_Var key, PP_Var value) {
  CheckMainThread();
  std::lock_guard<std::recursive_mutex> lock(StateMutex());
  VarObject* object = Find(dict, PP_VARTYPE_DICTIONARY);
  std::optional<std::string> name = KeyOf(key);
  if (object == nullptr || !name) return PP_FALSE;
  if (IsObjectType(value.type)) {
    auto it = Vars().find(value.value.as_id);
    if (it == Vars().end() || it->second.type != value.type) return PP_FALSE;
    // If A already holds B, setting A as a value in B walks from A, meets B's id and is refused.
    // Setting a dictionary into itself matches at depth 0.
    if (Reaches(value, dict.value.as_id, 0)) return PP_FALSE;  // no cycles
  }
  // Taken before the old value is released. When the same var is set again and the dictionary
  // holds its only reference, the count goes 1, 2, 1; the other order would reach 0 and destroy
  // it.
  VarAddRef(value);
  PP_Var old = PP_MakeUndefined();
  auto it = object->entries.find(*name);
  if (it != object->entries.end()) {
    old = it->second;
    it->second = value;
  } else {
    object->entries.emplace(*name, value);
  }
  VarRelease(old);
  return PP_TRUE;
}

void DictionaryDelete(PP_Var dict, PP_Var key) {
  CheckMainThread();
  std::lock_guard<std::recursive_mutex> lock(StateMutex());
  VarObject* object = Find(dict, PP_VARTYPE_DICTIONARY);
  std::optional<std::string> name = KeyOf(key);
  if (object == nullptr || !name) return;
  auto it = object->entries.find(*name);
  if (it == object->entries.end()) return;
  // Copied out first, since erase invalidates the iterator and the reference still has to be
  // released.
  PP_Var old = it->second;
  object->entries.erase(it);
  VarRelease(old);
}

PP_Bool DictionaryHasKey(PP_Var dict, PP_Var key) {
  CheckMainThread();
  std::lock_guard<std::recursive_mutex> lock(StateMutex());
  VarObject* object = Find(dict, PP_VARTYPE_DICTIONARY);
  std::optional<std::string> name = KeyOf(key);
  if (object == nullptr || !name) return PP_FALSE;
  return object->entries.count(*name) != 0 ? PP_TRUE : PP_FALSE;
}

}  // namespace

// These tables are initialised by position, so the order of the functions must follow the order of
// the fields in each struct.
const PPB_Var_1_2 kVarTable = {TableAddRef, TableRelease,  VarFromUtf8,
                               VarToUtf8,   VarToResource, VarFromResource};
const PPB_VarArrayBuffer_1_0 kVarArrayBufferTable = {ArrayBufferCreate, ArrayBufferByteLength,
                                                     ArrayBufferMap, ArrayBufferUnmap};
const PPB_VarDictionary_1_0 kVarDictionaryTable = {DictionaryCreate, DictionaryGet, DictionarySet,
                                                   DictionaryDelete, DictionaryHasKey};

PP_Var VarNewString(const std::string& bytes) {
  VarObject object;
  object.type = PP_VARTYPE_STRING;
  object.bytes = bytes;
  return Register(std::move(object));
}

// Null data means a zero-filled buffer of that size. A size over the limit or a failed allocation
// gives undefined. The limit of 1073741824 bytes also lets ArrayBufferByteLength report the size
// in 32 bits.
PP_Var VarNewArrayBuffer(const uint8_t* data, size_t size) {
  if (size > kMaxArrayBufferBytes) return PP_MakeUndefined();
  VarObject object;
  object.type = PP_VARTYPE_ARRAY_BUFFER;
  try {
    if (data != nullptr) {
      object.buffer.assign(data, data + size);
    } else {
      object.buffer.assign(size, 0);
    }
  } catch (const std::bad_alloc&) {
    return PP_MakeUndefined();
  }
  return Register(std::move(object));
}

// The reference taken here belongs to the new var, and VarRelease gives it back when the var dies.
// The caller's own reference to the resource is untouched.
PP_Var VarNewResource(PP_Resource resource) {
  std::lock_guard<std::recursive_mutex> lock(StateMutex());
  if (!ResourceExists(resource) || !ResourceAddRef(resource)) return PP_MakeUndefined();
  VarObject object;
  object.type = PP_VARTYPE_RESOURCE;
  object.resource = resource;
  return Register(std::move(object));
}

void VarAddRef(PP_Var var) {
  if (!IsObjectType(var.type)) return;
  std::lock_guard<std::recursive_mutex> lock(StateMutex());
  auto it = Vars().find(var.value.as_id);
  // A dead var cannot be revived; the attempt goes into the same count as a bad release.
  if (it == Vars().end() || it->second.type != var.type) {
    CountBadRelease();
    return;
  }
  ++it->second.refs;
}

void VarRelease(PP_Var var) {
  if (!IsObjectType(var.type)) return;
  std::vector<PP_Var> values;
  PP_Resource resource = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(StateMutex());
    auto it = Vars().find(var.value.as_id);
    if (it == Vars().end() || it->second.type != var.type) {
      CountBadRelease();
      return;
    }
    if (--it->second.refs > 0) return;
    // The held values are copied out because erase destroys the map they sit in. They are released
    // only once the object has left the table, so the recursion never meets a half-removed
    // dictionary.
    for (const auto& entry : it->second.entries) values.push_back(entry.second);
    resource = it->second.resource;
    Vars().erase(it);
  }
  for (const PP_Var& value : values) VarRelease(value);
  if (resource != 0) ResourceRelease(resource);
}

PP_Var VarDeepCopy(PP_Var var) {
  if (!IsObjectType(var.type)) return var;
  return DeepCopy(var, 0);
}

// Drops all objects whatever their counts, without releasing nested values or resources one by
// one. The id counter runs on, so vars kept from before stay dead.
void VarsReset() {
  std::lock_guard<std::recursive_mutex> lock(StateMutex());
  Vars().clear();
}

// Counts objects, not references: a var with three references counts once.
int64_t VarsLive() {
  std::lock_guard<std::recursive_mutex> lock(StateMutex());
  return static_cast<int64_t>(Vars().size());
}

int64_t VarsMapped() {
  std::lock_guard<std::recursive_mutex> lock(StateMutex());
  int64_t mapped = 0;
  for (const auto& entry : Vars()) mapped += entry.second.mapped ? 1 : 0;
  return mapped;
}

}  // namespace internal

// --- The page's reading of vars -----------------------------------------------------------------

std::optional<std::string> VarString(const PP_Var& var) {
  std::lock_guard<std::recursive_mutex> lock(internal::StateMutex());
  internal::VarObject* object = internal::Find(var, PP_VARTYPE_STRING);
  if (object == nullptr) return std::nullopt;
  return object->bytes;
}

std::optional<std::vector<uint8_t>> VarArrayBufferBytes(const PP_Var& var) {
  std::lock_guard<std::recursive_mutex> lock(internal::StateMutex());
  internal::VarObject* object = internal::Find(var, PP_VARTYPE_ARRAY_BUFFER);
  if (object == nullptr) return std::nullopt;
  return object->buffer;
}

// Keys come in byte order, as the map sorts them. A var that is not a live dictionary gives the
// same empty list as an empty one.
std::vector<std::string> VarDictionaryKeys(const PP_Var& dict) {
  std::lock_guard<std::recursive_mutex> lock(internal::StateMutex());
  std::vector<std::string> keys;
  internal::VarObject* object = internal::Find(dict, PP_VARTYPE_DICTIONARY);
  if (object == nullptr) return keys;
  for (const auto& entry : object->entries) keys.push_back(entry.first);
  return keys;
}

// Unlike DictionaryGet, this adds no reference. The result is borrowed from the dictionary, so the
// caller must not release it and needs VarAddRef to keep it longer.
PP_Var VarDictionaryEntry(const PP_Var& dict, const std::string& key) {
  std::lock_guard<std::recursive_mutex> lock(internal::StateMutex());
  internal::VarObject* object = internal::Find(dict, PP_VARTYPE_DICTIONARY);
  if (object == nullptr) return PP_MakeUndefined();
  auto it = object->entries.find(key);
  return it == object->entries.end() ? PP_MakeUndefined() : it->second;
}

// The caller owns the first reference. The text is not checked for UTF-8 here, as it is in
// VarFromUtf8.
PP_Var VarMakeString(const std::string& text) { return internal::VarNewString(text); }

}  // namespace browser
}  // namespace hotword
