/*
 * Finds the annotation or decorator through which a framework may call a definition. Paths with
 * the JVM mark go by a table of known registration names, and a hit counts only if the file also
 * imports that name from a framework. Other paths work the opposite way: a leading decorator
 * counts unless it is listed as plain, first on the definition, then on its enclosing type.
 */
#include "impact/registrations.hpp"

#include <algorithm>
#include <array>

#include "impact/definition_shape.hpp"
#include "impact/kotlin_definition.hpp"
#include "impact/vocabulary.hpp"
#include "util/language_table.hpp"
#include "util/lines.hpp"
#include "util/path_text.hpp"

namespace quarvel::impact {
namespace {

// Names are compared whole and with case, which is why both "GET" and "Get" are listed. The array
// size is written out and has to grow with the list.
constexpr std::array<std::string_view, 37> REGISTRATION_ANNOTATIONS = {
    "RequestMapping", "GetMapping",       "PostMapping",   "PutMapping",          "DeleteMapping",
    "PatchMapping",   "Scheduled",        "EventListener", "TransactionalEventListener",
    "KafkaListener",  "RabbitListener",   "JmsListener",   "SqsListener",         "ExceptionHandler",
    "MessageMapping", "SubscribeMapping", "QueryMapping",  "MutationMapping",     "SubscriptionMapping",
    "SchemaMapping",  "BatchMapping",     "Bean",          "PostConstruct",       "PreDestroy",
    "Tool",           "GET",              "POST",          "PUT",                 "DELETE",
    "PATCH",          "HEAD",             "OPTIONS",       "Get",                 "Post",
    "Put",            "Delete",           "Patch",
};

// Matched against the part after the last dot, hence short entries such as "setter" for
// "@size.setter" and "s" for "@attr.s".
constexpr std::array<std::string_view, 39> PLAIN_DECORATORS = {
    "property",  "staticmethod",   "classmethod",        "dataclass",         "abstractmethod",
    "override",  "cached_property", "wraps",             "lru_cache",         "cache",
    "total_ordering", "final",      "overload",          "contextmanager",    "asynccontextmanager",
    "Override",  "Deprecated",      "SuppressWarnings",  "FunctionalInterface", "setter",
    "getter",    "deleter",         "s",                 "attrs",             "define",
    "frozen",    "mutable",         "unique",            "Data",              "Value",
    "Getter",    "Setter",          "Builder",           "Slf4j",             "ToString",
    "EqualsAndHashCode", "NoArgsConstructor", "AllArgsConstructor", "RequiredArgsConstructor",
};

template <size_t N>
bool in_table(const std::array<std::string_view, N>& table, std::string_view name) {
    return std::find(table.begin(), table.end(), name) != table.end();
}

// The whole name of an annotation line ("@a.b(x)" gives "a.b").
std::string_view annotation_name(std::string_view trimmed) {
    std::string_view name = trimmed.substr(1);
    size_t end = 0;
    // Trimming the rest makes it shorter only if it starts with white space, so the comparison
    // finds the end of the name for Unicode spaces too. "@app.route(x)" stops at the parenthesis
    // and gives "app.route".
    while (end < name.size() && name[end] != '(' && trim_start_unicode_white_space(name.substr(end)).size() == name.size() - end)
        ++end;
    return name.substr(0, end);
}

bool is_jvm_path(std::string_view path) {
    return util::path_has_mark(path, Mark::jvm_registered);
}

}  // namespace

std::optional<std::string> registration_decorator(std::string_view text) {
    util::LineReader reader(text, util::LineCr::AtLineEnd);
    for (std::string_view line; reader.next(line);) {
        const std::string_view trimmed = trim_start_unicode_white_space(line);
        if (trimmed.empty()) continue;
        // The first non-blank line without "@" ends the search, so decorators further down, inside
        // a body, are not taken for the definition's own.
        if (!trimmed.starts_with('@')) break;
        const std::string_view name = annotation_name(trimmed);
        if (name.empty()) continue;
        const size_t dot = name.rfind('.');
        const std::string_view short_name = dot == std::string_view::npos ? name : name.substr(dot + 1);
        // The table sees the short name, while the "pytest." test and the result use the whole
        // one: "functools.wraps" is skipped as "wraps", and "app.route" is returned with its dot.
        if (in_table(PLAIN_DECORATORS, short_name) || name.starts_with("pytest.")) continue;
        return std::string(name);
    }
    return std::nullopt;
}

std::optional<std::string> registered_by_for(const ImpactFileIndex& index, const Fragment& definition,
                                             BindingResolvers* resolvers) {
    // The whole file's fragments are needed because the import that confirms an annotation may lie
    // in another fragment than the definition.
    const std::span<const Fragment* const> file = index.fragments_of(definition.path());
    if (is_jvm_path(definition.path())) {
        std::vector<std::string> names;
        std::optional<KotlinDefinition> declaration;
        if (resolvers && resolvers->kotlin && is_kotlin_path(definition.path()))
            declaration = kotlin_declaration_for(*resolvers->kotlin, resolvers->root, definition);
        if (declaration) {
            // A declaration that was found is final: even if it has no annotations, the text lines
            // are not read as well.
            names = declaration->declaration.annotations;
        } else {
            AnnotationNames lines(definition.content_view());
            while (std::optional<std::string> name = lines.next()) names.push_back(std::move(*name));
        }
        for (const std::string& name : names) {
            // Annotations are tried in order, and one whose import isn't found does not stop a
            // later one from matching.
            if (name.empty() || !in_table(REGISTRATION_ANNOTATIONS, name)) continue;
            for (const Fragment* f : file)
                if (imports_framework_name(f->content_view(), name)) return name;
        }
        // JVM files end here and do not go on to the decorator rules, under which a name would
        // count without a framework import.
        return std::nullopt;
    }
    if (std::optional<std::string> own = registration_decorator(definition.content_view())) return own;
    // Reached only when the definition has no registering decorator of its own, so its own takes
    // precedence over the type's.
    if (const Fragment* owner = enclosing_type_fragment(definition, index.holders_of(definition.path())))
        return registration_decorator(owner->content_view());
    return std::nullopt;
}

}  // namespace quarvel::impact
