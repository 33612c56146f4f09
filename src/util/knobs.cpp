/*
 * Reads settings from the current environment and turns their text into numbers, strings or on/off
 * answers. Strict parsers accept or reject a whole text, rule functions add defaults, clamps and
 * the handling of zero, and knob_f64_of and knob_u64_of pick the rule by the knob's parse kind.
 * The env_ and knob_ readers fetch the text on each call, while the kept_ readers share one
 * process-wide map that fixes a name's text at its first read. Malformed text gives a default or
 * no value, not an error.
 */
#include "knobs.hpp"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <map>
#include <mutex>

#include "types.hpp"
#include "util/environment.hpp"
#include "util/fork_guard.hpp"
#include "util/text.hpp"

namespace quarvel {

std::optional<std::string> env_text(std::string_view name) {
    // The snapshot stays in a local while the view from find is in use. The result is a copy, so
    // it does not depend on the snapshot.
    const EnvironmentSnapshot environment = current_environment();
    const std::optional<std::string_view> text = environment.find(name);
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    return std::string(*text);
}

std::string env_string_or(std::string_view name, std::string_view default_value) {
    if (auto t = env_text(name)) return std::move(*t);
    return std::string(default_value);
}

std::optional<uint64_t> parse_u64_decimal(std::string_view text) noexcept {
    size_t i = 0;
    if (i < text.size() && text[i] == '+') ++i;
    // Rejects an empty text and a lone "+", neither of which has a digit.
    if (i >= text.size()) return std::nullopt;
    uint64_t v = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so v * 10 + d cannot wrap. With v = 1844674407370955161 the
        // limit for d = 5 is that same number and the digit is taken, giving UINT64_MAX; for d = 6
        // the limit is one lower and the text is rejected.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::optional<uint32_t> parse_u32_decimal(std::string_view text) noexcept {
    auto v = parse_u64_decimal(text);
    // 4294967296 fits 64 bits but not 32, so it is rejected here and not cut down to 0.
    if (!v || *v > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(*v);
}

namespace {

locale_t c_numeric_locale() {
    // Created once and kept for the life of the process. Its decimal point is "." whatever locale
    // the process has set. newlocale can return null, in which case parse_f64 falls back to plain
    // strtod.
    static locale_t loc = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

}  // namespace

// Checks the syntax by hand before converting, because strtod by itself also takes leading white
// space, hexadecimal floats and trailing text.
std::optional<double> parse_f64(std::string_view text) noexcept {
    size_t i = 0;
    bool neg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        neg = text[i] == '-';
        ++i;
    }
    std::string_view body = text.substr(i);
    if (ascii_iequal(body, "inf") || ascii_iequal(body, "infinity"))
        return neg ? -HUGE_VAL : HUGE_VAL;
    if (ascii_iequal(body, "nan")) return std::nan("");
    // digits [. digits] [e [sign] digits], at least one mantissa digit.
    size_t j = 0, mantissa_digits = 0;
    while (j < body.size() && body[j] >= '0' && body[j] <= '9') ++j, ++mantissa_digits;
    if (j < body.size() && body[j] == '.') {
        ++j;
        while (j < body.size() && body[j] >= '0' && body[j] <= '9') ++j, ++mantissa_digits;
    }
    // "5." and ".5" pass, while "." and "e3" have no mantissa digit and are rejected.
    if (mantissa_digits == 0) return std::nullopt;
    if (j < body.size() && (body[j] == 'e' || body[j] == 'E')) {
        ++j;
        if (j < body.size() && (body[j] == '+' || body[j] == '-')) ++j;
        size_t exp_digits = 0;
        while (j < body.size() && body[j] >= '0' && body[j] <= '9') ++j, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (j != body.size()) return std::nullopt;
    std::string s(text);  // NUL-terminated copy, sign included
    locale_t loc = c_numeric_locale();
    double v = loc ? strtod_l(s.c_str(), nullptr, loc) : std::strtod(s.c_str(), nullptr);
    return v;  // overflow gives an infinity, underflow a zero, as decimal parsing should
}

namespace {

// The rules, applied to a variable's text (none: absent or not valid UTF-8).
using Text = std::optional<std::string>;

double f64_rule(const Text& t, double default_value) {
    if (!t) return default_value;
    auto v = parse_f64(*t);
    if (!v) return default_value;
    double x = *v;
    // -0.0 compares equal to 0.0, so both zeros are returned as parsed. NaN fails this test and
    // the next, so it ends at the default, as negatives and infinities do.
    if (x == 0.0) return x;
    if (std::isfinite(x) && x > 0.0) return x;
    return default_value;
}

uint64_t usize_rule(const Text& t, uint64_t default_value) {
    if (!t) return default_value;
    auto v = parse_u64_decimal(*t);
    return v ? *v : default_value;
}

// "1.5" becomes 1, but "-0.5" becomes the default and not 0, since f64_rule replaces negatives
// before the clamp. The default is clamped too.
double unit_rule(const Text& t, double default_value) { return std::clamp(f64_rule(t, default_value), 0.0, 1.0); }

double probability_rule(const Text& t, double default_value) {
    // "0" passes f64_rule and is raised to 0.0001; "1" is lowered to 0.9999.
    return std::clamp(f64_rule(t, default_value), 0.0001, 0.9999);
}

uint64_t limit_rule(const Text& t, uint64_t default_value) {
    if (!t) return default_value;
    auto v = parse_u64_decimal(*t);
    if (!v || *v == 0) return default_value;
    return *v;
}

uint64_t saturating_u64(double x) {
    // Written as a negated test so that NaN gives 0 as well.
    if (!(x > 0.0)) return 0;
    // The constant is 2^64, the first double above the 64-bit range. Converting it or anything
    // larger to uint64_t would be undefined, so the result saturates first.
    if (x >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<uint64_t>(x);
}

double knob_f64_of(const Knob& k, const Text& t) {
    switch (k.parse) {
        case KnobParse::F64: return f64_rule(t, k.real);
        case KnobParse::UnitF64: return unit_rule(t, k.real);
        case KnobParse::Probability: return probability_rule(t, k.real);
        case KnobParse::F64AtLeastOne: return std::max(1.0, f64_rule(t, k.real));
        case KnobParse::SafetyFactor: return parse_token_safety_factor(t);
        // A kind that this reader does not handle gives the float default without looking at the
        // text.
        default: return k.real;
    }
}

uint64_t knob_u64_of(const Knob& k, const Text& t) {
    switch (k.parse) {
        // "0.2" gives 1, "2.9" gives 2 and "1e30" gives UINT64_MAX.
        case KnobParse::CountAtLeastOne: return saturating_u64(std::max(1.0, f64_rule(t, k.real)));
        case KnobParse::Usize: return usize_rule(t, k.integer);
        case KnobParse::TrimmedUsize:
            return t ? usize_rule(std::string(trim_ascii_white_space(*t)), k.integer) : k.integer;
        case KnobParse::Limit: return limit_rule(t, k.integer);
        case KnobParse::U32AtLeastOne: {
            if (!t) return k.integer;
            auto v = parse_u32_decimal(*t);
            if (!v) return k.integer;
            return *v == 0 ? 1 : *v;
        }
        default: return k.integer;
    }
}

// The text a knob read once keeps, taken from the request's environment at its first read.
Text kept_text(const Knob& k) {
    // Held over both the lookup and the environment read, so two threads cannot each make the
    // first read of a name.
    static util::ProcessMutex mu(util::ForkRank::knobs);
    // The keys are views, so a knob's name must stay alive as long as the process, as a string
    // literal does.
    static std::map<std::string_view, Text, std::less<>> kept;
    std::lock_guard lock(mu);
    auto [it, fresh] = kept.try_emplace(k.name);
    // An absent variable is kept as well: if it is unset at the first read, later reads go on
    // giving none.
    if (fresh) it->second = env_text(k.name);
    return it->second;
}

}  // namespace

double env_f64(std::string_view name, double default_value) { return f64_rule(env_text(name), default_value); }

uint64_t env_usize(std::string_view name, uint64_t default_value) {
    return usize_rule(env_text(name), default_value);
}

double env_unit_f64(std::string_view name, double default_value) { return unit_rule(env_text(name), default_value); }

double env_probability(std::string_view name, double default_value) {
    return probability_rule(env_text(name), default_value);
}

uint64_t env_limit(std::string_view name, uint64_t default_value) { return limit_rule(env_text(name), default_value); }

double knob_f64(const Knob& k) { return knob_f64_of(k, env_text(k.name)); }

uint64_t knob_u64(const Knob& k) { return knob_u64_of(k, env_text(k.name)); }

// Only the text is kept. The rule and the default come from the knob passed in on each call.
double kept_f64(const Knob& k) { return knob_f64_of(k, kept_text(k)); }

uint64_t kept_u64(const Knob& k) { return knob_u64_of(k, kept_text(k)); }

std::optional<uint64_t> knob_count(const Knob& k) {
    auto t = env_text(k.name);
    if (!t) return std::nullopt;
    return parse_u64_decimal(*t);
}

std::string knob_text(const Knob& k) { return env_string_or(k.name, k.text); }

bool knob_on(const Knob& k) {
    if (k.parse == KnobParse::Present) {
        // Looks the variable up directly, because env_text would report a value that is not valid
        // UTF-8 as absent.
        const EnvironmentSnapshot environment = current_environment();
        return environment.find(k.name).has_value();
    }
    auto t = env_text(k.name);
    if (!t) return false;
    if (k.parse == KnobParse::Objective) {
        const std::string lower = unicode_lower(*t);
        return lower == "boltzmann" || lower == "boltzmann_modular" || lower == "modular_boltzmann";
    }
    // An exact comparison: case and surrounding white space count.
    return *t == k.text;
}

double parse_token_safety_factor(const std::optional<std::string>& text) noexcept {
    if (!text) return 1.0;
    auto v = parse_f64(*text);
    if (!v || !std::isfinite(*v)) return 1.0;
    // "0.8" and "-3" both give 1.0, while "1.25" stays 1.25.
    return *v < 1.0 ? 1.0 : *v;
}

}  // namespace quarvel
