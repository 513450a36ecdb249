/*
 * Stores nested objects as plain variant maps: each object writes into its own inner Coder, whose
 * map becomes one value of the outer one.
 */
#include "app/platform/coder.h"

#include <QVariantList>

namespace qv::platform {

void Coder::EncodeCoding(const Coding& object, const QString& key) {
  Coder inner;
  object.EncodeWithCoder(inner);
  values_.insert(key, inner.values_);
}

bool Coder::DecodeCoding(const QString& key, Coding& object) const {
  const QVariant v = values_.value(key);
  // Returns before InitWithCoder, so object keeps its state when the key is absent.
  if (v.typeId() != QMetaType::QVariantMap) return false;
  object.InitWithCoder(Coder(v.toMap()));
  return true;
}

void Coder::EncodeCodingList(const std::vector<const Coding*>& objects, const QString& key) {
  QVariantList list;
  for (const Coding* object : objects) {
    Coder inner;
    // A null object becomes an empty map, which keeps the positions of the others.
    if (object != nullptr) object->EncodeWithCoder(inner);
    list.append(inner.values_);
  }
  values_.insert(key, list);
}

std::vector<Coder> Coder::DecodeCoderList(const QString& key) const {
  std::vector<Coder> out;
  const QVariant v = values_.value(key);
  if (v.typeId() != QMetaType::QVariantList) return out;
  for (const QVariant& element : v.toList()) out.emplace_back(element.toMap());
  return out;
}

}  // namespace qv::platform
