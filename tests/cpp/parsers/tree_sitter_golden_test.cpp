// One small real-looking source per grammar key and the fragments the syntax-tree strategy cuts
// from it (kind, lines, symbol): proves that every grammar's definitions are found and cut.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "parsers/language_specs.hpp"
#include "parsers/tree_sitter_strategy.hpp"
#include "support/test_request.hpp"

namespace quarvel::parsers {
namespace tree_sitter_golden_test {
namespace {

// One row of a result table, used for both sides of the comparison: written by hand in goldens()
// and built from real fragments in DefinitionsAreCutPerGrammar. The views own nothing. In the
// table they refer to string literals, but in the test the symbol refers to a local vector of
// strings, so a row built there must not outlive that vector. Both places fill the fields by
// position, so a change to their order has to be made in the table, in the test and in describe()
// together.
struct Expected {
    // Holds the text that fragment_kind_name gives for a fragment, not the grammar's own node
    // name. The comparison is by characters, so spelling and case must match exactly.
    std::string_view kind;
    uint32_t start;
    uint32_t end;
    // An absent symbol and an empty one are different values here: two absent symbols compare
    // equal, but an absent one never equals an empty string.
    std::optional<std::string_view> symbol;
    // Compares all four fields in turn. The vector comparison at the end of
    // DefinitionsAreCutPerGrammar relies on it, so a field added to this struct is checked there
    // without further code.
    friend bool operator==(const Expected&, const Expected&) = default;
};

// One fixture: a source text, the path it pretends to have and the rows expected from it. Key,
// path and source are views of string literals, which live as long as the program, so the table
// needs no storage of its own for them.
struct Golden {
    // Must be spelled exactly like the name of an entry in LANGUAGE_SPECS. The first test searches
    // for it by that name, and the second compares it with the entry that the path leads to.
    std::string_view key;
    // The test code opens no file under this path. It serves to look up the language, is handed to
    // the parse together with the source, and must come back unchanged from each fragment.
    std::string_view path;
    // The raw strings use the delimiter __ because a source may itself contain a closing
    // parenthesis followed by a quote, as the Swift greeting does, and that would end a plain raw
    // string early. Backslashes and tabs reach the parser as written. Adding or removing a line in
    // a source shifts the numbers of all rows below it.
    std::string_view source;
    std::vector<Expected> fragments;
};

// Short form for a row without a symbol; it converts to an empty optional. describe() prints the
// same word, so its output has the form of the table's rows.
constexpr std::nullopt_t NO = std::nullopt;

// Both tests walk this one table. A new entry in LANGUAGE_SPECS needs a row here, or
// EveryGrammarKeyHasAFixture fails, and the row's path must lead back to that same entry, or
// DefinitionsAreCutPerGrammar fails.
const std::vector<Golden>& goldens() {
    static const std::vector<Golden> table = {
        {"python", "pkg/app.py",
         R"__(import os


@cached
def load(path):
    return open(path).read()


class Store:
    """Keeps things."""

    def __init__(self):
        self.items = []

    def add(self, item):
        self.items.append(item)
)__",
         {
          {"function", 4, 6, "load"},
          {"class", 9, 11, "Store"},
          {"function", 12, 13, "__init__"},
          {"function", 15, 16, "add"},
          {"chunk", 1, 1, NO},
         }},
        {"javascript", "web/util.js",
         R"__(import x from "x";

export const sum = (a, b) => {
  return a + b;
};

function greet(name) {
  return "hi " + name;
}

class Counter {
  increment() {
    this.n += 1;
  }
}
)__",
         {
          {"variable", 3, 5, "sum"},
          {"function", 7, 9, "greet"},
          {"class", 11, 11, "Counter"},
          {"function", 12, 14, "increment"},
          {"chunk", 1, 1, NO},
          {"chunk", 15, 15, NO},
         }},
        {"jsx", "web/App.jsx",
         R"__(import React from "react";

export function App({ title }) {
  return <h1>{title}</h1>;
}

const handlers = {
  "onClick": () => console.log("clicked"),
};
)__",
         {
          {"function", 3, 5, "App"},
          {"variable", 7, 9, "handlers"},
          {"function", 8, 8, "onClick"},
          {"chunk", 1, 1, NO},
         }},
        {"typescript", "src/model.ts",
         R"__(export interface User {
  id: number;
  name: string;
}

export type Id = string | number;

enum Color {
  Red,
  Green,
}

export function find(users: User[], id: number): User | undefined {
  return users.find((u) => u.id === id);
}
)__",
         {
          {"interface", 1, 4, "User"},
          {"type", 6, 6, "Id"},
          {"enum", 8, 11, "Color"},
          {"function", 13, 15, "find"},
          {"function", 14, 14, NO},
         }},
        {"tsx", "src/View.tsx",
         R"__(import * as React from "react";

interface Props {
  label: string;
}

export const Button = (props: Props) => {
  return <button>{props.label}</button>;
};
)__",
         {
          {"interface", 3, 5, "Props"},
          {"variable", 7, 9, "Button"},
          {"chunk", 1, 1, NO},
         }},
        {"go", "cmd/main.go",
         R"__(package main

import "fmt"

type Server struct {
	addr string
}

func (s *Server) Start() error {
	fmt.Println(s.addr)
	return nil
}

func main() {
	s := &Server{addr: ":80"}
	s.Start()
}
)__",
         {
          {"type", 5, 7, "Server"},
          {"function", 9, 12, "Start"},
          {"function", 14, 17, "main"},
          {"chunk", 1, 3, NO},
         }},
        {"rust", "src/lib.rs",
         R"__(use std::fmt;

pub struct Point {
    x: i32,
    y: i32,
}

impl Point {
    pub fn new(x: i32, y: i32) -> Self {
        Point { x, y }
    }
}

pub fn origin() -> Point {
    Point::new(0, 0)
}
)__",
         {
          {"struct", 3, 6, "Point"},
          {"impl", 8, 8, "Point"},
          {"function", 9, 11, "new"},
          {"function", 14, 16, "origin"},
          {"chunk", 1, 1, NO},
          {"chunk", 12, 12, NO},
         }},
        {"java", "src/Main.java",
         R"__(package app;

public class Main {
    private int count;

    public Main() {
        count = 0;
    }

    public static void main(String[] args) {
        System.out.println("hi");
    }
}
)__",
         {
          {"class", 3, 5, "Main"},
          {"function", 6, 8, "Main"},
          {"function", 10, 12, "main"},
          {"chunk", 1, 1, NO},
          {"chunk", 13, 13, NO},
         }},
        {"c", "src/buf.c",
         R"__(#include <stdlib.h>

struct buffer {
    char *data;
    size_t len;
};

static struct buffer *make(size_t len) {
    struct buffer *b = malloc(sizeof *b);
    b->len = len;
    return b;
}
)__",
         {
          {"struct", 3, 6, "buffer"},
          {"function", 8, 12, "make"},
          {"chunk", 1, 1, NO},
         }},
        {"cpp", "src/shape.cpp",
         R"__(#include <string>

namespace geo {

class Shape {
public:
    explicit Shape(double scale) : scale_(scale) {}
    virtual ~Shape() = default;
    virtual double area() const = 0;
private:
    double scale_;
};

double twice(double x) {
    return 2 * x;
}

}  // namespace geo

class Circle : public geo::Shape {
public:
    Circle(double r);
    ~Circle() override;
    double area() const override;
private:
    double r_;
};

Circle::Circle(double r) : geo::Shape(1.0), r_(r) {}

Circle::~Circle() {}

double Circle::area() const {
    return 3.14159 * r_ * r_;
}
)__",
         {
          {"class", 5, 6, "Shape"},
          {"function", 7, 7, "Shape"},
          {"function", 8, 8, "~Shape"},
          {"function", 14, 16, "twice"},
          {"class", 20, 21, "Circle"},
          {"declaration", 22, 22, "Circle"},
          {"declaration", 23, 23, "~Circle"},
          {"function", 29, 29, "Circle"},
          {"function", 31, 31, "~Circle"},
          {"function", 33, 35, "area"},
          {"chunk", 1, 3, NO},
          {"chunk", 9, 12, NO},
          {"chunk", 18, 18, NO},
          {"chunk", 24, 27, NO},
         }},
        {"ruby", "lib/greeter.rb",
         R"__(require "json"

module Greeting
  class Greeter
    def initialize(name)
      @name = name
    end

    def greet
      "Hello #{@name}"
    end
  end
end
)__",
         {
          {"module", 3, 13, "Greeting"},
          {"class", 4, 4, "Greeter"},
          {"function", 5, 7, "initialize"},
          {"function", 9, 11, "greet"},
          {"chunk", 1, 1, NO},
         }},
        {"c_sharp", "src/Account.cs",
         R"__(using System;

namespace Bank
{
    public class Account
    {
        public decimal Balance { get; private set; }

        public Account(decimal opening)
        {
            Balance = opening;
        }

        ~Account()
        {
            Close();
        }

        public void Deposit(decimal amount)
        {
            Balance += amount;
        }
    }
}
)__",
         {
          {"class", 5, 6, "Account"},
          {"property", 7, 7, "Balance"},
          {"function", 9, 12, "Account"},
          {"function", 14, 17, "~Account"},
          {"function", 19, 22, "Deposit"},
          {"chunk", 1, 4, NO},
          {"chunk", 23, 24, NO},
         }},
        {"php", "src/Mailer.php",
         R"__(<?php

namespace App;

interface Sender
{
    public function send(string $to): bool;
}

function helper($x)
{
    return $x * 2;
}
)__",
         {
          {"interface", 5, 6, "Sender"},
          {"function", 7, 7, "send"},
          {"function", 10, 13, "helper"},
          {"chunk", 1, 3, NO},
          {"chunk", 8, 8, NO},
         }},
        {"scala", "src/Main.scala",
         R"__(package app

object Main {
  def main(args: Array[String]): Unit = {
    println("hi")
  }
}

trait Shape {
  def area: Double
}
)__",
         {
          {"class", 3, 3, "Main"},
          {"function", 4, 6, "main"},
          {"interface", 9, 9, "Shape"},
          {"function", 10, 10, "area"},
          {"chunk", 1, 1, NO},
          {"chunk", 7, 7, NO},
          {"chunk", 11, 11, NO},
         }},
        {"swift", "Sources/Model.swift",
         R"__(import Foundation

protocol Named {
    var name: String { get }
}

class Person: Named {
    let name: String

    init(name: String) {
        self.name = name
    }

    func greet() -> String {
        return "Hi \(name)"
    }
}
)__",
         {
          {"interface", 3, 5, "Named"},
          {"class", 7, 13, "Person"},
          {"function", 14, 16, "greet"},
          {"chunk", 1, 1, NO},
          {"chunk", 17, 17, NO},
         }},
        {"kotlin", "src/Repo.kt",
         R"__(package app.data

interface Store {
    fun load(id: Int): String
}

class Repo(private val store: Store) {
    val size: Int
        get() = 1

    fun find(id: Int): String {
        val local = store.load(id)
        return local
    }

    companion object {
        fun create(): Repo = Repo(MemoryStore())
    }
}

typealias Id = Int
)__",
         {
          {"interface", 3, 3, "Store"},
          {"function", 4, 4, "load"},
          {"class", 7, 7, "Repo"},
          {"property", 8, 9, "size"},
          {"function", 11, 14, "find"},
          {"class", 16, 16, "Companion"},
          {"function", 17, 17, "create"},
          {"type", 21, 21, "Id"},
          {"chunk", 1, 1, NO},
          {"chunk", 5, 5, NO},
          {"chunk", 18, 19, NO},
         }},
        {"bash", "scripts/deploy.sh",
         R"__(#!/usr/bin/env bash
set -euo pipefail

log() {
  echo "[deploy] $*"
}

deploy() {
  log "starting"
  rsync -a dist/ server:/srv/
}

deploy "$@"
)__",
         {
          {"function", 4, 6, "log"},
          {"function", 8, 11, "deploy"},
          {"chunk", 1, 2, NO},
          {"chunk", 13, 13, NO},
         }},
        {"css", "styles/site.css",
         R"__(@import "reset.css";

body {
  margin: 0;
}

@media (max-width: 600px) {
  .nav {
    display: none;
  }
}
)__",
         {
          {"definition", 1, 1, NO},
          {"definition", 3, 5, NO},
          {"definition", 7, 11, NO},
          {"definition", 8, 10, NO},
         }},
        {"haskell", "src/Shapes.hs",
         R"__(module Shapes where

data Shape = Circle Double | Square Double

area :: Shape -> Double
area (Circle r) = pi * r * r
area (Square s) = s * s

newtype Name = Name String
)__",
         {
          {"definition", 3, 3, "Shape"},
          {"declaration", 5, 5, "area"},
          {"function", 5, 5, NO},
          {"function", 6, 6, "area"},
          {"function", 7, 7, "area"},
          {"enum", 9, 9, "Name"},
          {"chunk", 1, 1, NO},
         }},
        {"elixir", "lib/greeter.ex",
         R"__(defmodule Greeter do
  def hello(name) do
    "Hello " <> name
  end

  defp secret do
    :ok
  end
end
)__",
         {
          {"definition", 1, 9, NO},
          {"definition", 2, 4, NO},
          {"definition", 2, 2, NO},
          {"definition", 6, 8, NO},
         }},
        {"lua", "lua/util.lua",
         R"__(local M = {}

function M.trim(s)
  return (s:gsub("^%s+", ""))
end

local function helper(x)
  return x * 2
end

return M
)__",
         {
          {"function", 3, 5, NO},
          {"function", 7, 9, "helper"},
          {"chunk", 1, 1, NO},
          {"chunk", 11, 11, NO},
         }},
        {"r", "R/stats.r",
         R"__(library(stats)

scale_values <- function(x) {
  (x - mean(x)) / sd(x)
}

summary_table <- function(df) {
  aggregate(. ~ group, data = df, FUN = mean)
}
)__",
         {
          {"function", 3, 5, "function"},
          {"function", 7, 9, "function"},
          {"chunk", 1, 1, NO},
         }},
        {"ocaml", "lib/math.ml",
         R"__(type point = { x : float; y : float }

let origin = { x = 0.0; y = 0.0 }

let distance a b =
  let dx = a.x -. b.x in
  let dy = a.y -. b.y in
  sqrt ((dx *. dx) +. (dy *. dy))
)__",
         {
          {"type", 1, 1, NO},
          {"definition", 3, 3, NO},
          {"variable", 3, 3, NO},
          {"definition", 5, 8, NO},
          {"variable", 5, 8, NO},
          {"definition", 6, 6, NO},
          {"variable", 6, 6, NO},
          {"definition", 7, 7, NO},
          {"variable", 7, 7, NO},
         }},
        {"erlang", "src/counter.erl",
         R"__(-module(counter).
-export([start/0, incr/1]).

start() ->
    spawn(fun() -> loop(0) end).

incr(Pid) ->
    Pid ! incr,
    ok.
)__",
         {
          {"function", 4, 5, "start"},
          {"function", 7, 9, "incr"},
          {"chunk", 1, 2, NO},
         }},
        {"julia", "src/geom.jl",
         R"__(module Geom

struct Point
    x::Float64
    y::Float64
end

function norm(p::Point)
    sqrt(p.x^2 + p.y^2)
end

end
)__",
         {
          {"module", 1, 12, "Geom"},
          {"struct", 3, 6, NO},
          {"function", 8, 10, NO},
         }},
        {"zig", "src/main.zig",
         R"__(const std = @import("std");

pub fn add(a: i32, b: i32) i32 {
    return a + b;
}

test "add works" {
    try std.testing.expect(add(1, 2) == 3);
}
)__",
         {
          {"declaration", 1, 1, NO},
          {"function", 3, 5, "add"},
          {"declaration", 7, 9, NO},
         }},
        {"clojure", "src/app/core.clj",
         R"__((ns app.core
  (:require [clojure.string :as str]))

(defn greet [name]
  (str "Hello " name))

(def answer 42)
)__",
         {
          {"definition", 1, 2, NO},
          {"definition", 4, 5, NO},
          {"definition", 7, 7, NO},
         }},
        {"nix", "default.nix",
         R"__({ pkgs ? import <nixpkgs> {} }:
let
  version = "1.0";
in
pkgs.stdenv.mkDerivation {
  pname = "app";
  inherit version;
  src = ./.;
}
)__",
         {
          {"variable", 3, 3, NO},
          {"variable", 6, 6, NO},
          {"declaration", 7, 7, NO},
          {"variable", 8, 8, NO},
          {"chunk", 1, 2, NO},
          {"chunk", 4, 5, NO},
          {"chunk", 9, 9, NO},
         }},
        {"groovy", "build/Helper.groovy",
         R"__(package build

class Helper {
    String name

    def greet() {
        println "hi ${name}"
    }
}
)__",
         {
          {"class", 3, 5, "Helper"},
          {"function", 6, 8, "greet"},
          {"chunk", 1, 1, NO},
          {"chunk", 9, 9, NO},
         }},
        {"objc", "src/Greeter.m",
         R"__(#import "Greeter.h"

@interface Greeter : NSObject
- (void)greet;
@end

@implementation Greeter
- (void)greet {
    NSLog(@"hi");
}
@end
)__",
         {
          {"class", 3, 3, NO},
          {"function", 4, 4, NO},
          {"class", 7, 11, NO},
          {"chunk", 1, 1, NO},
          {"chunk", 5, 5, NO},
         }},
        {"dart", "lib/counter.dart",
         R"__(import 'dart:math';

class Counter {
  int value = 0;

  Counter(this.value);

  Counter.zero() : value = 0;

  Counter.parse(String text)
      : value = int.parse(text) {
    check();
  }

  factory Counter.of(int v) {
    return Counter(v);
  }

  void increment() {
    value++;
  }
}

enum Mode { fast, slow }
)__",
         {
          {"class", 3, 5, "Counter"},
          {"function", 6, 6, "Counter"},
          {"function", 8, 8, "Counter.zero"},
          {"function", 10, 13, "Counter.parse"},
          {"function", 15, 17, "Counter.of"},
          {"function", 19, 21, "increment"},
          {"enum", 24, 24, "Mode"},
          {"chunk", 1, 1, NO},
          {"chunk", 22, 22, NO},
         }},
        {"graphql", "schema/schema.graphql",
         R"__(type User {
  id: ID!
  name: String
}

enum Role {
  ADMIN
  USER
}

input NewUser {
  name: String!
}
)__",
         {
          {"type", 1, 4, NO},
          {"enum", 6, 9, NO},
          {"type", 11, 13, NO},
         }},
        {"prisma", "prisma/schema.prisma",
         R"__(datasource db {
  provider = "postgresql"
  url      = env("DATABASE_URL")
}

model User {
  id    Int    @id @default(autoincrement())
  email String @unique
}
)__",
         {
          {"record", 1, 4, NO},
          {"record", 6, 9, NO},
         }},
        {"svelte", "src/Counter.svelte",
         R"__(<script lang="ts">
  export let count: number = 0;
  function increment(): void {
    count += 1;
  }
</script>

<button on:click={increment}>{count}</button>
)__",
         {
          {"definition", 1, 6, NO},
          {"definition", 8, 8, NO},
          {"variable", 2, 2, "count"},
          {"function", 3, 5, "increment"},
         }},
        {"hcl", "infra/main.tf",
         R"__(provider "aws" {
  region = "us-east-1"
}

resource "aws_s3_bucket" "logs" {
  bucket = "app-logs"
}
)__",
         {
          {"definition", 1, 3, NO},
          {"definition", 5, 7, NO},
         }},
        {"html", "site/index.html",
         R"__(<!DOCTYPE html>
<html>
  <body>
    <p>Hello</p>
    <script>
      function start() {
        console.log("go");
      }
    </script>
  </body>
</html>
)__",
         {
          {"definition", 2, 11, NO},
          {"definition", 3, 10, NO},
          {"definition", 4, 4, NO},
          {"definition", 5, 9, NO},
          {"chunk", 1, 1, NO},
          {"function", 6, 8, "start"},
         }},
        {"json", "config/app.json",
         R"__({
  "name": "app",
  "scripts": {
    "build": "tsc"
  }
}
)__",
         {
          {"definition", 2, 2, NO},
          {"definition", 3, 5, NO},
          {"definition", 4, 4, NO},
          {"chunk", 1, 1, NO},
          {"chunk", 6, 6, NO},
         }},
        {"yaml", "config/app.yaml",
         R"__(name: app
server:
  port: 8080
  host: localhost
)__",
         {
          {"definition", 1, 1, NO},
          {"definition", 2, 4, NO},
          {"definition", 3, 3, NO},
         }},
        {"cmake", "cmake/helpers.cmake",
         R"__(function(add_tool name)
  add_executable(${name} ${name}.c)
endfunction()

macro(log msg)
  message(STATUS "${msg}")
endmacro()

if(WIN32)
  add_definitions(-DWIN)
endif()
)__",
         {
          {"function", 1, 3, NO},
          {"function", 5, 7, NO},
          {"definition", 9, 11, NO},
         }},
        {"make", "build/rules.mk",
         R"__(CC ?= cc

all: app

app: main.o
	$(CC) -o $@ $^

clean:
	rm -f app *.o
)__",
         {
          {"definition", 3, 4, NO},
          {"definition", 5, 7, NO},
          {"definition", 8, 9, NO},
          {"chunk", 1, 1, NO},
         }},
    };
    return table;
}

std::string describe(const std::vector<Expected>& rows) {
    std::ostringstream out;
    for (const auto& r : rows) {
        out << "      {\"" << r.kind << "\", " << r.start << ", " << r.end << ", ";
        // Tests whether a symbol is present, not whether it has text: an empty but present symbol
        // prints as a pair of quotes and so stays distinguishable from NO.
        if (r.symbol) out << "\"" << *r.symbol << "\"";
        else out << "NO";
        // The comma follows the last row too, which a C++ brace list allows, so no row needs
        // special treatment.
        out << "},\n";
    }
    return out.str();
}

// Checks one direction only, from LANGUAGE_SPECS to the table. The other direction is covered by
// DefinitionsAreCutPerGrammar, where a key that names no entry cannot equal the name found through
// the path.
TEST(TreeSitterGolden, EveryGrammarKeyHasAFixture) {
    for (const auto& spec : LANGUAGE_SPECS) {
        bool found = false;
        // Once true, found stays true for the rest of the scan, so the position of the match does
        // not matter and several fixtures may share a key.
        for (const auto& g : goldens()) found = found || g.key == spec.name;
        // A non-fatal check, so one run names all grammars that lack a fixture instead of stopping
        // at the first.
        EXPECT_TRUE(found) << spec.name;
    }
}

// Each fixture passes through the steps in order: find the language by path, confirm it is the
// intended one, ask the strategy whether it takes the text, parse, turn the fragments into
// Expected rows and compare. The early checks separate a wrong lookup or a refused text from a
// wrong cut, which would otherwise all surface as differing rows.
TEST(TreeSitterGolden, DefinitionsAreCutPerGrammar) {
    // A single strategy object handles all fixtures one after another, so the grammars are also
    // exercised in succession on the same object.
    TreeSitterStrategy strategy;
    for (const auto& g : goldens()) {
        // This lookup sees the path alone, not the source.
        const LanguageSpec* spec = language_spec_for_path(g.path);
        // Fatal because the next line dereferences the pointer. A failure here ends the whole
        // test, so the fixtures after this one are not run.
        ASSERT_NE(spec, nullptr) << g.path;
        // Without this check a fixture could be parsed with a neighbouring grammar and still give
        // plausible rows; the tsx fixture, for example, must not end up under typescript.
        EXPECT_EQ(spec->name, g.key) << g.path;
        // Takes the source as well as the path because content can decide too: the strategy tests
        // show a .m file refused with MATLAB text and accepted with Objective-C text.
        ASSERT_TRUE(strategy.can_parse(g.path, g.source)) << g.path;
        // The table holds only a view of the path, so its characters are copied into an owned
        // string before being shared with the parse.
        auto path = make_shared_string(std::string(g.path));
        // The last argument matters to the result: a parse whose run is stopped can return no
        // fragments at all, which would look here like a grammar that finds nothing.
        std::vector<Fragment> fragments = strategy.parse(path, g.source, test_requests::never_stops());
        std::vector<std::string> symbols;  // keep the views below alive
        // Reserving up front is required, not just faster. If the vector grew, its strings would
        // move, and short strings usually keep their characters inside the string object, so views
        // taken earlier would dangle. At most one string is added per fragment, so this capacity
        // is enough: the python fixture has five fragments and adds four symbols.
        symbols.reserve(fragments.size());
        std::vector<Expected> actual;
        for (const auto& f : fragments) {
            std::optional<std::string_view> symbol;
            // emplace_back returns a reference to the stored copy, and the view is taken from that
            // copy. A fragment without a symbol adds nothing and leaves the optional empty, which
            // is what NO compares equal to.
            if (f.symbol) symbol = symbols.emplace_back(*f.symbol);
            // The values go in by the field order of Expected. The kind name is kept as a view
            // without a copy, so it must refer to text that lives at least until the comparison
            // below.
            actual.push_back({fragment_kind_name(f.kind), f.start_line(), f.end_line(), symbol});
            // The path is not a field of Expected, so the row comparison would not notice a
            // fragment that carries the wrong one.
            EXPECT_EQ(f.path(), g.path);
        }
        // Compares the number of rows, their order and every field at once. The message, including
        // the call to describe(), is evaluated only on failure, and because the check is non-fatal
        // the remaining grammars still run, so one run shows the actual rows of each grammar that
        // differs.
        EXPECT_EQ(actual, g.fragments) << g.key << " gave:\n" << describe(actual);
    }
}

}  // namespace
}  // namespace tree_sitter_golden_test
}  // namespace quarvel::parsers
