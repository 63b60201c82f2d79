#pragma once
// What a chat command carries besides its text: an attached image and the
// earlier messages of the conversation. The records accept any strings; the
// agent runtime decides which media types, sizes and roles it takes.
#include <string>

#include "vorlith_core/record.hpp"

namespace vorlith_core::types {

struct ChatImage {
  std::string mediaType;
  // The image's encoded bytes.
  std::string data;

  bool operator==(const ChatImage&) const = default;

  static const auto& record_description() {
    using R = ChatImage;
    static const auto d = record::describe<R>("ChatImage", record::UnknownKeys::Skip,
                                              record::field("mediaType", &R::mediaType),
                                              record::field("data", &R::data));
    return d;
  }
};

struct ChatMessage {
  std::string role;
  // Plain text only: content blocks are refused.
  std::string content;

  bool operator==(const ChatMessage&) const = default;

  static const auto& record_description() {
    using R = ChatMessage;
    static const auto d =
        record::describe<R>("ChatMessage", record::UnknownKeys::Skip, record::field("role", &R::role),
                            record::field("content", &R::content));
    return d;
  }
};

}  // namespace vorlith_core::types
