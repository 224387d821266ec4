// Dynamic values: what every input, output, global input and option holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace vantrel::core {

class Value;
using ValueMap = std::map<std::string, Value>;
using ValueList = std::vector<Value>;
using TextList = std::vector<std::string>;

// A record of one of the tool's own types (or a list of them), carried
// unchanged through the engine.
class RecordBase {
 public:
  virtual ~RecordBase() = default;
  // Plain "%v" form of the record.
  virtual std::string PlainString() const = 0;
  virtual const std::type_info& Type() const = 0;
};

namespace detail {
template <class T, class = void>
struct HasPlainString : std::false_type {};
template <class T>
struct HasPlainString<T, std::void_t<decltype(std::declval<const T&>().PlainString())>> : std::true_type {};
}  // namespace detail

template <class T>
class Record final : public RecordBase {
 public:
  explicit Record(T value) : value_(std::move(value)) {}
  const T& Get() const { return value_; }
  const std::type_info& Type() const override { return typeid(T); }
  std::string PlainString() const override {
    if constexpr (detail::HasPlainString<T>::value) {
      return value_.PlainString();
    } else {
      return "{...}";
    }
  }

 private:
  T value_;
};

// Value is immutable once built; copies share the underlying containers.
// A default-constructed Value is the absent value.
class Value {
 public:
  enum class Kind { kAbsent, kText, kInt, kFloat, kBool, kTextList, kList, kMap, kRecord };

  Value() = default;
  Value(const char* s) : kind_(Kind::kText), text_(std::make_shared<std::string>(s)) {}
  // Any other pointer would otherwise become a boolean value, and a null one a
  // text read from address zero: neither is ever meant.
  Value(const void*) = delete;
  Value(std::nullptr_t) = delete;
  Value(std::string s) : kind_(Kind::kText), text_(std::make_shared<std::string>(std::move(s))) {}
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(int v) : kind_(Kind::kInt), int_(v) {}
  Value(long v) : kind_(Kind::kInt), int_(v) {}
  Value(long long v) : kind_(Kind::kInt), int_(static_cast<int64_t>(v)) {}
  Value(double v) : kind_(Kind::kFloat), float_(v) {}
  Value(bool v) : kind_(Kind::kBool), bool_(v) {}
  Value(TextList v) : kind_(Kind::kTextList), texts_(std::make_shared<TextList>(std::move(v))) {}
  Value(ValueList v) : kind_(Kind::kList), list_(std::make_shared<ValueList>(std::move(v))) {}
  Value(ValueMap v) : kind_(Kind::kMap), map_(std::make_shared<ValueMap>(std::move(v))) {}

  template <class T>
  static Value FromRecord(T record) {
    Value v;
    v.kind_ = Kind::kRecord;
    v.record_ = std::make_shared<Record<T>>(std::move(record));
    return v;
  }

  Kind kind() const { return kind_; }
  bool IsAbsent() const { return kind_ == Kind::kAbsent; }

  // Typed access: nullptr when the value is of another kind.
  const std::string* AsText() const { return kind_ == Kind::kText ? text_.get() : nullptr; }
  const int64_t* AsInt() const { return kind_ == Kind::kInt ? &int_ : nullptr; }
  const double* AsFloat() const { return kind_ == Kind::kFloat ? &float_ : nullptr; }
  const bool* AsBool() const { return kind_ == Kind::kBool ? &bool_ : nullptr; }
  const TextList* AsTextList() const { return kind_ == Kind::kTextList ? texts_.get() : nullptr; }
  const ValueList* AsList() const { return kind_ == Kind::kList ? list_.get() : nullptr; }
  const ValueMap* AsMap() const { return kind_ == Kind::kMap ? map_.get() : nullptr; }
  const RecordBase* AsRecordBase() const { return record_.get(); }
  template <class T>
  const T* AsRecord() const {
    if (kind_ != Kind::kRecord) return nullptr;
    auto* r = dynamic_cast<const Record<T>*>(record_.get());
    return r ? &r->Get() : nullptr;
  }

 private:
  Kind kind_ = Kind::kAbsent;
  std::shared_ptr<const std::string> text_;
  int64_t int_ = 0;
  double float_ = 0;
  bool bool_ = false;
  std::shared_ptr<const TextList> texts_;
  std::shared_ptr<const ValueList> list_;
  std::shared_ptr<const ValueMap> map_;
  std::shared_ptr<const RecordBase> record_;
};

// Readers with the "empty answer" rule: a value of any other kind, or an
// absent value, gives the reader's empty answer.
std::string ReadString(const Value& v);
// A whole number unchanged; a floating-point number truncated toward zero
// (NaN gives 0, values beyond the 64-bit range saturate); else 0.
int64_t ReadInt(const Value& v);
bool ReadBool(const Value& v);
// A list of texts unchanged; the text items of a list of values; else empty.
TextList ReadStringSlice(const Value& v);

// Lookup helpers over maps: the value and whether the key is present.
std::pair<Value, bool> Lookup(const ValueMap& m, const std::string& key);

}  // namespace vantrel::core
