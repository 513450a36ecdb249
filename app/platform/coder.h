#ifndef QV_APP_PLATFORM_CODER_H_
#define QV_APP_PLATFORM_CODER_H_

#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <vector>

namespace qv::platform {

class Coder;

// An object that writes itself into a keyed coder and reads itself back.
class Coding {
 public:
  virtual ~Coding() = default;
  virtual void EncodeWithCoder(Coder& coder) const = 0;
  virtual void InitWithCoder(const Coder& coder) = 0;
};

// Keyed values for state restoration and archived model objects: integers, booleans, texts and
// other plain values, and nested coded objects. Absent keys decode as 0, false or invalid.
class Coder {
 public:
  Coder() = default;
  explicit Coder(QVariantMap values) : values_(std::move(values)) {}

  bool ContainsValueForKey(const QString& key) const { return values_.contains(key); }

  void EncodeInteger(qint64 value, const QString& key) { values_.insert(key, value); }
  qint64 DecodeIntegerForKey(const QString& key) const { return values_.value(key).toLongLong(); }
  void EncodeBool(bool value, const QString& key) { values_.insert(key, value); }
  bool DecodeBoolForKey(const QString& key) const { return values_.value(key).toBool(); }
  void EncodeObject(const QVariant& value, const QString& key) { values_.insert(key, value); }
  QVariant DecodeObjectForKey(const QString& key) const { return values_.value(key); }

  void EncodeCoding(const Coding& object, const QString& key);
  // False when the key holds no coded object.
  bool DecodeCoding(const QString& key, Coding& object) const;
  void EncodeCodingList(const std::vector<const Coding*>& objects, const QString& key);
  // One coder per element; empty when absent.
  std::vector<Coder> DecodeCoderList(const QString& key) const;

  const QVariantMap& values() const { return values_; }

 private:
  QVariantMap values_;
};

}  // namespace qv::platform

#endif  // QV_APP_PLATFORM_CODER_H_
