/*
 * Builds a new MessageDifferencer for each call, so the chosen repeated-field mode cannot carry
 * over to another comparison.
 */
#include "protobuf/compare.h"

namespace kelv::util::protobuf {

bool equal_messages(
    const google::protobuf::Message& a, const google::protobuf::Message& b,
    google::protobuf::util::MessageDifferencer::RepeatedFieldComparison comparison) {
  google::protobuf::util::MessageDifferencer differencer;
  differencer.set_repeated_field_comparison(comparison);
  return differencer.Compare(a, b);
}

}  // namespace kelv::util::protobuf
