// Configuration and infrastructure builders: the key reader, the literal matcher, manifest reading, the
// path rules (judged inside the repository, not on the checkout's own folders), the chart-root walk, the
// Terraform module bound, the specificity rules of configuration keys, and hostile inputs for the
// multi-line block patterns.
#include <gtest/gtest.h>

#include <random>

#include <filesystem>
#include <fstream>
#include <map>

#include "edges/config_edges/buildsystem.hpp"
#include "edges/config_edges/cicd.hpp"
#include "edges/config_edges/config_keys.hpp"
#include "edges/config_edges/configtocode.hpp"
#include "edges/config_edges/docker.hpp"
#include "edges/config_edges/helm.hpp"
#include "edges/config_edges/kubernetes.hpp"
#include "edges/config_edges/kubernetes_manifest.hpp"
#include "edges/semantic/ansible.hpp"
#include "edges/semantic/terraform.hpp"
#include "edges/weights.hpp"
#include "support/git_test_support.hpp"
#include "util/literal_matcher.hpp"
#include "util/path_text.hpp"
#include "util/request_services.hpp"
#include "support/test_request.hpp"

namespace quarvel::edges {
namespace config_edges_test {
namespace {

using git::testing::TempDir;
namespace fs = std::filesystem;

Fragment frag(std::string path, std::string content, uint32_t start = 1, uint32_t tokens = 0) {
    Fragment f;
    const auto lines = static_cast<uint32_t>(std::count(content.begin(), content.end(), '\n'));
    f.id = fragment_id_for(make_shared_string(std::move(path)), start, start + (lines > 0 ? lines - 1 : 0));
    f.content = make_shared_string(std::move(content));
    f.token_count = tokens;
    return f;
}

double weight(const EdgeDict& e, const Fragment& a, const Fragment& b) {
    auto it = e.find(EdgeKey{a.id, b.id});
    return it == e.end() ? 0.0 : it->second;
}

void write_file(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

std::map<std::string, bool> keys_of(std::string_view ext, std::string_view text) {
    std::map<std::string, bool> out;
    for (const auto& [k, v] : extract_config_keys(ext, text, test_requests::never_stops())) out.emplace(k, v);
    return out;
}

TEST(ConfigKeys, Extraction) {
    using Keys = std::map<std::string, bool>;
    const struct {
        std::string_view ext;
        std::string_view text;
        Keys want;
    } cases[] = {
        {".yaml", "server_port: 8080\nport: 80\n",
         {{"server_port", true}, {"server", false}, {"port", true}, {"serverport", false}}},
        {".yml", "x: 1\ndb: x\n", {{"db", true}}},
        {".yaml", "a-bc: 1\n", {{"a-bc", true}}},
        {".yaml", "- name: web\n", {}},
        {".env", "DATABASE_URL=postgres\n",
         {{"database_url", true}, {"database", false}, {"url", false}, {"databaseurl", false}}},
        {".env", "export FOO=1\n  BAR=2\n", {}},
        {".json", R"({"outer": {"inner_key" : 1}, "list": ["no"]})",
         {{"outer", true}, {"inner_key", true}, {"inner", false}, {"key", false}, {"innerkey", false}, {"list", true}}},
        {".xml", "<server port=\"1\"><log-config.file/></server><?xml x?>",
         {{"server", true}, {"log-config.file", true}, {"log", false}, {"config.file", false},
          {"logconfig.file", false}}},
        {".properties", "spring.datasource.url=x\n", {{"spring.datasource.url", true}}},
        {".toml", "MaxRetries = 3\n", {{"maxretries", true}}},
        {".YAML", "key: 1\n", {}},
        {"yaml", "key: 1\n", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(keys_of(c.ext, c.text), c.want) << c.ext << " " << c.text;
}

// A text of many keys is read with the run polled between keys: a stopped run ends the reading with the
// keys read so far, the keys of a live run are all read.
TEST(ConfigKeys, ReadingStopsWithTheRun) {
    std::string text;
    for (int i = 0; i < 5000; ++i) text += "key_" + std::to_string(i) + ": 1\n";
    EXPECT_EQ(extract_config_keys(".yaml", text, test_requests::never_stops()).count("key_4999"), 1u);
    RequestPtr run = request_for_timeout(300);
    run->stop.cancel_state()->cancel();
    EXPECT_TRUE(extract_config_keys(".yaml", text, run->stop).empty());
}

TEST(LiteralMatcher, EveryOccurrenceWithoutCase) {
    const std::vector<std::string> patterns = {"abc", "bc", "ABCD", "c"};
    const auto m = util::LiteralMatcher::build(patterns);
    ASSERT_TRUE(m);
    std::vector<std::tuple<size_t, size_t, uint32_t>> got;
    for (const auto& o : m->find_all("xAbCd\xc3\xa9" "bc")) got.emplace_back(o.begin, o.end, o.pattern);
    const std::vector<std::tuple<size_t, size_t, uint32_t>> want = {
        {1, 4, 0}, {2, 4, 1}, {3, 4, 3}, {1, 5, 2}, {7, 9, 1}, {8, 9, 3},
    };
    EXPECT_EQ(got, want);
    EXPECT_FALSE(util::LiteralMatcher::build(std::vector<std::string>{""}));
}

// The full transition table and the failure-link walk report the same occurrences as a naive search, on
// random patterns and texts over a few letters of both cases, a non-ASCII byte and bytes no pattern holds.
TEST(LiteralMatcher, TableAndLinksAgreeWithANaiveSearch) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    const std::string alphabet = "abAB\xc3-";
    std::mt19937 random(11);
    const auto random_text = [&](size_t max_len) {
        std::string t(1 + random() % max_len, ' ');
        for (char& c : t) c = alphabet[random() % alphabet.size()];
        return t;
    };
    for (int round = 0; round < 200; ++round) {
        std::vector<std::string> patterns;
        for (size_t n = 1 + random() % 8; patterns.size() < n;) patterns.push_back(random_text(4));
        const std::string text = random_text(60) + "xyz" + random_text(20);
        std::vector<std::tuple<size_t, size_t, uint32_t>> want;
        for (size_t end = 1; end <= text.size(); ++end) {
            // At one end offset: longer patterns first, then in pattern order.
            std::vector<uint32_t> here;
            for (uint32_t p = 0; p < patterns.size(); ++p) {
                const size_t len = patterns[p].size();
                if (len > end) continue;
                bool same = true;
                for (size_t i = 0; i < len && same; ++i) same = lower(text[end - len + i]) == lower(patterns[p][i]);
                if (same) here.push_back(p);
            }
            std::stable_sort(here.begin(), here.end(),
                             [&](uint32_t a, uint32_t b) { return patterns[a].size() > patterns[b].size(); });
            for (const uint32_t p : here) want.emplace_back(end - patterns[p].size(), end, p);
        }
        for (const size_t table : {size_t{0}, size_t{1} << 21}) {
            const auto m = util::LiteralMatcher::build(patterns, 4'000'000, table);
            ASSERT_TRUE(m);
            std::vector<std::tuple<size_t, size_t, uint32_t>> got;
            for (const auto& o : m->find_all(text)) got.emplace_back(o.begin, o.end, o.pattern);
            // Equal patterns report in the matcher's own order; compare as sets at each end offset.
            auto sorted = [](auto v) {
                std::sort(v.begin(), v.end());
                return v;
            };
            EXPECT_EQ(sorted(got), sorted(want)) << round << " table " << table;
        }
    }
}

TEST(KubernetesManifest, IdentityAndManifestTest) {
    EXPECT_TRUE(is_kubernetes_manifest("a.yaml", "apiVersion: v1\nkind:Deployment\n"));
    EXPECT_FALSE(is_kubernetes_manifest("a.yaml", "apiVersion: v1\nkind: deployment\n"));
    EXPECT_FALSE(is_kubernetes_manifest("a.yaml", "kind: Service\n"));
    EXPECT_FALSE(is_kubernetes_manifest("a.json", "apiVersion: v1\nkind: Service\n"));
    EXPECT_FALSE(is_kubernetes_manifest("a.yaml", "apiVersion: v1\nspec:\n  kind: Service\n"));

    const auto id = manifest_identity("kind: Pod\nmetadata:\n  labels:\n    a: b\nspec:\n  containers:\n  - image: x\n    name: box\n");
    EXPECT_EQ(id.kind, "Pod");
    EXPECT_EQ(id.name, "box");  // the first indented name line when metadata does not start with it
    EXPECT_EQ(manifest_identity("metadata:\n  name: 'web' # comment\n").name, "web");
    EXPECT_EQ(manifest_identity("metadata:\n  name:\n    next\n").name, "next");
}

TEST(KubernetesManifest, DocumentsFromFragments) {
    const std::string path = "m.yaml";
    // Lines 1-3 and 5-9 covered; line 4 (a separator in the file) is covered by no fragment.
    std::vector<Fragment> f = {
        frag(path, "apiVersion: v1\nkind: Service\nmetadata:\n", 1, 5),
        frag(path, "  name: a\n---   \napiVersion: v1\nkind: Secret\nmetadata:\n", 5, 5),
    };
    std::vector<const Fragment*> refs = {&f[1], &f[0]};
    const auto docs = assemble_manifest_documents(path, refs);
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_EQ(docs[0].first_line, 1u);
    EXPECT_EQ(docs[0].text, "apiVersion: v1\nkind: Service\nmetadata:\n\n  name: a\n");
    EXPECT_EQ(docs[0].representative, f[0].id);  // equal tokens: the smaller id
    EXPECT_EQ(docs[1].first_line, 7u);
    EXPECT_EQ(docs[1].spans.size(), 1u);
    // An indented separator or one followed by a comment is an ordinary line.
    std::vector<Fragment> g = {frag(path, "apiVersion: v1\nkind: Pod\n  ---\n--- # x\n", 1, 1)};
    std::vector<const Fragment*> grefs = {&g[0]};
    EXPECT_EQ(assemble_manifest_documents(path, grefs).size(), 1u);
}

TEST(KubernetesManifest, LabelBlocks) {
    const std::string text = "metadata:\n  labels:\n    app: web\n    example.com/tier: \"front\"\n    note: has space\n  other: x\nspec: {}\n";
    const LabelMap labels = collect_labels(text, labels_block_pattern());
    ASSERT_EQ(labels.size(), 2u);
    EXPECT_EQ(labels.find("app")->second.value, "web");
    EXPECT_EQ(labels.find("example.com/tier")->second.value, "front");
    EXPECT_FALSE(labels.contains("other"));  // a less indented sibling cut off by the extent
    EXPECT_EQ(label_block_extent("\n    a: b\n    c: d\n  e: f\n"), std::string_view("\n    a: b\n    c: d\n").size());
}

TEST(ConfigPathRules, JudgedInsideTheRepository) {
    // A checkout under folders named like chart or CI folders does not make every file one.
    const RepoRoot root = std::string_view("/home/u/templates/.github/workflows/repo");
    EXPECT_FALSE(is_helm_template("/home/u/templates/.github/workflows/repo/config.yaml", root));
    EXPECT_TRUE(is_helm_template("/home/u/templates/.github/workflows/repo/chart/templates/a.tpl", root));
    EXPECT_TRUE(is_helm_template("docs/templates-guide/page.yaml", std::nullopt));
    EXPECT_FALSE(is_github_workflow("/home/u/templates/.github/workflows/repo/deploy.yml", root));
    EXPECT_FALSE(is_ci_file("/home/u/templates/.github/workflows/repo/deploy.yml", root));
    EXPECT_TRUE(is_github_workflow("/home/u/templates/.github/workflows/repo/.github/workflows/ci.yml", root));
    EXPECT_FALSE(is_ci_file("/x/.circleci/repo/config.yml", std::string_view("/x/.circleci/repo")));
    EXPECT_TRUE(is_ci_file("/x/repo/.circleci/config.yml", std::string_view("/x/repo")));
    EXPECT_EQ(role_name_of_path("site/roles/web/tasks/main.yml"), "web");
    EXPECT_EQ(role_name_of_path("a/roles"), std::nullopt);

    const std::pair<std::string_view, bool> dockerfiles[] = {
        {"Dockerfile", true}, {"x/Dockerfile.dev", true}, {"api.Dockerfile", true}, {"Dockerfile-dev", false},
        {"Containerfile", false},
    };
    for (auto [p, want] : dockerfiles) EXPECT_EQ(is_dockerfile(p), want) << p;
    for (std::string_view p : {".env", ".env.local", ".envrc", "prod.env", "CONFIG.ENV"}) EXPECT_TRUE(is_env_file(p)) << p;
    EXPECT_FALSE(is_compose_file("docker-compose.override.yml"));
    for (std::string_view p : {"MAKEFILE", "GNUmakefile", "x.mk", "x.MAK", "x.make", "CMakeLists.txt", "Toolchain.CMAKE"})
        EXPECT_TRUE(is_build_system_file(p)) << p;
    for (std::string_view p : {"cmakelists.txt", "Makefile.in"}) EXPECT_FALSE(is_build_system_file(p)) << p;
    EXPECT_TRUE(is_terraform_file("main.TF"));
    EXPECT_FALSE(is_terraform_file("vars.tfvars.json"));
    EXPECT_TRUE(is_config_file("prod.env"));
    EXPECT_FALSE(is_config_file(".env"));
}

TEST(HelmChartRoot, StopsAtTheRepositoryRoot) {
    TempDir tmp;
    const fs::path repo = tmp.path() / "repo";
    write_file(tmp.path() / "Chart.yaml", "name: above\n");  // above the root: never a chart root
    write_file(repo / "charts/a/Chart.yaml", "name: a\n");
    write_file(repo / "charts/a/templates/x.yaml", "x\n");
    write_file(repo / "plain/templates/y.yaml", "y\n");
    const std::string r = repo.string();
    EXPECT_EQ(find_chart_root(test_requests::working_tree(), r + "/charts/a/templates/x.yaml", r), r + "/charts/a");
    EXPECT_EQ(find_chart_root(test_requests::working_tree(), r + "/plain/templates/y.yaml", r), std::nullopt);
    // Without a root the walk may climb to the folder above.
    EXPECT_EQ(find_chart_root(test_requests::working_tree(), r + "/plain/templates/y.yaml", std::nullopt), tmp.str());
}

TEST(TerraformEdges, LocalsAndNames) {
    const StringSet locals = local_value_names("locals { one = 1 }\nlocals {\n  a = 1\n  tags = {\n    Name = 1\n  }\n}\n  after = 2\n");
    EXPECT_EQ(locals, (StringSet{"a", "tags", "Name"}));
    const StringSet defined = defined_terraform_names("variable \"tags\" {}\nvariable \"zone\" {}\nresource \"t\" \"n\" {}\n");
    EXPECT_FALSE(references_any_name("x = var.tags\n", defined));  // a common attribute word
    EXPECT_TRUE(references_any_name("x = var.zone\n", defined));
    EXPECT_TRUE(references_any_name("x = t.n.id\n", defined));
    EXPECT_FALSE(references_any_name("x = var.t.n\n", StringSet{"t.n"}));
}

TEST(TerraformEdges, ModuleSourceStaysInsideTheRoot) {
    const RequestPtr run = unlimited_request();
    TempDir tmp;
    const fs::path repo = tmp.path() / "repo";
    const std::string main_tf = "module \"net\" {\n  source = \"./mods/net\"\n}\nmodule \"o\" {\n  source = \"../outside\"\n}\n";
    write_file(repo / "main.tf", main_tf);
    write_file(repo / "mods/net/a.tf", "# a\n");
    write_file(tmp.path() / "outside/b.tf", "# b\n");
    const std::string r = repo.string();
    std::vector<Fragment> f = {
        frag(r + "/main.tf", main_tf),
        frag(r + "/mods/net/a.tf", "# a\n"),
        frag(tmp.str() + "/outside/b.tf", "# b\n"),
    };
    const EdgeDict with_root = TerraformEdgeBuilder().build(f, r, run->stop, run->services).by_id(f);
    EXPECT_DOUBLE_EQ(weight(with_root, f[0], f[1]), 0.48);
    EXPECT_DOUBLE_EQ(weight(with_root, f[1], f[0]), 0.48 * 0.4);
    EXPECT_EQ(weight(with_root, f[0], f[2]), 0.0);
    // Discovery proposes files below the module directory, never outside the root.
    const std::vector<std::string> changed = {r + "/main.tf"};
    const std::vector<std::string> candidates = {r + "/mods/net/a.tf", tmp.str() + "/outside/b.tf"};
    EXPECT_EQ(proposed_paths(TerraformEdgeBuilder().discover_related_files(changed, candidates, r, nullptr, run->stop, run->services)),
              std::vector<std::string>{r + "/mods/net/a.tf"});
}

TEST(ConfigToCode, SpecificityRules) {
    const RequestPtr run = unlimited_request();
    // Nine configuration files share a key: never linked. Eight code files naming a key: all linked; nine: none.
    std::vector<Fragment> f;
    for (int i = 0; i < 9; ++i) f.push_back(frag("c" + std::to_string(i) + ".yaml", "shared_everywhere: 1\n"));
    f.push_back(frag("one.yaml", "eight_users: 1\nnine_users: 1\n"));
    for (int i = 0; i < 9; ++i) {
        std::string text = "use(shared_everywhere, nine_users)\n";
        if (i < 8) text += "eight_users()\n";
        f.push_back(frag("code" + std::to_string(i) + ".py", text));
    }
    const EdgeDict e = ConfigToCodeEdgeBuilder().build(f, std::nullopt, run->stop, run->services).by_id(f);
    const Fragment& one = f[9];
    for (int i = 0; i < 9; ++i) {
        const Fragment& code = f[10 + static_cast<size_t>(i)];
        EXPECT_EQ(weight(e, f[0], code), 0.0);
        EXPECT_DOUBLE_EQ(weight(e, one, code), i < 8 ? 0.35 : 0.0) << i;
    }
    // The quarter rule: with 8 configuration files a piece found in 3 of them that never stands whole
    // is dropped; a whole key in the same 3 files stays. Non-ASCII neighbours fail the boundary test.
    std::vector<Fragment> g;
    for (int i = 0; i < 8; ++i) {
        std::string text = i < 3 ? "feature_enabled: 1\nlimiter: 1\n" : "unrelated_" + std::to_string(i) + "_key: 1\n";
        g.push_back(frag("g" + std::to_string(i) + ".yaml", text));
    }
    g.push_back(frag("code.py", "if enabled and limiter:\n    éfeature_enabled = 1\n"));
    const EdgeDict q = ConfigToCodeEdgeBuilder().build(g, std::nullopt, run->stop, run->services).by_id(g);
    EXPECT_DOUBLE_EQ(weight(q, g[0], g[8]), 0.35);  // through limiter
    std::vector<Fragment> h = {g[0], g[3], frag("code.py", "if enabled:\n    éfeature_enabled = 1\n")};
    h.insert(h.end(), g.begin() + 1, g.begin() + 3);
    h.insert(h.end(), g.begin() + 4, g.begin() + 8);
    const EdgeDict q2 = ConfigToCodeEdgeBuilder().build(h, std::nullopt, run->stop, run->services).by_id(h);
    EXPECT_EQ(weight(q2, g[0], h[2]), 0.0);
}

TEST(ConfigToCode, PatternKeysAndGenericWords) {
    const RequestPtr run = unlimited_request();
    std::vector<Fragment> f = {
        frag("app.properties", "cache.dir.=x\nserver=1\nversion=2\n"),
        frag("a.java", "String d = cache.dir.path;\n"),
        frag("b.java", "String server = version;\n"),
    };
    const EdgeDict e = ConfigToCodeEdgeBuilder().build(f, std::nullopt, run->stop, run->services).by_id(f);
    EXPECT_DOUBLE_EQ(weight(e, f[0], f[1]), 0.35);
    EXPECT_DOUBLE_EQ(weight(e, f[1], f[0]), 0.175);
    EXPECT_EQ(weight(e, f[0], f[2]), 0.0);
}

// Discovery proposes the code candidates that name a key of the changed configuration as a whole word,
// in any case, where the word boundaries are Unicode ones and a non-ASCII letter that folds to an ASCII
// one (the long s, the Kelvin sign) counts as that letter.
TEST(ConfigToCode, DiscoveryFindsKeysAsWholeWords) {
    FileTextCache cache;
    cache.emplace("config/app.yaml", "request_timeout: 5\nskip_check: true\nkelvin_scale: 2\n");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a.py", "x = settings.request_timeout\n"},   // yes: whole word
        {"b.py", "y = other_requesttimeoutz\n"},      // no: inside a longer word
        {"c.py", "Z = REQUEST_TIMEOUT\n"},            // yes: any case
        {"d.py", "s = \"\u2014timeout\"\n"},          // yes: an em dash is no word character
        {"e.py", "s = \"\u00e9timeout\"\n"},          // no: a letter before the key
        {"f.py", "\u017fkip_check = 1\n"},            // yes: the long s folds to s
        {"g.py", "unit = \"\u212aelvin\"\n"},         // yes: the Kelvin sign folds to k
        {"h.txt", "request_timeout\n"},               // no: not a code file
        {"i.py", "nothing to see\n"},                 // no
        {"config/app.yaml", "request_timeout\n"},     // no: the changed file itself
    };
    std::vector<std::string> candidates;
    for (const auto& [path, text] : cases) {
        candidates.push_back(path);
        cache.emplace(path, text);
    }
    const std::vector<std::string> changed = {"config/app.yaml"};
    EXPECT_EQ(proposed_paths(ConfigToCodeEdgeBuilder().discover_related_files(changed, candidates, std::nullopt,
                                                                              &cache, test_requests::never_stops(),
                                                                              test_requests::outside_request().services)),
              (std::vector<std::string>{"a.py", "c.py", "d.py", "f.py", "g.py"}));
}

// A changed configuration of tens of thousands of keys: discovery compiles the pattern of a key only when a
// text needs it (compiling every key's pattern first took seconds), with the results of every pattern: whole
// words in any case, also where a letter folds to an ASCII one, and a run told to stop finds nothing.
TEST(ConfigToCode, ManyKeysFoundWithPatternsCompiledOnDemand) {
    std::string yaml;
    for (int i = 0; i < 40000; ++i) yaml += "feature_knob_" + std::to_string(i) + ": 1\n";
    FileTextCache cache;
    cache.emplace("config/app.yaml", yaml);
    cache.emplace("a.py", "unit = \"\u212aelvin\"  # FEATURE_KNOB_7\n");
    cache.emplace("b.py", "unit = \"\u212aelvin\"  # nothing here\n");
    cache.emplace("c.py", "knob = feature_knob_39999\n");
    cache.emplace("d.py", "x = xfeature_knob_5z\n");
    const std::vector<std::string> candidates = {"a.py", "b.py", "c.py", "d.py"};
    const std::vector<std::string> changed = {"config/app.yaml"};
    EXPECT_EQ(proposed_paths(ConfigToCodeEdgeBuilder().discover_related_files(changed, candidates, std::nullopt,
                                                                              &cache, test_requests::never_stops(),
                                                                              test_requests::outside_request().services)),
              (std::vector<std::string>{"a.py", "c.py"}));
    auto stopped = std::make_shared<Request>(ResourceLimits::unlimited(), std::nullopt, std::nullopt, uint64_t{0},
                                                nullptr);
    EXPECT_TRUE(
        ConfigToCodeEdgeBuilder().discover_related_files(changed, candidates, std::nullopt, &cache, stopped->stop, stopped->services).empty());
}

// The multi-line block patterns run under the regular-expression limits: a hostile 1 MB text ends.
TEST(ConfigHostile, BlockPatternsOnOneMegabyte) {
    const size_t size = 1 << 20;
    const auto repeat = [&](std::string_view unit) {
        std::string out;
        while (out.size() < size) out.append(unit);
        return out;
    };
    const std::string run_blocks = "run: |\n" + repeat("   ") + "x";
    const std::string many_runs = repeat("run: |\n  a\n");
    const std::string scripts = repeat("script {");
    const std::string sh = repeat("sh \"");
    const std::string copies = repeat("COPY ");
    const std::string labels = repeat("labels:\n  a: b\n");
    const std::string gitlab = "script:\n" + repeat(" - a\n");
    for (const std::string* text : {&run_blocks, &many_runs, &scripts, &sh, &copies, &labels, &gitlab}) {
        (void)ci_references(".github/workflows/ci.yml", *text, std::nullopt);
        (void)ci_references("Jenkinsfile", *text, std::nullopt);
        (void)ci_references(".gitlab-ci.yml", *text, std::nullopt);
        (void)dockerfile_references(*text);
        (void)compose_references(*text);
        (void)collect_labels(*text, labels_block_pattern());
        (void)build_system_references("Makefile", *text);
    }
    EXPECT_TRUE(ci_references(".github/workflows/ci.yml", many_runs, std::nullopt).empty());
    // Line-anchored key patterns over a megabyte of blank lines and of unterminated keys.
    const std::string blank = repeat("\n") + "-";
    const std::string open_keys = repeat("a ") + "\n";
    for (const std::string* text : {&blank, &open_keys}) {
        for (std::string_view ext : {".yaml", ".json", ".toml", ".env", ".properties", ".xml"})
            EXPECT_TRUE(extract_config_keys(ext, *text, test_requests::never_stops()).empty()) << ext;
        (void)manifest_identity(*text);
        (void)local_value_names(*text);
        (void)role_list_names(*text);
    }
}

TEST(RelatedFileText, WithheldNamesAreNotRead) {
    TempDir tmp;
    write_file(tmp.path() / "id_rsa", "secret\n");
    write_file(tmp.path() / "ok.yaml", "a: 1\n");
    EXPECT_EQ(related_file_text(test_requests::working_tree(), nullptr, tmp.str() + "/id_rsa", tmp.str()), std::nullopt);
    EXPECT_EQ(related_file_text(test_requests::working_tree(), nullptr, tmp.str() + "/ok.yaml", tmp.str()), "a: 1\n");
}

// The cache finds a text by its path compared as a path, as a scan comparing every entry's normal form
// would, with one look-up however many texts it holds.
TEST(RelatedFileText, CacheFindsPathsComparedAsPaths) {
    const auto normal = [](std::string_view path) {
        std::string out;
        for (std::string_view c : util::walker_components(path)) {
            if (!out.empty() && out != "/") out.push_back('/');
            out.append(c);
        }
        return out;
    };
    const std::vector<std::string> held = {"/r/src/a.py", "/r//src/b.py", "/r/./src/c.py", "/r/src/d.py/", "./e.py",
                                           "f.py", "/r/src/sub/../g.py", "/r/caf\xc3\xa9.py", "/r/\xff.py"};
    FileTextCache cache;
    for (const std::string& p : held) cache.emplace(p, "text of " + p);
    const std::vector<std::string> asked = {"/r/src/a.py", "/r/src//a.py", "/r/src/./a.py", "//r/src/a.py",
                                            "/r/src/b.py", "/r/src/c.py", "/r/src/d.py", "e.py", "./e.py",
                                            "./f.py", "f.py", "/r/src/g.py", "/r/src/sub/../g.py", "/r/caf\xc3\xa9.py",
                                            "/r/./\xff.py", "/r/src/x.py", "src/a.py", ""};
    for (const std::string& path : asked) {
        const std::string* want = nullptr;
        for (const std::string& p : held)
            if (p == path) want = &cache.find(p)->second;
        if (want == nullptr)
            for (const std::string& p : held)
                if (want == nullptr && normal(p) == normal(path)) want = &cache.find(p)->second;
        const std::string* got = cache.text_for_path(path);
        EXPECT_EQ(got == nullptr ? std::string("(none)") : *got, want == nullptr ? std::string("(none)") : *want) << path;
    }
}

}  // namespace
}  // namespace config_edges_test
}  // namespace quarvel::edges
