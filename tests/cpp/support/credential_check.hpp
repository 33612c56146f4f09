// Test helper for the credential screen of the documents the engine hands out: a document written from a
// record whose every text holds a credential must hold it nowhere, and every text that came from the record
// must say that something was redacted.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace quarvel::testing {

inline constexpr std::string_view kCredential = "AKIAIOSFODNN7EXAMPLE";
inline constexpr std::string_view kRedactionMarker = "[REDACTED:";

// The plain text with the credential after it.
inline std::string with_credential(std::string_view plain) {
    return std::string(plain) + " " + std::string(kCredential);
}

// The number of strings of the JSON document that say something was redacted; a failure for each string
// (or key) that still holds the credential.
inline size_t redacted_strings(std::string_view json_text) {
    size_t redacted = 0;
    const std::function<void(const boost::json::value&)> walk = [&](const boost::json::value& v) {
        if (v.is_object()) {
            for (const auto& member : v.get_object()) {
                EXPECT_EQ(member.key().find(kCredential), std::string_view::npos) << member.key();
                walk(member.value());
            }
        } else if (v.is_array()) {
            for (const auto& item : v.get_array()) walk(item);
        } else if (v.is_string()) {
            const std::string_view text = v.get_string();
            EXPECT_EQ(text.find(kCredential), std::string_view::npos) << text;
            if (text.find(kRedactionMarker) != std::string_view::npos) ++redacted;
        }
    };
    walk(boost::json::parse(json_text));
    return redacted;
}

// The number of redaction markers in a text document; a failure when it still holds the credential.
inline size_t redaction_markers(std::string_view text) {
    EXPECT_EQ(text.find(kCredential), std::string_view::npos) << text;
    size_t markers = 0;
    for (size_t at = text.find(kRedactionMarker); at != std::string_view::npos;
         at = text.find(kRedactionMarker, at + 1))
        ++markers;
    return markers;
}

}  // namespace quarvel::testing
