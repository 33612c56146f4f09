// Knobs: engine settings read from QUARVEL_ environment variables of the request's environment. Here are
// the number readers, the knob record every layer declares its knobs with (each knob once, in the header of
// the module that reads it) and the readers of a knob's value. The knobs are registered in one table, which
// the effective configuration and the strict-environment check enumerate (pipeline/knob_table.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarvel {

// ---------------------------------------------------------------------------------------------
// Environment access: every reader looks at the request's environment (current_environment()).

// The variable's value when present and valid UTF-8; none otherwise. Not trimmed.
[[nodiscard]] std::optional<std::string> env_text(std::string_view name);
// The variable's text when set and valid UTF-8 (not trimmed; empty counts), else the default.
[[nodiscard]] std::string env_string_or(std::string_view name, std::string_view default_value);

// Unsigned 64-bit decimal: optional single "+", then one or more ASCII digits, nothing else, no overflow.
[[nodiscard]] std::optional<uint64_t> parse_u64_decimal(std::string_view text) noexcept;
// The same for 32 bits.
[[nodiscard]] std::optional<uint32_t> parse_u32_decimal(std::string_view text) noexcept;
// A 64-bit float in decimal syntax (optional sign, digits, optional fraction and exponent; "inf",
// "infinity", "nan" in any case). The whole text must parse. Overflowing values parse as infinities.
[[nodiscard]] std::optional<double> parse_f64(std::string_view text) noexcept;

// Accepts a zero of either sign or a positive finite number; anything else gives the default.
[[nodiscard]] double env_f64(std::string_view name, double default_value);
// As parse_u64_decimal (0 taken as 0); anything else gives the default.
[[nodiscard]] uint64_t env_usize(std::string_view name, uint64_t default_value);
// env_f64, then clamped to [0, 1].
[[nodiscard]] double env_unit_f64(std::string_view name, double default_value);
// env_f64, then clamped to [0.0001, 0.9999].
[[nodiscard]] double env_probability(std::string_view name, double default_value);
// Resource-limit reader: as env_usize, but 0 also gives the default.
[[nodiscard]] uint64_t env_limit(std::string_view name, uint64_t default_value);

// ---------------------------------------------------------------------------------------------
// The knob record: a knob's name, how its text is read, its default, and whether it is read once.

// How a knob's text becomes its value. In every case a variable that is absent or not valid UTF-8 gives
// the default.
enum class KnobParse : uint8_t {
    F64,             // env_f64 (no clamping)
    UnitF64,         // env_unit_f64: clamped to [0, 1]
    Probability,     // env_probability: clamped to [0.0001, 0.9999]
    F64AtLeastOne,   // env_f64, then raised to at least 1
    CountAtLeastOne, // env_f64, raised to at least 1, then its whole part as an unsigned count (saturating)
    Usize,           // env_usize (0 taken as 0)
    TrimmedUsize,    // env_usize of the text without surrounding ASCII white space (0 taken as 0)
    Limit,           // env_limit (0 also gives the default)
    U32AtLeastOne,   // an unsigned 32-bit decimal; 0 gives 1
    Count,           // an unsigned 64-bit decimal, 0 included; no default (a test hook)
    SafetyFactor,    // a finite float raised to at least 1.0; 1.0 otherwise
    Text,            // the text as it is (not trimmed; empty counts)
    Switch,          // on exactly when the text equals the knob's `text`
    Objective,       // on when the Unicode lower-cased text names the Boltzmann objective
    Present,         // on when the variable is set, with any value (the empty one and any bytes included)
    Directory,       // an absolute directory, read by util::absolute_env_dir
    HostOnly,        // read by the engine's host only: the engine declares it and never reads it
};

struct Knob {
    std::string_view name;
    KnobParse parse = KnobParse::HostOnly;
    double real = 0.0;      // default of a float knob (and of CountAtLeastOne)
    uint64_t integer = 0;   // default of an integer knob
    std::string_view text;  // default of a Text knob; the text that turns a Switch on
    // Read once per process: the first read, in whichever request, gives the value the knob keeps.
    bool once = false;

    [[nodiscard]] constexpr Knob read_once() const {
        Knob k = *this;
        k.once = true;
        return k;
    }
};

[[nodiscard]] constexpr Knob float_knob(std::string_view name, KnobParse parse, double default_value) {
    Knob k{};
    k.name = name;
    k.parse = parse;
    k.real = default_value;
    return k;
}
[[nodiscard]] constexpr Knob integer_knob(std::string_view name, KnobParse parse, uint64_t default_value) {
    Knob k{};
    k.name = name;
    k.parse = parse;
    k.integer = default_value;
    return k;
}
[[nodiscard]] constexpr Knob text_knob(std::string_view name, KnobParse parse, std::string_view text) {
    Knob k{};
    k.name = name;
    k.parse = parse;
    k.text = text;
    return k;
}
[[nodiscard]] constexpr Knob host_knob(std::string_view name) {
    Knob k{};
    k.name = name;
    return k;
}

// The knob's value, read from the request's environment now by the knob's own rule. Each reader accepts
// the parse kinds its type can hold: knob_f64 the float kinds (F64 to F64AtLeastOne, SafetyFactor),
// knob_u64 the integer kinds (CountAtLeastOne to U32AtLeastOne), knob_count Count, knob_text Text,
// knob_on Switch, Objective and Present.
[[nodiscard]] double knob_f64(const Knob& knob);
[[nodiscard]] uint64_t knob_u64(const Knob& knob);
[[nodiscard]] std::optional<uint64_t> knob_count(const Knob& knob);
[[nodiscard]] std::string knob_text(const Knob& knob);
[[nodiscard]] bool knob_on(const Knob& knob);

// The value a knob read once keeps: the first call (of any of these readers, for this knob) reads its text
// from the request's environment, and every later one applies the knob's rule to that same text.
[[nodiscard]] double kept_f64(const Knob& knob);
[[nodiscard]] uint64_t kept_u64(const Knob& knob);

// QUARVEL_TOKEN_SAFETY_FACTOR's rule for a given variable text (none = absent or not valid UTF-8): finite
// values raised to at least 1.0; 1.0 otherwise.
[[nodiscard]] double parse_token_safety_factor(const std::optional<std::string>& text) noexcept;

}  // namespace quarvel
