// A small JSON text builder for the C interface's descriptive results.
// Doubles always carry a point or an exponent, integers never; non-finite
// numbers are written NaN / Infinity / -Infinity, as Python's json reads them.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::capi {

class JsonWriter {
public:
    JsonWriter& begin_object() { return open('{'); }
    JsonWriter& end_object() { return close('}'); }
    JsonWriter& begin_array() { return open('['); }
    JsonWriter& end_array() { return close(']'); }

    JsonWriter& key(std::string_view name) {
        separate();
        quote(name);
        text_ += ':';
        after_key_ = true;
        return *this;
    }

    JsonWriter& value(std::string_view s) {
        separate();
        quote(s);
        return *this;
    }
    JsonWriter& value(double v) {
        separate();
        if (std::isnan(v)) {
            text_ += "NaN";
        } else if (std::isinf(v)) {
            text_ += v > 0 ? "Infinity" : "-Infinity";
        } else {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%.17g", v);
            text_ += buf;
            // A float stays a float to the reader: 0 is written 0.0.
            if (std::string_view(buf).find_first_of(".en") == std::string_view::npos) text_ += ".0";
        }
        return *this;
    }
    JsonWriter& value(std::int64_t v) { return raw(std::to_string(v)); }
    JsonWriter& value(std::uint64_t v) { return raw(std::to_string(v)); }
    JsonWriter& value(int v) { return raw(std::to_string(v)); }
    JsonWriter& null() { return raw("null"); }

    // A string, or null when it is empty.
    JsonWriter& text_or_null(const std::string& s) { return s.empty() ? null() : value(s); }
    JsonWriter& number_or_null(const std::optional<double>& v) { return v ? value(*v) : null(); }

    const std::string& str() const { return text_; }

private:
    JsonWriter& open(char c) {
        separate();
        text_ += c;
        first_ = true;
        return *this;
    }
    JsonWriter& close(char c) {
        text_ += c;
        first_ = false;
        return *this;
    }
    JsonWriter& raw(std::string_view s) {
        separate();
        text_ += s;
        return *this;
    }
    // A comma before every element but the first of its container.
    void separate() {
        if (after_key_) {
            after_key_ = false;
        } else if (!first_ && !text_.empty()) {
            text_ += ',';
        }
        first_ = false;
    }
    void quote(std::string_view s) {
        text_ += '"';
        for (const char ch : s) {
            const auto c = static_cast<unsigned char>(ch);
            switch (c) {
                case '"': text_ += "\\\""; break;
                case '\\': text_ += "\\\\"; break;
                case '\n': text_ += "\\n"; break;
                case '\r': text_ += "\\r"; break;
                case '\t': text_ += "\\t"; break;
                default:
                    if (c < 0x20) {
                        char buf[8];
                        std::snprintf(buf, sizeof buf, "\\u%04x", c);
                        text_ += buf;
                    } else {
                        text_ += ch;
                    }
            }
        }
        text_ += '"';
    }

    std::string text_;
    bool first_ = true;
    bool after_key_ = false;
};

}  // namespace vorn::capi
