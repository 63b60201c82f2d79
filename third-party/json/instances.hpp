// nlohmann::json's class templates are instantiated once, in instances.cpp:
// every unit that uses the library reads these declarations first (the
// build adds them to its command line), so it inlines what its optimiser
// wants and emits no copy of its own of the parser, the serializer and the
// value's members.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

// instances.cpp defines it as `template`, which makes each line below the
// instantiation itself.
#ifndef VORLITH_JSON_INSTANTIATE
#define VORLITH_JSON_INSTANTIATE extern template
#endif

namespace vorlith_json {
using text_input = nlohmann::detail::iterator_input_adapter<const char*>;
using string_input = nlohmann::detail::iterator_input_adapter<std::string::const_iterator>;
using stream_input = nlohmann::detail::input_stream_adapter;
}  // namespace vorlith_json

VORLITH_JSON_INSTANTIATE class nlohmann::basic_json<>;
VORLITH_JSON_INSTANTIATE class nlohmann::detail::serializer<nlohmann::json>;
VORLITH_JSON_INSTANTIATE class nlohmann::detail::lexer<nlohmann::json, vorlith_json::text_input>;
VORLITH_JSON_INSTANTIATE class nlohmann::detail::lexer<nlohmann::json, vorlith_json::string_input>;
VORLITH_JSON_INSTANTIATE class nlohmann::detail::lexer<nlohmann::json, vorlith_json::stream_input>;
VORLITH_JSON_INSTANTIATE class nlohmann::detail::parser<nlohmann::json, vorlith_json::text_input>;
VORLITH_JSON_INSTANTIATE class nlohmann::detail::parser<nlohmann::json, vorlith_json::string_input>;
VORLITH_JSON_INSTANTIATE class nlohmann::detail::parser<nlohmann::json, vorlith_json::stream_input>;
VORLITH_JSON_INSTANTIATE class nlohmann::detail::json_sax_dom_parser<nlohmann::json>;
VORLITH_JSON_INSTANTIATE class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>;
