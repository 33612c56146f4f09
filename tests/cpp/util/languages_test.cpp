/*
 * Checks how a file's language is found, first from its path alone and then from the start of its
 * content. language_for_file works by file name and extension; sniff_language takes the path and
 * the text and answers only where the content settles the matter, giving nothing otherwise.
 * language_sniffed_by_shebang tells from the path whether a shebang would be read, and must agree
 * with the sniff. The last test pins how much of the content is looked at.
 */
#include "util/languages.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quarvel {
namespace languages_test {
namespace {

struct PathCase {
    const char* path;
    const char* key;  // nullptr: none
};

TEST(LanguagesTest, LanguageForFileTable) {
    // Whole file names come before extensions, so CMakeLists.txt is cmake while notes.txt is text.
    // Names such as BUILD are case-sensitive, extensions are not. Only the last real path
    // component counts: "pkg/main.go/." still names main.go, while "a/.." names no file.
    const PathCase cases[] = {
        {"src/BUILD", "bazel"},
        {"src/build", nullptr},
        {"WORKSPACE", "bazel"},
        {"BUILD.bazel", "bazel"},
        {".env.production", "dotenv"},
        {"settings.env", "dotenv"},
        {".env", "dotenv"},
        {".envrc", nullptr},
        {"Makefile", "makefile"},
        {"GNUmakefile", "makefile"},
        {"rules.mk", "make"},
        {"Dockerfile.dev", "dockerfile"},
        {"dockerfile-dev", "dockerfile"},
        {"my.dockerfile", "dockerfile"},
        {"Dockerfile", "dockerfile"},
        {"dockerfil", nullptr},
        {"a/b/main.PY", "python"},
        {"x.Cs", "csharp"},
        {"lib.h", "c"},
        {"view.m", "objectivec"},
        {"chart.tf", "terraform"},
        {"CMakeLists.txt", "cmake"},
        {"notes.txt", "text"},
        {"go.mod", "gomod"},
        {"Cargo.toml", "toml"},
        {".bashrc", "bash"},
        {".zshrc", "zsh"},
        {"dir/.gitignore", "gitignore"},
        {".quarvelignore", "gitignore"},
        {"archive.tar.gz", nullptr},
        {"style.scss", "scss"},
        {"a.c++", "cpp"},
        {"pkg/", nullptr},
        {"pkg/main.go/", "go"},
        {"pkg/main.go/.", "go"},
        {"", nullptr},
        {"/", nullptr},
        {"a/..", nullptr},
        {"README", nullptr},
        {"foo.", nullptr},
        // Only the ASCII letters of an extension are lower-cased: the Kelvin sign is no 'k'.
        {"Makefile.\xE2\x84\xAA" "T", nullptr},
        {"Main.KT", "kotlin"},
    };
    for (const auto& c : cases) {
        auto got = language_for_file(c.path);
        if (c.key == nullptr) {
            // The streamed *got is evaluated only when the check fails, which is exactly when got
            // holds a value.
            EXPECT_FALSE(got.has_value()) << c.path << " gave " << *got;
        } else {
            // ASSERT and not EXPECT, because the next line dereferences got; a failure ends the
            // whole table.
            ASSERT_TRUE(got.has_value()) << c.path;
            EXPECT_EQ(*got, c.key) << c.path;
        }
    }
    EXPECT_EQ(get_language_for_file("x/y.rs"), std::optional<std::string>("rust"));
    EXPECT_EQ(get_language_for_file("x/y.unknown"), std::nullopt);
}

TEST(LanguagesTest, VocabularyHas91Keys) {
    const auto& vocab = file_language_vocabulary();
    // The exact count makes any added or dropped key show up here, so this number has to change
    // along with the vocabulary.
    EXPECT_EQ(vocab.size(), 91u);
    for (auto key : {"csharp", "objectivec", "makefile", "dotenv", "gitignore", "matlab", "gosum"}) {
        EXPECT_NE(std::find(vocab.begin(), vocab.end(), key), vocab.end()) << key;
    }
}

// One content sniff: name labels the row in failure messages, and a null key means that the
// content gives no answer, not that the file has no language.
struct SniffCase {
    const char* name;
    const char* path;
    std::string content;
    const char* key;
};

TEST(LanguagesTest, SniffLanguageTable) {
    // For a shebang the last path component of the interpreter counts, without its version:
    // python3.11 gives python and bash5 gives bash. With env, options are skipped first, so "env
    // -S python3" gives python, and env with nothing but options gives no answer. The .m, .h and
    // .ts rows look for marks in the text instead; a plain C header gives nothing, as its path
    // already says c.
    const SniffCase cases[] = {
        {"env -S python3", "tools/run", "#!/usr/bin/env -S python3\nprint(1)\n", "python"},
        {"extension decides", "tools/run.sh", "#!/usr/bin/env -S python3\nprint(1)\n", nullptr},
        {"bash path", "script", "#!/bin/bash\necho\n", "bash"},
        {"versioned interpreter", "script", "#!/usr/local/bin/python3.11 -u\n", "python"},
        {"bash5", "script", "#!/opt/bin/bash5\n", "bash"},
        {"node via env", "cli", "#!/usr/bin/env node\r\nconsole.log(1)\n", "javascript"},
        {"dash", "s", "#! /bin/dash\n", "bash"},
        {"env only options", "s", "#!/usr/bin/env -S\n", nullptr},
        {"unknown interpreter", "s", "#!/usr/bin/awk -f\n", nullptr},
        {"perl", "s", "#!/usr/bin/perl -w\n", "perl"},
        {"ruby", "s", "#!/usr/bin/env ruby\n", "ruby"},
        {"no shebang", "s", "echo hi\n", nullptr},
        {"only #!", "s", "#!\n", nullptr},
        {"path decides (Makefile)", "Makefile", "#!/bin/bash\n", nullptr},
        {"objc wins over matlab", "x.m", "#import <Foundation/Foundation.h>\nfunction y = f(x)\n", nullptr},
        {"matlab function", "x.m", "function y = f(x)\n  y = x;\nend\n", "matlab"},
        {"matlab comment", "x.M", "% comment\nx = 1;\n", "matlab"},
        {"plain objc .m", "x.m", "@interface Foo : NSObject\n@end\n", nullptr},
        {"c++ header", "a.h", "#pragma once\nnamespace foo {\n}\n", "cpp"},
        {"c++ template", "a.h", "template <typename T>\nT f();\n", "cpp"},
        {"plain c header", "a.h", "#include <stdio.h>\nint f(void);\n", nullptr},
        {"ts translation with BOM", "app_de.ts", "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<TS>\n", "xml"},
        {"ts translation doctype", "app_de.ts", "<!DOCTYPE TS>\n", "xml"},
        {"typescript", "app.ts", "export const x = 1;\n", nullptr},
        {"other extension", "a.py", "#!/bin/bash\n", nullptr},
    };
    for (const auto& c : cases) {
        auto got = sniff_language(c.path, c.content);
        if (c.key == nullptr) {
            EXPECT_FALSE(got.has_value()) << c.name << " gave " << *got;
        } else {
            ASSERT_TRUE(got.has_value()) << c.name;
            EXPECT_EQ(*got, c.key) << c.name;
        }
    }
}

// The path-only answer to "is a shebang read here" agrees with the sniff itself: a bash shebang sniffs as
// bash exactly where it says yes, so a caller that skips the other paths misses no script.
TEST(LanguagesTest, ShebangIsReadExactlyWherePathSays) {
    // A shebang is read only where the path gives no language. A leading dot (bin/.hidden) or a
    // dot in a directory (dir.d/tool) is no extension, so these are read; Makefile has no
    // extension either, but its name is known.
    const struct {
        const char* path;
        bool read;
    } cases[] = {
        {"script", true},       {"tools/run", true},    {"bin/.hidden", true},  {"tools/run.sh", false},
        {"a.py", false},        {"x.m", false},         {"a.h", false},         {"app.ts", false},
        {"Makefile", false},    {"Dockerfile", false},  {"dir.d/tool", true},   {"README", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(language_sniffed_by_shebang(c.path), c.read) << c.path;
        // The content is the same for all paths, so any difference in the answer comes from the
        // path.
        const auto sniffed = sniff_language(c.path, "#!/bin/bash\necho\n");
        EXPECT_EQ(sniffed == std::optional<std::string_view>("bash"), c.read) << c.path;
    }
}

TEST(LanguagesTest, SniffHeadsStopAtCharacterBoundaries) {
    // Only the first 4096 bytes decide a header: a namespace line after them is not seen.
    std::string filler = "\n" + std::string(4093, ' ') + "\xE2\x82\xAC";  // the euro sign straddles byte 4096
    // The newline and 4093 spaces take 4094 bytes, so the three bytes of the euro sign sit at
    // offsets 4094 to 4096 and the limit falls inside the character.
    EXPECT_FALSE(sniff_language("a.h", filler + "\nnamespace a {}\n").has_value());
    // With the same parts in the other order the namespace line is found, so the miss above comes
    // from its position alone.
    EXPECT_EQ(sniff_language("a.h", "namespace a {}\n" + filler), std::optional<std::string_view>("cpp"));

    // Shebang head of 128 bytes: a two-byte character at bytes 127..128 is left out whole, so the
    // interpreter name is exactly "python".
    std::string straddle = "#!/usr/bin/env " + std::string(106, ' ') + "python\xC3\xA9\n";
    // Guards the arithmetic of the padding: 15 bytes of "#!/usr/bin/env ", 106 spaces and 6 bytes
    // of "python" put the accented letter at offset 127. If the prefix changes, the number of
    // spaces must change with it.
    ASSERT_EQ(straddle.find("\xC3"), 127u);
    // Were the head cut in the middle of the character, a stray 0xC3 would stick to the name and
    // it would no longer match.
    EXPECT_EQ(sniff_language("tool", straddle), std::optional<std::string_view>("python"));
    // The same character inside the head belongs to the name.
    std::string inside = "#!/usr/bin/env python\xC3\xA9\n";
    EXPECT_FALSE(sniff_language("tool", inside).has_value());
}

}  // namespace
}  // namespace languages_test
}  // namespace quarvel
