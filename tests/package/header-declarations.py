#!/usr/bin/env python3
"""The functions the installed headers declare that a program links against: reads clang's JSON
dumps of the installed headers (clang -Xclang -ast-dump=json -Xclang -ast-dump-filter=NAME, one
JSON object per dumped declaration) and prints the symbol of every function and member function
declared in a file under ROOT that is not inline, constexpr, pure, deleted, defaulted in
the header, implicit or a template, one `symbol<TAB>class-or-empty` line each, sorted. A
constructor names its complete-object symbol, or the base-object one for an abstract class (the
only one a program reaches); a destructor its complete-object symbol.
Usage: header-functions.py ROOT[,ROOT...] DUMP... (a root is a folder ending in '/' or a header)
"""
import json
import sys

FUNCTION_KINDS = {"FunctionDecl", "CXXMethodDecl", "CXXConstructorDecl", "CXXDestructorDecl",
                  "CXXConversionDecl"}
# Declarations whose members are templates, and so not a program's link.
TEMPLATE_KINDS = {"ClassTemplateDecl", "FunctionTemplateDecl", "ClassTemplatePartialSpecializationDecl",
                  "TypeAliasTemplateDecl", "VarTemplateDecl"}
BODY_KINDS = {"CompoundStmt", "CXXTryStmt"}


def objects(path):
    """The JSON objects of one dump, written one after another."""
    with open(path) as dump:
        text = dump.read()
    decoder = json.JSONDecoder()
    at = 0
    while True:
        while at < len(text) and text[at].isspace():
            at += 1
        if at >= len(text):
            return
        obj, at = decoder.raw_decode(text, at)
        yield obj


class Collector:
    def __init__(self, roots):
        self.roots = tuple(roots.split(","))
        # clang writes a location's file only where it differs from the one written before it.
        self.file = ""
        self.functions = {}  # symbol -> class name, for every candidate
        self.excluded = set()  # symbols some declaration of which is inline or has a body

    def track(self, node):
        """Follows the file through a location object, in the order clang wrote it."""
        if isinstance(node, dict):
            for key, value in node.items():
                if key == "includedFrom":
                    continue
                if key == "file":
                    self.file = value
                else:
                    self.track(value)
        elif isinstance(node, list):
            for item in node:
                self.track(item)

    def walk(self, node, record, in_template, anonymous):
        kind = node.get("kind", "")
        declared_in = None
        for key, value in node.items():
            if key == "inner":
                continue
            self.track(value)
            if key == "loc":
                declared_in = self.file
        ours = declared_in is not None and declared_in.startswith(self.roots)
        in_template = in_template or kind in TEMPLATE_KINDS
        anonymous = anonymous or (kind == "NamespaceDecl" and "name" not in node)
        inner = node.get("inner", [])
        child_record = record
        if kind == "CXXRecordDecl" and node.get("completeDefinition") and "name" in node:
            child_record = node
        if kind in FUNCTION_KINDS and ours and not in_template and not anonymous:
            self.function(node, record, inner)
        for child in inner:
            if isinstance(child, dict) and "kind" in child:
                self.walk(child, child_record if kind != "FunctionDecl" else record, in_template, anonymous)
            else:
                self.track(child)

    def function(self, node, record, inner):
        symbol = node.get("mangledName")
        if not symbol or not symbol.startswith("_Z"):
            return
        has_body = any(isinstance(c, dict) and c.get("kind") in BODY_KINDS for c in inner)
        is_specialization = any(isinstance(c, dict) and c.get("kind") == "TemplateArgument" for c in inner)
        if (has_body or node.get("inline") or node.get("constexpr") or node.get("isImplicit")
                or node.get("pure") or node.get("explicitlyDeleted") or node.get("explicitlyDefaulted")
                or is_specialization or (node["kind"] == "FunctionDecl" and node.get("storageClass") == "static")):
            self.excluded.add(symbol)
            return
        owner = ""
        if node["kind"] != "FunctionDecl" and record is not None:
            owner = record.get("name", "")
            abstract = record.get("definitionData", {}).get("isAbstract", False)
            if node["kind"] == "CXXConstructorDecl" and abstract:
                symbol = symbol.replace("C1E", "C2E", 1)
        self.functions.setdefault(symbol, owner)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    collector = Collector(sys.argv[1])
    for path in sys.argv[2:]:
        for obj in objects(path):
            collector.file = ""
            # A filter matches a member or a nested class as well (Backend_OGL::x for "GL::"), which
            # is then dumped without its class: only namespaces and free functions are read whole.
            if obj.get("kind") in ("NamespaceDecl", "FunctionDecl", "LinkageSpecDecl"):
                collector.walk(obj, None, False, False)
    for symbol in sorted(set(collector.functions) - collector.excluded):
        print(f"{symbol}\t{collector.functions[symbol]}")


if __name__ == "__main__":
    main()
