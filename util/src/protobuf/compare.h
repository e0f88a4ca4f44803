#pragma once
// Equality of two Protocol Buffers messages.

#include <google/protobuf/util/message_differencer.h>

namespace kelv::util::protobuf {

// Whether the messages are equal field by field (full scope, default field comparator), with
// repeated fields compared as lists, as sets or as smart lists.
bool equal_messages(const google::protobuf::Message& a, const google::protobuf::Message& b,
                    google::protobuf::util::MessageDifferencer::RepeatedFieldComparison comparison);

}  // namespace kelv::util::protobuf
