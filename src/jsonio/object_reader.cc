// Reading an object's members into fields, with type, presence and undeclared-key checks.
#include "jsonio/object_reader.h"

#include "jsonio/number.h"

namespace jsonio {

// The reader keeps a reference to the object, so the Value must outlive it. The declared_ flags
// start false, one per member, and are set as calls name keys.
ObjectReader::ObjectReader(const Value& object, UndeclaredKeys undeclared, std::string path)
    : object_(object), undeclared_(undeclared), path_(std::move(path)), declared_(object.members().size(), false) {
  // A wrong type is only recorded here; later calls see error_ and leave their fields alone until
  // Finish reports it.
  if (!object.is_object()) {
    error_ = base::Error::Tagged(kWrongType, std::string(kWrongType.text) + ": " + (path_.empty() ? "(top level)" : path_));
  }
}

// With path_ "files[2]" and key "size" this gives "files[2].size"; at the top level it gives just
// "size".
std::string ObjectReader::PathOf(std::string_view key) const {
  if (path_.empty()) return std::string(key);
  return path_ + "." + std::string(key);
}

void ObjectReader::Fail(const base::Sentinel& sentinel, std::string_view key) {
  // The first failure wins, so a chain of calls reports the earliest problem, not the last.
  if (!error_) error_ = base::Error::Tagged(sentinel, std::string(sentinel.text) + ": " + PathOf(key));
}

const Value* ObjectReader::Take(std::string_view key, Need need) {
  const Value::Object& members = object_.members();
  const Value* found = nullptr;
  // The loop has no early exit: if a key is repeated, each copy is marked declared and the last
  // one is used.
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].key == key) {
      declared_[i] = true;
      found = &members[i].value;
    }
  }
  // This comes after the marking, so a key counts as declared even when an earlier failure stops
  // it from being read.
  if (error_) return nullptr;
  if (found == nullptr || found->is_null()) {
    if (need == kRequired) Fail(kMissingKey, key);
    return nullptr;
  }
  return found;
}

// Unlike Take, this looks at neither error_ nor null, so callers that must stop after a failure
// check error_ themselves.
const Value* ObjectReader::Raw(std::string_view key) {
  const Value::Object& members = object_.members();
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].key == key) {
      declared_[i] = true;
      return &members[i].value;
    }
  }
  return nullptr;
}

ObjectReader& ObjectReader::String(std::string_view key, std::string& out, Need need) {
  if (const Value* v = Take(key, need)) {
    // The comma expression records the failure and still returns the reader, so the chain goes on
    // with `out` untouched.
    if (!v->is_string()) return Fail(kWrongType, key), *this;
    out = v->string_value();
  }
  return *this;
}

ObjectReader& ObjectReader::Bool(std::string_view key, bool& out, Need need) {
  if (const Value* v = Take(key, need)) {
    if (!v->is_bool()) return Fail(kWrongType, key), *this;
    out = v->bool_value();
  }
  return *this;
}

namespace {

// Applies a literal conversion to a number member, recording kWrongType or kBadNumber.
template <class T, class Convert>
bool ReadNumber(const Value& v, T& out, Convert convert, const base::Sentinel*& failure) {
  // The two failures differ: for an int64 field, "5" in quotes is kWrongType, while the number 5.0
  // is kBadNumber. `out` is written only after the conversion succeeds.
  if (!v.is_number()) {
    failure = &kWrongType;
    return false;
  }
  std::optional<T> n = convert(v.number_literal());
  if (!n) {
    failure = &kBadNumber;
    return false;
  }
  out = *n;
  return true;
}

}  // namespace

ObjectReader& ObjectReader::Int64(std::string_view key, std::int64_t& out, Need need) {
  const base::Sentinel* failure = nullptr;
  // Dereferencing `failure` relies on ReadNumber setting it on each path that answers false.
  if (const Value* v = Take(key, need); v != nullptr && !ReadNumber(*v, out, LiteralToInt64, failure)) Fail(*failure, key);
  return *this;
}

ObjectReader& ObjectReader::Uint64(std::string_view key, std::uint64_t& out, Need need) {
  const base::Sentinel* failure = nullptr;
  if (const Value* v = Take(key, need); v != nullptr && !ReadNumber(*v, out, LiteralToUint64, failure)) Fail(*failure, key);
  return *this;
}

ObjectReader& ObjectReader::Double(std::string_view key, double& out, Need need) {
  const base::Sentinel* failure = nullptr;
  if (const Value* v = Take(key, need); v != nullptr && !ReadNumber(*v, out, LiteralToDouble, failure)) Fail(*failure, key);
  return *this;
}

ObjectReader& ObjectReader::Strings(std::string_view key, std::vector<std::string>& out, Need need) {
  const Value* v = Take(key, need);
  // Take answers null for an absent key, a null and an earlier failure alike, so Raw is asked
  // again to tell them apart. A required list given as null has already recorded kMissingKey, so
  // it is not cleared.
  if (v == nullptr) {
    // A list given as null is emptied, as the json decoders empty a slice; absent leaves it.
    if (const Value* raw = Raw(key); raw != nullptr && !error_) out.clear();
    return *this;
  }
  if (!v->is_array()) return Fail(kWrongType, key), *this;
  // Elements gather in a local list, so a bad element halfway through leaves `out` as it was.
  std::vector<std::string> items;
  items.reserve(v->array().size());
  for (const Value& item : v->array()) {
    // A null element reads as the empty text, as the json decoders read it.
    if (!item.is_string() && !item.is_null()) return Fail(kWrongType, key), *this;
    items.push_back(item.string_value());
  }
  out = std::move(items);
  return *this;
}

template <class T>
ObjectReader& ObjectReader::Nullable(std::string_view key, std::optional<T>& out,
                                     ObjectReader& (ObjectReader::*read)(std::string_view, T&, Need)) {
  // Asking as kOptional keeps absent and null from being failures. The field is reset only when no
  // error is recorded; after a failure it keeps its value.
  if (Take(key, kOptional) == nullptr) {
    if (!error_) out.reset();
    return *this;
  }
  // The plain reader looks the key up again and does the type check, writing to a temporary. If it
  // fails, error_ is set and the optional stays unchanged.
  T value{};
  (this->*read)(key, value, kOptional);
  if (!error_) out = std::move(value);
  return *this;
}

ObjectReader& ObjectReader::String(std::string_view key, std::optional<std::string>& out) {
  return Nullable(key, out, &ObjectReader::String);
}

ObjectReader& ObjectReader::Bool(std::string_view key, std::optional<bool>& out) {
  return Nullable(key, out, &ObjectReader::Bool);
}

ObjectReader& ObjectReader::Int64(std::string_view key, std::optional<std::int64_t>& out) {
  return Nullable(key, out, &ObjectReader::Int64);
}

ObjectReader& ObjectReader::Strings(std::string_view key, std::optional<std::vector<std::string>>& out) {
  return Nullable(key, out, &ObjectReader::Strings);
}

ObjectReader& ObjectReader::Object(std::string_view key, const std::function<void(ObjectReader&)>& read, Need need) {
  const Value* v = Take(key, need);
  if (v == nullptr) return *this;
  ObjectReader nested(*v, undeclared_, PathOf(key));
  // A value that is not an object stops here, before the callback could run on it.
  if (nested.error_) {
    error_ = nested.error_;
    return *this;
  }
  read(nested);
  // The nested reader checks its own undeclared keys. Its error already carries the full path, so
  // it is copied outward as it stands.
  if (base::Status s = nested.Finish(); !s.ok()) error_ = s.error();
  return *this;
}

ObjectReader& ObjectReader::Array(std::string_view key,
                                  const std::function<base::Status(const Value&, const std::string&)>& read, Need need) {
  const Value* v = Take(key, need);
  if (v == nullptr) return *this;
  if (!v->is_array()) return Fail(kWrongType, key), *this;
  const std::string path = PathOf(key);
  for (std::size_t i = 0; i < v->array().size(); ++i) {
    // The first failing element ends the loop, and its status becomes this reader's error. The
    // third element of "files" gets the path "files[2]".
    if (base::Status s = read(v->array()[i], path + "[" + std::to_string(i) + "]"); !s.ok()) {
      error_ = s.error();
      break;
    }
  }
  return *this;
}

ObjectReader& ObjectReader::Objects(std::string_view key, const std::function<void(ObjectReader&)>& read, Need need) {
  return Array(
      key,
      [&](const Value& item, const std::string& path) -> base::Status {
        ObjectReader element(item, undeclared_, path);
        // The constructor's type failure is returned at once, so `read` only sees elements that
        // are objects.
        if (element.error_) return *element.error_;
        read(element);
        return element.Finish();
      },
      need);
}

ObjectReader& ObjectReader::Field(std::string_view key, const std::function<base::Status(const Value&)>& read,
                                  Need need) {
  // Raw is used instead of Take because Take hides a null, which the callback here must be able to
  // see.
  const Value* v = Raw(key);
  if (error_) return *this;
  if (v == nullptr) {
    if (need == kRequired) Fail(kMissingKey, key);
    return *this;
  }
  if (v->is_null() && need == kRequired) return Fail(kMissingKey, key), *this;
  if (base::Status s = read(*v); !s.ok()) error_ = s.error();
  return *this;
}

// Call this after the last field call, because in strict mode a key not named by then is refused.
// A recorded failure comes first; otherwise the first undeclared key in member order is reported.
base::Status ObjectReader::Finish() const {
  if (error_) return *error_;
  if (undeclared_ == UndeclaredKeys::kRefuse) {
    const Value::Object& members = object_.members();
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (!declared_[i]) {
        return base::Error::Tagged(kUndeclaredKey, std::string(kUndeclaredKey.text) + ": " + PathOf(members[i].key));
      }
    }
  }
  return base::Ok();
}

}  // namespace jsonio
