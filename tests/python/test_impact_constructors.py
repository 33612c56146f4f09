"""build_impact: the code that builds a type is a caller of its changed constructor, in every language. Each
case changes the body of a constructor alone; the caller file builds the type in one function and only names it
(a parameter type, a static call) in another, which is no caller."""

import json

import pytest

import _quarvel as q

JAVA_BOX = """package app;

public class Box {
    private final int v;

    public Box(int v) {
        this.v = v + {step};
    }

    public static int unit() {
        return 1;
    }
}
"""
JAVA_USE = """package app;

public class Use {
    public static Box make() {
        Box b = new Box(3);
        return b;
    }

    public static int size(Box b) {
        return Box.unit();
    }
}
"""

CS_BOX = """namespace App {
    public class Box {
        private readonly int v;

        public Box(int v) {
            this.v = v + {step};
        }

        public static int Unit() {
            return 1;
        }
    }
}
"""
CS_USE = """namespace App {
    public class Use {
        public static Box Make() {
            Box b = new(3);
            return b;
        }

        public static int Size(Box b) {
            return Box.Unit();
        }
    }
}
"""

PHP_BOX = """<?php
namespace App;

class Box {
    private $v;

    public function __construct($v) {
        $this->v = $v + {step};
    }

    public static function unit() {
        return 1;
    }
}
"""
PHP_USE = """<?php
namespace App;

function make() {
    return new Box(3);
}

function size(Box $b) {
    return Box::unit();
}
"""

CPP_BOX_HPP = "#pragma once\n\nclass Box {\npublic:\n    Box(int v);\n    static int unit();\nprivate:\n    int v_;\n};\n"
CPP_BOX_CPP = '#include "box.hpp"\n\nBox::Box(int v) : v_(v) {\n    v_ += {step};\n}\n\nint Box::unit() {\n    return 1;\n}\n'
CPP_USE = """#include "box.hpp"

int make() {
    Box b(3);
    Box* p = new Box(4);
    delete p;
    return 0;
}

int size(const Box& b) {
    return Box::unit();
}
"""

DART_BOX = """class Box {
  final int v;

  Box(int v) : v = v + {step} {
    check();
  }

  static int unit() {
    return 1;
  }

  void check() {}
}
"""
DART_USE = """import 'box.dart';

Box make() {
  final b = Box(3);
  return b;
}

int size(Box b) {
  return Box.unit();
}
"""

KOTLIN_BOX = """package app

class Box(val v: Int) {
    constructor(s: String) : this(s.length) {
        println({step})
    }
}
"""
KOTLIN_USE = """package app

fun make(): Box {
    return Box("abc")
}
"""

# language: (files, the changed file, the constructor's symbol, its callers as (path, symbol, sites))
CASES = {
    "java": ({"src/app/Box.java": JAVA_BOX, "src/app/Use.java": JAVA_USE}, "src/app/Box.java", "Box",
             [("src/app/Use.java", "make", [5])]),
    "c_sharp": ({"App/Box.cs": CS_BOX, "App/Use.cs": CS_USE}, "App/Box.cs", "Box", [("App/Use.cs", "Make", [4])]),
    "php": ({"src/Box.php": PHP_BOX, "src/use.php": PHP_USE}, "src/Box.php", "__construct",
            [("src/use.php", "make", [5])]),
    "cpp": ({"box.hpp": CPP_BOX_HPP, "box.cpp": CPP_BOX_CPP, "use.cpp": CPP_USE}, "box.cpp", "Box",
            [("use.cpp", "make", [4, 5])]),
    "dart": ({"lib/box.dart": DART_BOX, "lib/use.dart": DART_USE}, "lib/box.dart", "Box",
             [("lib/use.dart", "make", [4])]),
    "kotlin": ({"src/app/Box.kt": KOTLIN_BOX, "src/app/Use.kt": KOTLIN_USE}, "src/app/Box.kt", "Box",
               [("src/app/Use.kt", "make", [3, 4])]),
}


@pytest.mark.parametrize("language", sorted(CASES))
def test_the_code_that_builds_a_type_calls_its_constructor(repo, language):
    files, changed_path, symbol, callers = CASES[language]
    for path, text in files.items():
        repo.write(path, text.replace("{step}", "1"))
    repo.commit("initial")
    repo.write(changed_path, files[changed_path].replace("{step}", "2"))
    doc = json.loads(q.build_impact(repo.root, ""))
    assert not doc["empty"], doc
    [changed] = [c for c in doc["changed"] if c["path"] == changed_path]
    assert (changed["symbol"], changed["kind"]) == (symbol, "function"), changed
    assert [(c["path"], c.get("symbol"), c["sites"]) for c in changed["callers"]] == callers, changed


JAVA_NODE = """package app;

public class Node<K, V> {
    private final K key;

    public Node(K key) {
        this.key = key;
        int step = {step};
    }

    public Node() {
        this(null);
    }
}
"""
JAVA_TREE = """package app;

public class Tree<K, V> {
    Node<K, V>[] table(int n) {
        return new Node[n];
    }

    Node<K, V> add(K key) {
        return new Node<K, V>(key);
    }

    Node<K, V> put(K key) {
        Node<K, V> made = new Node<>(key);
        return made;
    }
}
"""
JAVA_LEAF = """package app;

public class Leaf<K, V> extends Node<K, V> {
    public Leaf(K key) {
        super(key);
    }
}
"""
JAVA_OWN_RECORD = """package app;

public class Shapes {
    record Node(int v) {}

    Node make() {
        return new Node(2);
    }
}
"""
JAVA_OWN_NESTED = """package graph;

import app.Tree;

public class Graph {
    static class Node {
        Node(int v) {
        }
    }

    Node make() {
        return new Node(1);
    }
}
"""
JAVA_OWN_TOP = """package check;

class Node {
    Node(String s) {
    }
}

public class NodeTest {
    void build() {
        new Node("x");
    }
}
"""
JAVA_IMPORTED = """package lib;

import app.Node;

public class Use {
    Node<String, String> make() {
        return new Node<String, String>("a");
    }
}
"""
JAVA_FOREIGN = """package web;

public class View {
    Object make() {
        return new Node("a");
    }
}
"""
JAVA_FOREIGN_NODE = """package web;

public class Node {
    public Node(String s) {
    }
}
"""

CPP_MAKE = """#include <memory>
#include "box.hpp"

std::unique_ptr<Box> make() {
    auto p = std::make_unique<Box>(3);
    return p;
}

int declare() {
    Box a();
    return 0;
}

std::shared_ptr<Box> share() {
    return std::make_shared<Box>(4);
}
"""

DART_MAKE = """import 'box.dart';

Box make() {
  return Box(3);
}

class Big extends Box {
  Big() : super(4);
}
"""

JAVA_SHAPE = """package geo;

public abstract class Shape {
    public Shape() {
        int step = {step};
    }
}
"""
JAVA_SHAPES = """package geo;

class Square extends Shape {
    int side() {
        return 1;
    }
}

class Circle extends Shape {
    private final int r;

    Circle(int r) {
        this.r = r;
    }

    Circle() {
        this(1);
    }
}

class Oval extends Shape {
    Oval() {
        super();
    }
}
"""

CS_MAKE = """namespace App {
    public class Big : Box {
        public Big(int v) : base(v) {
        }

        public Big() : this(1) {
        }
    }

    public class Other {
        private class Box {
            public Box(int v) {
            }
        }

        public static object Make() {
            return new Box(2);
        }

        public static Box[] Many() {
            return new Box[3];
        }
    }
}
"""

# language: (files, the changed file, the constructor's symbol, its callers as (path, symbol, sites))
BOUND_CASES = {
    "c_sharp": ({"App/Box.cs": CS_BOX, "App/Make.cs": CS_MAKE}, "App/Box.cs", "Box", [("App/Make.cs", "Big", [3])]),
    "java, without parameters": ({"src/geo/Shape.java": JAVA_SHAPE, "src/geo/Shapes.java": JAVA_SHAPES},
                                 "src/geo/Shape.java", "Shape",
                                 [("src/geo/Shapes.java", "Circle", [12]), ("src/geo/Shapes.java", "Oval", [23]),
                                  ("src/geo/Shapes.java", "Square", [3])]),
    "java": ({"src/app/Node.java": JAVA_NODE, "src/app/Tree.java": JAVA_TREE, "src/app/Leaf.java": JAVA_LEAF,
              "src/app/Shapes.java": JAVA_OWN_RECORD, "src/graph/Graph.java": JAVA_OWN_NESTED,
              "src/check/NodeTest.java": JAVA_OWN_TOP, "src/lib/Use.java": JAVA_IMPORTED,
              "src/web/View.java": JAVA_FOREIGN, "src/web/Node.java": JAVA_FOREIGN_NODE},
             "src/app/Node.java", "Node",
             [("src/app/Leaf.java", "Leaf", [5]), ("src/app/Node.java", "Node", [12]),
              ("src/app/Tree.java", "add", [9]), ("src/app/Tree.java", "put", [13]),
              ("src/lib/Use.java", "make", [7])]),
    "cpp": ({"box.hpp": CPP_BOX_HPP, "box.cpp": CPP_BOX_CPP, "make.cpp": CPP_MAKE}, "box.cpp", "Box",
            [("make.cpp", "make", [5]), ("make.cpp", "share", [15])]),
    "dart": ({"lib/box.dart": DART_BOX, "lib/make.dart": DART_MAKE}, "lib/box.dart", "Box",
             [("lib/make.dart", "Big", [8]), ("lib/make.dart", "make", [4])]),
}


@pytest.mark.parametrize("language", sorted(BOUND_CASES))
def test_a_construction_counts_where_its_name_binds_to_the_changed_class(repo, language):
    files, changed_path, symbol, callers = BOUND_CASES[language]
    for path, text in files.items():
        repo.write(path, text.replace("{step}", "1"))
    repo.commit("initial")
    repo.write(changed_path, files[changed_path].replace("{step}", "2"))
    doc = json.loads(q.build_impact(repo.root, ""))
    [changed] = [c for c in doc["changed"] if c["path"] == changed_path]
    assert (changed["symbol"], changed["kind"]) == (symbol, "function"), changed
    found = sorted((c["path"], c.get("symbol"), c["sites"]) for c in changed["callers"])
    assert found == callers, changed
