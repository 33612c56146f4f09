// The Kotlin resolver and its facts caches, receiver types and member lookup, the judgement of one
// mention and the verdict of a caller fragment.
#include "kotlin_bindings.hpp"

#include <algorithm>

#include <unicode/uchar.h>

#include "facts/kotlin_source.hpp"
#include "git/listing.hpp"
#include "git/range.hpp"
#include "kotlin_resolver_state.hpp"

namespace quarvel {

// ---------------------------------------------------------------------------------------------
// Shared helpers.

std::optional<std::string> kotlin_read_file(const KotlinResolver& resolver, std::string_view relative) {
    return read_source_bytes(resolver.git(), join_repo_path(resolver.root(), relative).string(), resolver.root());
}

// Pieces are cut at slashes, and empty and "." pieces are dropped, so "./a//b/" becomes "a/b"
// while "" and "." both become "". A ".." piece is kept as written, not folded into its parent.
std::string kotlin_normal_dir(std::string_view directory) {
    std::string out;
    size_t start = 0;
    // When no slash is left, start ends up at size + 1, which is what stops the loop. With a
    // trailing slash, start equals size for one more round, and that round only yields an empty
    // piece.
    while (start <= directory.size()) {
        size_t slash = directory.find('/', start);
        if (slash == std::string_view::npos) slash = directory.size();
        const std::string_view piece = directory.substr(start, slash - start);
        start = slash + 1;
        if (piece.empty() || piece == ".") continue;
        if (!out.empty()) out.push_back('/');
        out.append(piece);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// The resolver and its facts caches.

KotlinResolver::KotlinResolver(std::string root, const git::GitRun& git)
    : root_(std::move(root)), git_(git), state_(std::make_unique<State>()) {}
// Defined here because the header only forward-declares the state type, and destroying the
// unique_ptr needs the complete type.
KotlinResolver::~KotlinResolver() = default;
// A moved-from resolver holds a null state, so neither its counters nor state() may be used
// afterwards.
KotlinResolver::KotlinResolver(KotlinResolver&&) noexcept = default;

size_t KotlinResolver::files_read() const noexcept { return state_->files_read; }
size_t KotlinResolver::index_builds() const noexcept { return state_->index_builds; }
size_t KotlinResolver::build_files_read() const noexcept { return state_->build_files_read; }

// The cache key is the path text itself, so two spellings of one file are read and stored
// separately. The counter rises on every cache miss, also when the read then fails.
SharedKotlinFacts kotlin_facts_for_path(KotlinResolver& resolver, std::string_view path) {
    auto& state = resolver.state();
    if (auto it = state.facts_by_path.find(path); it != state.facts_by_path.end()) return it->second;
    ++state.files_read;
    SharedKotlinFacts facts;
    if (auto bytes = kotlin_read_file(resolver, path); bytes && is_valid_utf8(*bytes)) {
        facts = kotlin_facts_for_source(*bytes);
    }
    // Null facts are stored too, so an unreadable or non-UTF-8 file is tried only once in the
    // resolver's life.
    state.facts_by_path.insert_or_assign(std::string(path), facts);
    return facts;
}

SharedKotlinFacts kotlin_facts_at_revision(KotlinResolver& resolver, std::string_view revision, std::string_view path) {
    auto& state = resolver.state();
    auto key = std::make_pair(std::string(revision), std::string(path));
    if (auto it = state.facts_by_revision.find(key); it != state.facts_by_revision.end()) return it->second;
    SharedKotlinFacts facts;
    // A refused revision never reaches git and does not count as a read, but its null answer is
    // still cached below.
    if (git::validate_revision(revision).ok()) {
        ++state.files_read;
        // The blob reader is created on the first revision read and kept in the state, so later
        // reads share it.
        if (!state.blob_reader) state.blob_reader.emplace(resolver.git().stop, resolver.root());
        std::optional<std::string> text;
        // The shared reader is tried first, and git show is the fallback when it fails. If both
        // fail, text stays empty and the facts stay null.
        if (auto blob = state.blob_reader->read_blob_at_revision(resolver.git(), revision, path); blob.ok()) {
            text = utf8_lossy(*blob);
        } else if (auto shown = git::show_file_text(resolver.git(), resolver.root(), revision, path); shown.ok()) {
            text = std::move(*shown);
        }
        if (text) facts = kotlin_facts_for_source(*text);
    }
    state.facts_by_revision.insert_or_assign(std::move(key), facts);
    return facts;
}

// The line is looked up in the file as the resolver's source sees it, not at some other revision.
// The declaration is copied, so the result does not depend on the cached facts staying alive.
std::optional<KotlinDefinition> kotlin_declaration_at(KotlinResolver& resolver, std::string_view path,
                                                      std::string_view name, uint32_t line) {
    const SharedKotlinFacts facts = kotlin_facts_for_path(resolver, path);
    if (!facts) return std::nullopt;
    const KotlinDeclaration* declaration = innermost_declaration_at_line(facts->declarations, name, line);
    if (declaration == nullptr) return std::nullopt;
    return KotlinDefinition{*declaration, std::string(path), facts->package};
}

// ---------------------------------------------------------------------------------------------
// Receiver types and member lookup.

std::vector<KotlinTypeRef> enclosing_type_refs(std::string_view path, std::span<const KotlinDeclaration> declarations,
                                               uint64_t offset) {
    // The result runs from the innermost type outward and holds the types whose members a bare
    // name at the offset can reach through an implicit this.
    std::vector<const KotlinDeclaration*> holding;
    for (const auto& d : declarations) {
        // A type alias has no body and so cannot enclose anything. The byte range is half-open: an
        // offset equal to end_byte is already outside.
        if (is_kotlin_type_kind(d.kind) && d.kind != "typealias" && d.start_byte <= offset && offset < d.end_byte) {
            holding.push_back(&d);
        }
    }
    // All held ranges contain the same offset, so for nested declarations the shorter one is the
    // inner one. Callers rely on this order when they take front() as the type of this.
    std::stable_sort(holding.begin(), holding.end(), [](const KotlinDeclaration* a, const KotlinDeclaration* b) {
        const uint64_t la = a->end_byte > a->start_byte ? a->end_byte - a->start_byte : 0;
        const uint64_t lb = b->end_byte > b->start_byte ? b->end_byte - b->start_byte : 0;
        return la < lb;
    });
    std::vector<KotlinTypeRef> out;
    for (const KotlinDeclaration* d : holding) {
        out.push_back({std::string(path), d->name, d->enclosing_names});
        // Only an inner class carries a reference to its outer instance. For inner class C in
        // nested class B in class A, the result is C, then B, and A is left out because B is not
        // inner.
        if (!d->is_inner) break;
    }
    return out;
}

// Looks among the type's own declarations first and then depth-first through its supertypes in
// their listed order, so a member declared nearer hides an inherited one. The returned path is
// that of the file declaring the member, which may differ from type.path.
std::optional<KotlinMember> find_kotlin_member(KotlinResolver& resolver, const KotlinTypeRef& type,
                                               std::string_view name, uint32_t depth) {
    // The depth limit also ends cyclic supertype chains: depths 0 to 6 are searched. An external
    // type has an empty path and thus no file to search.
    if (depth >= KOTLIN_SUPERTYPE_MAX_DEPTH || type.path.empty()) return std::nullopt;
    const SharedKotlinFacts facts = kotlin_facts_for_path(resolver, type.path);
    if (!facts) return std::nullopt;
    // Members list their whole chain of owners, so for type Inner inside Outer the wanted
    // enclosing_names are Outer, Inner. Comparing the full chain keeps members of deeper nested
    // types out.
    std::vector<std::string> owner = type.enclosing_names;
    owner.push_back(type.name);
    for (const auto& d : facts->declarations) {
        if (d.name == name && d.enclosing_names == owner && !is_kotlin_type_kind(d.kind)) {
            return KotlinMember{type.path, d};
        }
    }
    for (const auto& entry : facts->supertypes) {
        if (entry.type_name != type.name) continue;
        for (const std::string& supertype : entry.supertype_names) {
            // A supertype name is resolved with the imports and package of the file that declares
            // the subtype, since it was written there. Names without a declaration in the
            // repository are skipped.
            if (auto st = find_kotlin_type_declaration(resolver, type.path, *facts, supertype)) {
                if (auto member = find_kotlin_member(resolver, *st, name, depth + 1)) return member;
            }
        }
        break;
    }
    return std::nullopt;
}

std::optional<KotlinTypeRef> kotlin_call_result_type(KotlinResolver& resolver, std::string_view path,
                                                     const KotlinFacts& facts, std::string_view callee,
                                                     uint64_t offset) {
    // A capitalised callee is taken for a constructor call, so Foo() has type Foo. No function of
    // that name is then considered.
    if (starts_with_uppercase(callee)) return find_kotlin_type_declaration(resolver, path, facts, callee);
    std::optional<KotlinMember> function;
    for (const KotlinTypeRef& type : enclosing_type_refs(path, facts.declarations, offset)) {
        auto member = find_kotlin_member(resolver, type, callee, 0);
        // A member of the same name that is not a function does not end the search, which goes on
        // with the next enclosing type.
        if (member && member->declaration.kind == "fun") {
            function = std::move(member);
            break;
        }
    }
    // Top-level functions are considered only after the enclosing types, and only those of this
    // same file.
    if (!function) {
        for (const auto& d : facts.declarations) {
            if (d.kind == "fun" && d.enclosing_names.empty() && d.name == callee) {
                function = KotlinMember{std::string(path), d};
                break;
            }
        }
    }
    // Return types are not inferred from bodies: a function without a written type gives no
    // result.
    if (!function || !function->declaration.declared_type) return std::nullopt;
    // The function may be inherited from another file, and its return type must be read with that
    // file's imports, not the caller's.
    const SharedKotlinFacts function_facts = kotlin_facts_for_path(resolver, function->path);
    if (!function_facts) return std::nullopt;
    return resolve_kotlin_type_name(resolver, function->path, *function_facts, *function->declaration.declared_type);
}

// A written type wins over the initializer. Otherwise the type is that of the initializer's call,
// whose receiver, if it has one, must be typed first.
std::optional<KotlinTypeRef> kotlin_value_type(KotlinResolver& resolver, std::string_view path,
                                               const KotlinFacts& facts,
                                               const std::optional<std::string>& declared_type,
                                               const std::optional<KotlinInitializerCall>& call, uint64_t offset) {
    if (declared_type) return resolve_kotlin_type_name(resolver, path, facts, *declared_type);
    if (!call) return std::nullopt;
    if (!call->receiver) return kotlin_call_result_type(resolver, path, facts, call->callee, offset);
    auto& state = resolver.state();
    // Typing a receiver can lead back here through kotlin_name_type, for instance when two
    // properties are initialised from calls on each other. The counter lives in the resolver state
    // because the recursion passes through several functions, and it ends such loops with no
    // answer.
    if (state.value_type_depth > 3) return std::nullopt;
    ++state.value_type_depth;
    const auto receiver_type = kotlin_name_type(resolver, path, facts, *call->receiver, offset);
    // There is no return between the increment and this decrement. One added there would leave the
    // counter raised and shrink the allowed depth for later lookups.
    --state.value_type_depth;
    if (!receiver_type) return std::nullopt;
    const auto member = find_kotlin_member(resolver, *receiver_type, call->callee, 0);
    if (!member || member->declaration.kind != "fun" || !member->declaration.declared_type) return std::nullopt;
    // As with plain calls, the return type is resolved in the file declaring the member.
    const SharedKotlinFacts member_facts = kotlin_facts_for_path(resolver, member->path);
    if (!member_facts) return std::nullopt;
    return resolve_kotlin_type_name(resolver, member->path, *member_facts, *member->declaration.declared_type);
}

std::optional<KotlinTypeRef> kotlin_property_type(KotlinResolver& resolver, const KotlinTypeRef& type,
                                                  std::string_view name) {
    const auto member = find_kotlin_member(resolver, type, name, 0);
    if (!member || member->declaration.kind != "property") return std::nullopt;
    const SharedKotlinFacts facts = kotlin_facts_for_path(resolver, member->path);
    if (!facts) return std::nullopt;
    // The initializer is evaluated at the property's own position in its own file, so that its
    // names resolve there and not in the scope of the mention.
    return kotlin_value_type(resolver, member->path, *facts, member->declaration.declared_type,
                             member->declaration.initializer_call, member->declaration.start_byte);
}

// Scopes are tried from the inside out: local bindings, properties of the enclosing types,
// top-level properties of this file, and last a type of that name.
std::optional<KotlinTypeRef> kotlin_name_type(KotlinResolver& resolver, std::string_view path, const KotlinFacts& facts,
                                              std::string_view name, uint64_t offset) {
    if (name.empty()) return std::nullopt;
    // A matching local ends the search even if its type cannot be told, since it hides every outer
    // declaration of the name.
    if (const KotlinLocalBinding* local = innermost_local_binding(facts.local_bindings, name, offset)) {
        // The initializer is looked at from one byte before the binding becomes visible, so in val
        // x = x.copy() the right-hand x means an outer one and not the local itself. A binding
        // visible from 0 stays at 0, as the unsigned subtraction would wrap.
        const uint64_t at = local->visible_from == 0 ? 0 : local->visible_from - 1;
        return kotlin_value_type(resolver, path, facts, local->declared_type, local->initializer_call, at);
    }
    for (const KotlinTypeRef& type : enclosing_type_refs(path, facts.declarations, offset)) {
        // Unlike a local, a property whose type cannot be told does not stop the search, and the
        // next scope is tried.
        if (auto found = kotlin_property_type(resolver, type, name)) return found;
    }
    for (const auto& d : facts.declarations) {
        if (d.kind == "property" && d.enclosing_names.empty() && d.name == name) {
            return kotlin_value_type(resolver, path, facts, d.declared_type, d.initializer_call, offset);
        }
    }
    // A capitalised name that is no known value is read as the type itself, as in Repo.create(),
    // where the receiver is an object or a class with a companion.
    if (starts_with_uppercase(name)) return find_kotlin_type_declaration(resolver, path, facts, name);
    return std::nullopt;
}

// Turns the written form of a receiver into a type. No answer means the type is unknown, and a
// form not handled here, such as an absent receiver, ends the same way, so callers treat implicit
// receivers themselves.
std::optional<KotlinTypeRef> kotlin_receiver_type(KotlinResolver& resolver, std::string_view path,
                                                  const KotlinFacts& facts, uint64_t offset,
                                                  const KotlinReceiver& receiver) {
    using namespace kotlin_receiver;
    auto first_enclosing = [&]() -> std::optional<KotlinTypeRef> {
        auto types = enclosing_type_refs(path, facts.declarations, offset);
        if (types.empty()) return std::nullopt;
        return std::move(types.front());
    };
    if (const auto* named = std::get_if<Named>(&receiver)) return kotlin_name_type(resolver, path, facts, named->name, offset);
    if (std::holds_alternative<This>(receiver)) return first_enclosing();
    // Only the first segment is looked up by scope, and each later one is a property of the type
    // before it. For this.repo.client the steps are the enclosing type, the type of its repo, then
    // the type of that type's client.
    if (const auto* chain = std::get_if<Path>(&receiver)) {
        if (chain->segments.empty()) return std::nullopt;
        std::optional<KotlinTypeRef> current = chain->segments.front() == "this"
                                                   ? first_enclosing()
                                                   : kotlin_name_type(resolver, path, facts, chain->segments.front(), offset);
        // The first segment without a type ends the walk, and the whole chain is then unknown.
        for (size_t i = 1; current && i < chain->segments.size(); ++i) {
            current = kotlin_property_type(resolver, *current, chain->segments[i]);
        }
        return current;
    }
    if (const auto* call = std::get_if<CallResult>(&receiver)) {
        return kotlin_call_result_type(resolver, path, facts, call->callee, offset);
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// One mention against one definition.

namespace {

using namespace kotlin_receiver;

// The name an import brings into the file: the alias if there is one, else the last segment, so
// a.b.C is visible as C.
std::string_view import_visible_name(const KotlinImport& import) {
    if (import.alias) return *import.alias;
    const size_t dot = import.path.rfind('.');
    return dot == std::string::npos ? std::string_view(import.path) : std::string_view(import.path).substr(dot + 1);
}

std::string_view last_segment(std::string_view dotted) {
    const size_t dot = dotted.rfind('.');
    return dot == std::string_view::npos ? dotted : dotted.substr(dot + 1);
}

bool reaches(KotlinResolver& resolver, const KotlinTypeRef& from, const KotlinTypeRef& to) {
    return kotlin_declarations_named(resolver, from, to, 0);
}

// Decides in two steps: whether the mention names the target type at all, and then whether the
// caller's module can see it.
BindingOutcome type_or_constructor(KotlinResolver& resolver, std::string_view caller_path, const KotlinFacts& caller,
                                   const KotlinReference& reference, const KotlinDefinition& definition) {
    const KotlinDeclaration& d = definition.declaration;
    KotlinTypeRef target;
    // A constructor is mentioned through its class, so the owning type is what gets compared.
    if (d.kind == "constructor") {
        auto owner = enclosing_type_ref(definition);
        if (!owner) return BindingOutcome::not_bound();
        target = std::move(*owner);
    } else {
        target = {definition.path, d.name, d.enclosing_names};
    }
    KotlinTypeRef found;
    if (const auto* path = std::get_if<Path>(&reference.receiver)) {
        std::vector<std::string> parts = path->segments;
        parts.push_back(reference.name);
        std::string qualified;
        for (size_t i = 0; i < parts.size(); ++i) {
            if (i > 0) qualified.push_back('.');
            qualified.append(parts[i]);
        }
        const std::optional<std::string> last_written =
            path->segments.empty() ? std::nullopt : std::optional<std::string>(path->segments.back());
        const std::optional<std::string> last_enclosing =
            target.enclosing_names.empty() ? std::nullopt : std::optional<std::string>(target.enclosing_names.back());
        // A written path is accepted if it is the full qualified name or if its last segment is
        // the type directly around the target. Outer.Inner thus matches Inner in a.b.Outer by the
        // second test, while a top-level a.b.Foo has no enclosing type and needs the full name.
        if (qualified != kotlin_qualified_name(definition) && last_written != last_enclosing) {
            return BindingOutcome::not_bound();
        }
        found = target;
    } else if (std::holds_alternative<Absent>(reference.receiver)) {
        auto declaration = find_kotlin_type_declaration(resolver, caller_path, caller, reference.name);
        if (!declaration) return BindingOutcome::not_bound();
        found = std::move(*declaration);
    } else {
        return BindingOutcome::not_bound();
    }
    // This can only fail for a bare name, which may resolve to another type of the same name. In
    // the path branch found was copied from target.
    if (!(found == target)) return BindingOutcome::not_bound();
    if (found.path == caller_path) return BindingOutcome::bound();
    for (const auto& import : caller.imports) {
        if (!import.is_wildcard && import_visible_name(import) == reference.name) return BindingOutcome::bound();
    }
    // The name has already been resolved to the target, so only the same-package case, which needs
    // no import, is left to the check of module dependencies.
    if (caller.package != definition.package) return BindingOutcome::bound();
    return project_dependency_outcome(resolver, caller_path, definition.path);
}

BindingOutcome member(KotlinResolver& resolver, std::string_view caller_path, const KotlinFacts& caller,
                      const KotlinReference& reference, const KotlinDefinition& definition) {
    const BindingOutcome receiver_unresolved = BindingOutcome::unresolved(binding_reason::RECEIVER_UNRESOLVED);
    // The dereference is unchecked and relies on the caller sending only definitions with
    // non-empty enclosing_names here.
    const KotlinTypeRef owner = *enclosing_type_ref(definition);
    std::optional<KotlinTypeRef> receiver_type;
    // A bare mention has an implicit receiver, which may be any of the enclosing types. The first
    // that is the owner or inherits from it is taken.
    if (std::holds_alternative<Absent>(reference.receiver)) {
        const auto candidates = enclosing_type_refs(caller_path, caller.declarations, reference.offset);
        if (candidates.empty()) return BindingOutcome::not_bound();
        for (const auto& candidate : candidates) {
            if (candidate == owner || reaches(resolver, candidate, owner)) {
                receiver_type = candidate;
                break;
            }
        }
        // With no fitting type the innermost one stands in, so that the companion and override
        // checks below still have a type to compare.
        if (!receiver_type) receiver_type = candidates.front();
    } else if (std::holds_alternative<This>(reference.receiver)) {
        auto candidates = enclosing_type_refs(caller_path, caller.declarations, reference.offset);
        if (!candidates.empty()) receiver_type = std::move(candidates.front());
    } else {
        receiver_type = kotlin_receiver_type(resolver, caller_path, caller, reference.offset, reference.receiver);
    }

    if (!receiver_type) {
        // A bare name or type mention is too weak a hint without a known receiver. Calls and
        // callable references go on and may end as unresolved.
        if (reference.kind == KotlinReferenceKind::Name || reference.kind == KotlinReferenceKind::Type) {
            return BindingOutcome::not_bound();
        }
        if (caller.package == definition.package) return receiver_unresolved;
        // From another package, an untyped receiver counts as unresolved only if the caller file
        // shows some trace of the owner or of its direct supertypes. Otherwise every call of a
        // common name such as get would be reported.
        StringSet owner_names{owner.name};
        if (const SharedKotlinFacts owner_facts = kotlin_facts_for_path(resolver, owner.path)) {
            for (const auto& entry : owner_facts->supertypes) {
                if (entry.type_name == owner.name) {
                    owner_names.insert(entry.supertype_names.begin(), entry.supertype_names.end());
                    break;
                }
            }
        }
        bool mentions_owner = caller_path == definition.path;
        for (const auto& r : caller.references) {
            if (mentions_owner) break;
            mentions_owner = owner_names.contains(r.name);
        }
        for (const auto& import : caller.imports) {
            if (mentions_owner) break;
            // The import's path is compared, not its alias, so import a.Repo as R still counts as
            // a trace of Repo.
            mentions_owner = owner_names.contains(last_segment(import.path));
        }
        return mentions_owner ? receiver_unresolved : BindingOutcome::not_bound();
    }

    if (*receiver_type == owner || reaches(resolver, *receiver_type, owner)) return BindingOutcome::bound();
    const auto& enclosing = definition.declaration.enclosing_names;
    // Companion members are called on the class holding the companion. With enclosing_names Repo,
    // Companion the owner is Companion and the holder is Repo with nothing around it, so
    // Repo.create() binds although the receiver type is Repo.
    if (enclosing.size() >= 2) {
        if (const SharedKotlinFacts facts = kotlin_facts_for_path(resolver, definition.path)) {
            const bool companion = std::any_of(facts->declarations.begin(), facts->declarations.end(),
                                               [&](const KotlinDeclaration& d) {
                                                   return d.kind == "companion" && d.name == owner.name &&
                                                          d.enclosing_names == owner.enclosing_names;
                                               });
            if (companion) {
                const KotlinTypeRef holder{definition.path, enclosing[enclosing.size() - 2],
                                           {enclosing.begin(), enclosing.end() - 2}};
                if (*receiver_type == holder || reaches(resolver, *receiver_type, holder)) return BindingOutcome::bound();
            }
        }
    }
    // The receiver has a supertype of the owner as its static type, so the call may or may not
    // land in this override at run time. With s typed as Shape, s.area() against Circle.area gives
    // an unresolved dispatch, not a binding.
    if (definition.declaration.is_override && reaches(resolver, owner, *receiver_type)) {
        return BindingOutcome::unresolved(binding_reason::DISPATCH);
    }
    return BindingOutcome::not_bound();
}

BindingOutcome extension(KotlinResolver& resolver, std::string_view caller_path, const KotlinFacts& caller,
                         const KotlinReference& reference, const KotlinDefinition& definition) {
    // Visibility is judged first, and this outcome is also the final answer when the receiver
    // fits. An unresolved import therefore stays unresolved.
    const BindingOutcome import = kotlin_import_outcome(resolver, caller_path, caller, reference.name, definition);
    if (import.kind == BindingKind::NotBound) return import;
    const std::string& receiver_text = *definition.declaration.receiver_type;
    const KotlinTypeRef extended = resolve_kotlin_type_name(resolver, caller_path, caller, receiver_text);
    std::optional<KotlinTypeRef> receiver_type;
    if (std::holds_alternative<Absent>(reference.receiver)) {
        auto types = enclosing_type_refs(caller_path, caller.declarations, reference.offset);
        if (!types.empty()) receiver_type = std::move(types.front());
    } else {
        receiver_type = kotlin_receiver_type(resolver, caller_path, caller, reference.offset, reference.receiver);
    }
    if (!receiver_type) return BindingOutcome::unresolved(binding_reason::RECEIVER_UNRESOLVED);
    // An extended type known only by name is matched by name alone. One found in the repository
    // must also agree in file and nesting, or be a supertype of the receiver.
    const bool fits = (receiver_type->name == extended.name &&
                       (extended.path.empty() || (receiver_type->path == extended.path &&
                                                  receiver_type->enclosing_names == extended.enclosing_names))) ||
                      reaches(resolver, *receiver_type, extended);
    if (!fits) return BindingOutcome::not_bound();
    // In Kotlin a member wins over an extension, so a member of that name, own or inherited, takes
    // the mention away.
    if (find_kotlin_member(resolver, *receiver_type, definition.declaration.name, 0)) return BindingOutcome::not_bound();
    return import;
}

// A top-level declaration is reached either bare, under the import rules, or with its package
// written out: a.b.load() binds to load in package a.b. A file without a package has no such
// qualified form.
BindingOutcome top_level(KotlinResolver& resolver, std::string_view caller_path, const KotlinFacts& caller,
                         const KotlinReference& reference, const KotlinDefinition& definition) {
    if (std::holds_alternative<Absent>(reference.receiver)) {
        return kotlin_import_outcome(resolver, caller_path, caller, reference.name, definition);
    }
    if (const auto* path = std::get_if<Path>(&reference.receiver)) {
        if (!definition.package) return BindingOutcome::not_bound();
        std::string joined;
        for (size_t i = 0; i < path->segments.size(); ++i) {
            if (i > 0) joined.push_back('.');
            joined.append(path->segments[i]);
        }
        return joined == *definition.package ? BindingOutcome::bound() : BindingOutcome::not_bound();
    }
    return BindingOutcome::not_bound();
}

bool internal_visible(KotlinResolver& resolver, std::string_view caller_path, std::string_view definition_path) {
    const auto a = kotlin_module_dir(resolver, caller_path);
    const auto b = kotlin_module_dir(resolver, definition_path);
    // Two files outside any build module count as one module, while a file inside a module never
    // shares internal names with one outside.
    if (!a && !b) return true;
    if (!a || !b) return false;
    return *a == *b;
}

}  // namespace

// The cheap exclusions come first, then one judge is chosen by the definition's kind, and a bound
// function is finally checked for overloads.
BindingOutcome kotlin_reference_outcome(KotlinResolver& resolver, std::string_view caller_path,
                                        const KotlinFacts& caller, const KotlinReference& reference,
                                        const KotlinDefinition& definition) {
    const KotlinDeclaration& d = definition.declaration;
    // A local binding in scope hides outer declarations, but only for a bare mention: in x.name
    // the local called name plays no part.
    if (std::holds_alternative<Absent>(reference.receiver) &&
        innermost_local_binding(caller.local_bindings, reference.name, reference.offset) != nullptr) {
        return BindingOutcome::not_bound();
    }
    if (d.effective_visibility == KotlinVisibility::Private && caller_path != definition.path) {
        return BindingOutcome::not_bound();
    }
    if (d.effective_visibility == KotlinVisibility::Internal &&
        !internal_visible(resolver, caller_path, definition.path)) {
        return BindingOutcome::not_bound();
    }

    BindingOutcome outcome;
    // The order of these tests matters. Nested types have enclosing names too and must not be
    // judged as members, and an extension declared inside a class is judged as a member, not as a
    // top-level extension.
    if (d.kind == "constructor" || is_kotlin_type_kind(d.kind)) {
        outcome = type_or_constructor(resolver, caller_path, caller, reference, definition);
    } else if (!d.enclosing_names.empty()) {
        outcome = member(resolver, caller_path, caller, reference, definition);
    } else if (d.receiver_type) {
        outcome = extension(resolver, caller_path, caller, reference, definition);
    } else {
        outcome = top_level(resolver, caller_path, caller, reference, definition);
    }

    if (outcome.kind == BindingKind::Bound && d.kind == "fun") {
        if (const SharedKotlinFacts facts = kotlin_facts_for_path(resolver, definition.path)) {
            // Overloads share name, owner and extended type. The count includes the definition
            // itself, so 2 means one more candidate, and arguments are not compared to choose
            // between them.
            const auto overloads = std::count_if(facts->declarations.begin(), facts->declarations.end(),
                                                 [&](const KotlinDeclaration& other) {
                                                     return other.kind == "fun" && other.name == d.name &&
                                                            other.enclosing_names == d.enclosing_names &&
                                                            other.receiver_type == d.receiver_type;
                                                 });
            if (overloads >= 2) return BindingOutcome::unresolved(binding_reason::OVERLOADED);
        }
    }
    return outcome;
}

// ---------------------------------------------------------------------------------------------
// Verdicts of caller fragments.

std::vector<std::string> kotlin_reference_names(std::span<const KotlinImport> imports,
                                                const KotlinDefinition& definition) {
    // These names are only a first filter on mentions, and each hit is still judged in full. With
    // import a.b.load as fetch, the names for a.b.load are load and fetch.
    std::vector<std::string> names{definition.declaration.name};
    // Calls write the class name, not the constructor's own name, so the owner's name is added.
    if (definition.declaration.kind == "constructor" && !definition.declaration.enclosing_names.empty()) {
        names.push_back(definition.declaration.enclosing_names.back());
    }
    const std::string qualified = kotlin_qualified_name(definition);
    for (const auto& import : imports) {
        if (import.path == qualified && import.alias) names.push_back(*import.alias);
    }
    return names;
}

namespace {

// Whether a mention of this kind is judged against a definition of this kind, and its mark.
std::optional<bool> mention_mark(KotlinReferenceKind mention, std::string_view kind) {
    // No value means the pair is not judged at all. The true or false is handed on with the
    // outcome when it is merged into the verdict.
    const bool type_kind = is_kotlin_type_kind(kind);
    switch (mention) {
        case KotlinReferenceKind::Call:
            // A property can hold a function and so be called, and calling a type name is a
            // constructor call.
            if (kind == "fun" || kind == "constructor" || kind == "property" || type_kind) return false;
            return std::nullopt;
        case KotlinReferenceKind::Name:
            if (kind == "property") return false;
            if (type_kind) return true;
            return std::nullopt;
        case KotlinReferenceKind::Type:
            if (type_kind || kind == "constructor") return true;
            return std::nullopt;
        case KotlinReferenceKind::CallableReference:
            // A callable reference such as ::load can name a function, a property or a
            // constructor, so the definition's kind is not checked here.
            return true;
    }
    return std::nullopt;
}

}  // namespace

// Walks the mentions within the fragment's lines, filters them by name, place and kind, and merges
// the outcomes that are not NotBound into one verdict. A caller file without facts gives the
// default verdict.
BindingVerdict resolve_kotlin_reference(KotlinResolver& resolver, std::string_view caller_path, uint32_t start_line,
                                        uint32_t end_line, const KotlinDefinition& definition) {
    BindingVerdict verdict;
    const SharedKotlinFacts facts = kotlin_facts_for_path(resolver, caller_path);
    if (!facts) return verdict;
    const std::vector<std::string> names = kotlin_reference_names(facts->imports, definition);
    const bool own_file = caller_path == definition.path;
    const auto& references = facts->references;
    // The binary search needs the references sorted by line, and the loop below stops at the first
    // one past end_line for the same reason.
    auto it = std::lower_bound(references.begin(), references.end(), start_line,
                               [](const KotlinReference& r, uint32_t line) { return r.line < line; });
    for (; it != references.end() && it->line <= end_line; ++it) {
        const KotlinReference& reference = *it;
        if (std::find(names.begin(), names.end(), reference.name) == names.end()) continue;
        // Mentions inside the definition itself, such as a recursive call, are not uses by a
        // caller. Offsets are comparable only within one file, hence the check of own_file.
        if (own_file && definition.declaration.start_byte <= reference.offset &&
            reference.offset < definition.declaration.end_byte) {
            continue;
        }
        const auto mark = mention_mark(reference.kind, definition.declaration.kind);
        if (!mark) continue;
        const BindingOutcome outcome = kotlin_reference_outcome(resolver, caller_path, *facts, reference, definition);
        if (outcome.kind == BindingKind::NotBound) continue;
        merge_binding_outcome(verdict, outcome, *mark, reference.line);
    }
    return verdict;
}

}  // namespace quarvel
